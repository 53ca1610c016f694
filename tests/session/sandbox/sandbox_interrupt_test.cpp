// Stop on a sandboxed session: the manager's interrupt, and the fallback
// that stops the cloud task when the agent does not take the abort.
#include "session/sandbox/sandbox_interrupt.h"

#include "sandbox/events/lifecycle_event.h"
#include "sandbox/store/lifecycle_record.h"
#include "sandbox_session_fixture.h"
#include "session/sandbox/sandbox_agent_start.h"

namespace quorvel::session::sandbox {
namespace {

// The order the fake agent expects: the queue is cleared first and succeeds, then the abort
// arrives. running_session appends the abort's answer, the one part that differs between tests.
const std::string kClearThenAbort =
    "expect clear_queue\nrespond {\"success\":true}\nexpect abort\n";

// The tests send Stop through the manager and let the scripted answer to the abort decide the
// path. A refused abort reaches the hook, which counts the call and hands over to
// stop_task_after_failed_abort; that works on the same services_ and fake cloud, so its effects
// show in the cloud's counters, the session's log and the lifecycle events.
class SandboxInterrupt : public SandboxSessionTest {
 protected:
  // A sandboxed session whose agent answers the abort with `answer`.
  void running_session(const std::string& answer, bool turn_open = true) {
    // The scenario is set before the agent starts. The sleep at the end keeps the script from
    // finishing right after its answer, so an agent that goes away was retired by the code under
    // test.
    sessions_.use_scenario(kClearThenAbort + "respond " + answer + "\nsleep 10000\n");
    const auto row = add_row(store::SessionStatus::InProgress);
    add_record(quorvel::sandbox::SandboxBackend::kCloud);
    if (turn_open) open_turn();
    // These ASSERTs return from this helper only, so a test goes on after a failure here.
    ASSERT_TRUE(start_sandbox_agent(services_, id_, row));
    ASSERT_TRUE(manager_->has_agent(id_));
  }
  InterruptHooks hooks() {
    InterruptHooks hooks;
    hooks.sandbox_abort_failed = [this](std::string_view id, const Error& error) {
      ++fallbacks_;
      return stop_task_after_failed_abort(services_, id, error);
    };
    return hooks;
  }
  std::vector<nlohmann::json> lifecycle() {
    return sessions_.recorder().named("sandbox_lifecycle");
  }
  int fallbacks_ = 0;
};

TEST_F(SandboxInterrupt, AnAgentThatTakesTheAbortKeepsItsTaskRunning) {
  running_session(R"({"success":true})");
  ASSERT_TRUE(manager_->interrupt_session(id_, hooks()));
  EXPECT_EQ(fallbacks_, 0);
  EXPECT_TRUE(manager_->has_agent(id_));
  EXPECT_EQ(cloud_->stop_calls, 0);
  EXPECT_EQ(lifecycle().size(), 1u);  // only the start's
}

TEST_F(SandboxInterrupt, ARefusedAbortStopsTheTaskAndClosesTheOpenTurn) {
  running_session(R"({"success":false,"error":"busy"})");
  // The interrupt counts as a success although the abort was refused, because the fallback did the
  // stopping.
  ASSERT_TRUE(manager_->interrupt_session(id_, hooks()));
  EXPECT_EQ(fallbacks_, 1);
  EXPECT_FALSE(manager_->has_agent(id_));
  EXPECT_EQ(cloud_->checkpoint_calls, 1);
  EXPECT_EQ(cloud_->stop_calls, 1);
  // The same kind of record lets a later attach after a dropped link decide on Stopped without
  // asking the cloud.
  EXPECT_TRUE(quorvel::sandbox::load_sandbox_lifecycle(id_)->stopped_at);
  const auto lines = sessions_.log_lines(id_);
  // Guards the index below: size() is unsigned, so subtracting 2 from a shorter log would wrap
  // round.
  ASSERT_GE(lines.size(), 2u);
  const auto& notice = lines[lines.size() - 2]["payload"];
  const auto& end = lines.back()["payload"];
  EXPECT_EQ(notice["type"], "host_notice");
  EXPECT_EQ(notice["text"], kStopFallbackNotice);
  EXPECT_EQ(end["type"], "turn_completed");
  EXPECT_EQ(end["status"], "error");
  EXPECT_EQ(end["stopReason"], "aborted");
  EXPECT_EQ(end["authFailed"], false);
  // value() with a null default accepts both a key that is absent and one stored as null.
  EXPECT_TRUE(end.value("finalText", nlohmann::json()).is_null());
  EXPECT_TRUE(end.value("head", nlohmann::json()).is_null());
  const auto events = lifecycle();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["phase"], "stopped");
  EXPECT_EQ(events.back()["message"], quorvel::sandbox::kStoppedFilesRetained);
  EXPECT_NE(
      testing::log_text().find("sandbox " + id_ + ": Stop's abort failed (abort failed: busy"),
      std::string::npos);
}

TEST_F(SandboxInterrupt, WithoutAnOpenTurnOrACheckpointTheTaskIsStillStopped) {
  running_session(R"({"success":false,"error":"busy"})", false);
  // The checkpoint is a best effort: its failure is logged and the stop still goes ahead.
  cloud_->checkpoint = fail("the export is too large");
  const auto before = sessions_.log_lines(id_).size();
  ASSERT_TRUE(manager_->interrupt_session(id_, hooks()));
  EXPECT_EQ(cloud_->stop_calls, 1);
  EXPECT_TRUE(stored_of("host_notice").empty());
  EXPECT_TRUE(stored_of("turn_completed").empty());
  // Leaves room for one further stored line, which the two checks above show is neither a notice
  // nor a turn's end.
  EXPECT_LE(sessions_.log_lines(id_).size(), before + 1);
  EXPECT_EQ(lifecycle().back()["phase"], "stopped");
  EXPECT_NE(testing::log_text().find("sandbox checkpoint: the export is too large"),
            std::string::npos);
}

// The agent is retired before the cloud is asked to stop, so after a refusal the session has no
// agent although its task was not stopped. The caller sees kStopNotTaken as the text, and the
// cloud's reason is found in the error's chain.
TEST_F(SandboxInterrupt, AStopTheServiceRefusesIsAFailureAfterTheAgentWasRetired) {
  running_session(R"({"success":false,"error":"busy"})");
  cloud_->stop = fail("the service said no");
  const auto stopped = manager_->interrupt_session(id_, hooks());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), kStopNotTaken);
  EXPECT_NE(stopped.error().chain().find("the service said no"), std::string::npos);
  EXPECT_FALSE(manager_->has_agent(id_));
  EXPECT_TRUE(stored_of("host_notice").empty());
  EXPECT_EQ(lifecycle().back()["phase"], "starting");  // nothing announced since the start
}

TEST_F(SandboxInterrupt, WithoutTheHookOrAnAgentTheStopFailsAsBefore) {
  running_session(R"({"success":false,"error":"busy"})");
  // With empty hooks nothing takes over: the abort's own error is returned and the agent stays.
  const auto refused = manager_->interrupt_session(id_, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "abort failed: busy");
  EXPECT_TRUE(manager_->has_agent(id_));

  // A fresh id with a row but no agent. Here the hooks are given, and the interrupt still fails
  // with kNotRunning.
  id_ = uuid_v7();
  add_row(store::SessionStatus::Idle);
  const auto idle = manager_->interrupt_session(id_, hooks());
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().text(), kNotRunning);
}

}  // namespace
}  // namespace quorvel::session::sandbox
