// A sandboxed session for the tests of the session side of sandboxes: the
// fake agent's manager, index, logs and recorder, the session's row and its
// sandbox record in the process's test home, and a scripted replay of its
// cloud task's agent.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/ids.h"
#include "fake_agent_sessions.h"
#include "sandbox/store/state_record.h"
#include "session/sandbox/sandbox_session_services.h"
#include "store/session_index_updates.h"
#include "testing/stub_cloud_services.h"
#include "testing/test_home.h"

namespace quorvel::session::sandbox {

// The cloud service as the session side asks it: the phase of a task.
class FakeCloud final : public quorvel::testing::StubCloudServices {
 public:
  std::string base_url() const override { return "https://sandbox.example.test"; }
  // Counted before the answer is returned, so a refused stop counts as well; the other two calls
  // work the same way.
  Result<void> request_task_stop(std::string_view) override {
    ++stop_calls;
    return stop;
  }
  Result<quorvel::sandbox::CloudTaskPhase> cloud_task_status(std::string_view) override {
    ++status_calls;
    return status;
  }
  Result<std::optional<quorvel::sandbox::CloudExport>> take_cloud_checkpoint(std::string_view,
                                                                             bool) override {
    ++checkpoint_calls;
    return checkpoint;
  }
  // The three answers are given again on each call until a test replaces them.
  Result<void> stop = ok();
  Result<quorvel::sandbox::CloudTaskPhase> status = quorvel::sandbox::CloudTaskPhase::kRunning;
  // By default a success that holds no export, which is different from a failed checkpoint.
  Result<std::optional<quorvel::sandbox::CloudExport>> checkpoint =
      std::optional<quorvel::sandbox::CloudExport>();
  int stop_calls = 0;
  int status_calls = 0;
  int checkpoint_calls = 0;
};

// SetUp wires one SandboxSessionServices to real parts (manager, index, logs, emitter) and to
// callbacks that answer from this fixture's members. Tests set the stage with add_row, add_record
// and open_turn, change cloud_ or replay_, call the code under test and read back cursors_, the
// log and the recorder. The three helpers are independent, so a row, a record or an open turn can
// be left out on purpose.
class SandboxSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_home();
    // The test home is shared by the whole process, so a fresh id keeps each test's record and log
    // apart.
    id_ = uuid_v7();
    services_.manager = manager_;
    services_.emitter = sessions_.options().emitter;
    services_.logs = &sessions_.logs();
    // The empty owner makes this a pointer that deletes nothing: the index belongs to sessions_,
    // so no copy of it may be used after the fixture is gone.
    services_.index =
        std::shared_ptr<store::SessionIndexStore>(std::shared_ptr<void>(), &sessions_.index());
    services_.replay_agent_link =
        [this](std::string_view,
               std::optional<std::uint64_t> cursor) -> Result<quorvel::sandbox::ReplayOutcome> {
      // Noted before the answer, so the size of cursors_ is the number of replays asked for,
      // failed ones included. An entry of nullopt means that the replay was asked for without a
      // cursor.
      cursors_.push_back(cursor);
      return replay_;
    };
    services_.snapshot_working_tree = [](const std::string&) -> std::optional<std::string> {
      return "tree-at-end";
    };
    services_.attachments_dir = [this](std::string_view) -> Result<std::filesystem::path> {
      auto folder = sessions_.dir() / "attachments";
      std::filesystem::create_directories(folder);
      return folder;
    };
    services_.cloud = cloud_;
    services_.note_fast_refusal = [this](std::string_view provider, std::string_view model) {
      // True only the first time a provider and model pair is seen. With openai/gpt-known already
      // in the set, reporting it gives false, while openai/gpt-new gives true once and false
      // afterwards.
      return refusals_.insert(std::string(provider) + "/" + std::string(model)).second;
    };
  }
  // Runs before the members are destroyed, so the agents are stopped while sessions_ and the logs
  // still exist.
  void TearDown() override { manager_->stop_agent_shells(); }

  // Returns the row as it was inserted; later changes to the index do not show in it. The effort
  // is left unset for tests to fill in.
  store::SessionIndexItem add_row(store::SessionStatus status, bool fast = false) {
    store::SessionIndexItem row;
    row.session_id = id_;
    row.harness = events::HarnessKind::pi_sandbox();
    row.cwd = sessions_.dir().string();
    row.project_path = sessions_.dir().string();
    row.model = "mock/mock-model";
    row.status = status;
    row.fast = fast;
    row.created = row.modified = "2026-01-01T00:00:00.000Z";
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(store::insert_session_item(sessions_.index(), row));
    return row;
  }
  void add_record(quorvel::sandbox::SandboxBackend backend) {
    quorvel::sandbox::Metadata record;
    record.id = id_;
    record.name = "quorvel-" + id_;
    record.source = sessions_.dir().string();
    record.template_name = "cloudflare";
    record.backend = backend;
    record.created = true;
    auto dir = quorvel::sandbox::sandbox_dir(id_);
    ASSERT_TRUE(dir);
    std::filesystem::create_directories(*dir);
    ASSERT_TRUE(quorvel::sandbox::write_sandbox_state(*dir, record));
  }
  // Stores a turn's start and no end, which is what makes the turn open. The row's status is not
  // touched.
  void open_turn() {
    auto started = events::make_agent_event(id_, events::HarnessKind::pi_sandbox(),
                                            events::payload::TurnStarted{});
    ASSERT_TRUE(sessions_.logs().append_numbered_event(id_, started));
  }
  // The payload types of the session's stored events, in order.
  std::vector<std::string> stored_types() {
    std::vector<std::string> types;
    for (auto& line : sessions_.log_lines(id_)) types.push_back(line["payload"]["type"]);
    return types;
  }
  std::vector<nlohmann::json> stored_of(std::string_view type) {
    std::vector<nlohmann::json> found;
    for (auto& line : sessions_.log_lines(id_))
      if (line["payload"]["type"] == type) found.push_back(line["payload"]);
    return found;
  }
  std::size_t emitted(std::string_view name) { return sessions_.recorder().named(name).size(); }

  fake_agent::FakeAgentSessions sessions_{FAKE_PI_PATH, 3};
  // Must stay below sessions_, whose options it is built from. Members are destroyed in reverse
  // order, so sessions_ also outlasts this pointer.
  std::shared_ptr<SessionManager> manager_ = SessionManager::create(sessions_.options());
  SandboxSessionServices services_;
  std::string id_;
  Result<quorvel::sandbox::ReplayOutcome> replay_ = quorvel::sandbox::ReplayOutcome{};
  std::vector<std::optional<std::uint64_t>> cursors_;
  std::set<std::string> refusals_;
  // services_.cloud shares this object, so a phase or failure set in the middle of a test is seen
  // by the next call.
  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
};

}  // namespace quorvel::session::sandbox
