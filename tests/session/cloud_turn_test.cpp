// The manager's follow-up of a finished cloud turn, with the scripted fake
// agent standing in for the task's agent: each stored "turn_completed" of a
// cloud task starts one sandbox checkpoint, a local session's none.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "fake_agent_sessions.h"
#include "store/session_index_updates.h"

namespace quorvel::session {
namespace {

using fake_agent::FakeAgentSessions;

// Runs a SessionManager over the fake agent and records a line for each call of its
// cloud_turn_completed callback. The callback notes the session id and how many turn ends the log
// holds at that moment, and the tests compare these lines. The wait helpers poll for up to 600
// times 20 ms, about 12 seconds, and then answer whether the count was reached.
class CloudTurnTest : public ::testing::Test {
 protected:
  void TearDown() override { manager_->stop_agent_shells(); }

  std::size_t stored_turns(const std::string& id) {
    std::size_t n = 0;
    for (auto& line : sessions_.log_lines(id)) n += line["payload"]["type"] == "turn_completed";
    return n;
  }
  // Returns a copy made under the lock, so a caller can compare it while the callback appends.
  std::vector<std::string> checkpoints() {
    std::lock_guard lock(mutex_);
    return checkpoints_;
  }
  bool wait_checkpoints(std::size_t count) {
    for (int i = 0; i < 600 && checkpoints().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return checkpoints().size() >= count;
  }
  bool wait_turns(const std::string& id, std::size_t count) {
    for (int i = 0; i < 600 && stored_turns(id) < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return stored_turns(id) >= count;
  }

  FakeAgentSessions sessions_{FAKE_PI_PATH, 2};
  std::mutex mutex_;
  std::vector<std::string> checkpoints_;
  // Declared last because members are initialised in order and destroyed in reverse: the callback
  // uses sessions_, mutex_ and checkpoints_, which must outlive the manager.
  std::shared_ptr<SessionManager> manager_ = [this] {
    auto options = sessions_.options();
    options.cloud_turn_completed = [this](std::string_view id) {
      // The turn's end is already in the log when its checkpoint starts.
      auto entry = std::string(id) + "#" + std::to_string(stored_turns(std::string(id)));
      // Locked only after the log has been read, so the mutex is not held during file work.
      std::lock_guard lock(mutex_);
      checkpoints_.push_back(entry);
    };
    return SessionManager::create(std::move(options));
  }();
};

TEST_F(CloudTurnTest, EachStoredCloudTurnEndStartsOneCheckpointAndALocalTurnNone) {
  // The local turn ends first, so a checkpoint wrongly started for it would appear as an extra
  // entry in the final list.
  auto local = manager_->send_msg(sessions_.new_send("local", "Begin.", sessions_.dir()));
  ASSERT_TRUE(local) << local.error().chain();
  ASSERT_TRUE(wait_turns("local", 1));

  store::SessionIndexItem row;
  row.session_id = "cloud";
  row.harness = events::HarnessKind::pi_sandbox();
  row.cwd = sessions_.dir().string();
  row.project_path = sessions_.dir().string();
  row.model = "mock/mock-model";
  row.created = row.modified = "2026-01-01T00:00:00.000Z";
  // The row makes "cloud" an existing session, which the sends below continue with is_new_session
  // false.
  ASSERT_TRUE(store::insert_session_item(sessions_.index(), row));
  for (std::size_t turn = 1; turn <= 2; ++turn) {
    auto send = sessions_.new_send("cloud", "Carry on.", sessions_.dir());
    send.is_new_session = false;
    send.harness = events::HarnessKind::pi_sandbox();
    auto sent = manager_->send_msg(send);
    ASSERT_TRUE(sent) << sent.error().chain();
    // Waiting here keeps the counts apart. If the second turn ended before the first callback
    // counted, both entries could read "cloud#2".
    ASSERT_TRUE(wait_checkpoints(turn));
  }
  EXPECT_EQ(checkpoints(), (std::vector<std::string>{"cloud#1", "cloud#2"}));
}

}  // namespace
}  // namespace quorvel::session
