// Run control on a real store file: an applied action is stored with a new
// revision, a refused one leaves the stored run as it was.
#include "workflow/commands/run_control_command.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "workflow/engine/issue_tasks.h"
#include "workflow/engine/run_control.h"
#include "workflow/records/sample_run.h"
#include "workflow/store/controls.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::engine {
namespace {

// dir_ must stay ahead of database_, whose initializer uses it. The tests add further runs to the
// same file under other ids and repositories.
class RunControlCommand : public ::testing::Test {
 protected:
  quorvel::testing::TempDir dir_;
  std::filesystem::path database_ = dir_ / "runtime.sqlite";

  // Leaves r1 paused with its only attempt completed. That lets "resume" apply, and lets a later
  // cancel finish at once because no step is left running.
  void SetUp() override {
    WorkflowRun run = sample_run("r1", "s1", "/repo");
    run.attempts.front().status = "completed";
    run.status = WorkflowStatus::paused;
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    ASSERT_TRUE(store) << store.error().chain();
    ASSERT_TRUE(store::insert_new_run(*store, {*serialize_workflow_run(run), std::nullopt}));
  }

  // Opens the file again and decodes what is kept there, so assertions on it test what was written
  // and not the object a command returned.
  WorkflowRun stored() {
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    auto value = store::load_session_run(*store, "r1", "s1", true);
    EXPECT_TRUE(value);
    return *decode_workflow_run(*value);
  }
};

TEST_F(RunControlCommand, StoresAnAppliedActionAndLeavesARefusedOneOut) {
  // The whole record is kept so that the comparison after both refusals covers every compared
  // field, not just the status and revision.
  const WorkflowRun before = stored();
  // One above the stored revision is enough to be stale. The next call passes the right revision,
  // so its refusal can only come from the action.
  auto refused = control_workflow_run(database_, "s1", "r1", "resume", before.revision + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kStaleRevision);
  auto invalid = control_workflow_run(database_, "s1", "r1", "reconcile", before.revision);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), kInvalidAction);
  EXPECT_EQ(stored(), before);

  auto resumed = control_workflow_run(database_, "s1", "r1", "resume", before.revision);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(resumed->status, WorkflowStatus::running);
  // A resumed run is marked running before any executor has it. The flag records that it still
  // waits to be taken over.
  EXPECT_TRUE(resumed->adoption_pending);
  const WorkflowRun after = stored();
  EXPECT_EQ(after.status, WorkflowStatus::running);
  EXPECT_GT(after.revision, before.revision);

  // Another task's run is not reached.
  EXPECT_FALSE(control_workflow_run(database_, "s2", "r1", "cancel", after.revision));
  // This passes the revision from before the resume, which is out of date by now, and is still
  // accepted: unlike "resume", a cancel is not held to the current revision. With the attempt
  // completed, the run goes straight to cancelled and does not stop at cancelling.
  auto cancelled = control_workflow_run(database_, "s1", "r1", "cancel", before.revision);
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_EQ(stored().status, WorkflowStatus::cancelled);
}

// Cancelling a run that is already being cancelled changes nothing, so
// nothing is written: no new revision, no change sequence, no new stamp.
TEST_F(RunControlCommand, AControlThatChangesNothingWritesNothing) {
  // Unlike in SetUp, the attempt keeps the status sample_run gave it and is not marked completed.
  // The first cancel therefore stops at cancelling, the state the second cancel has to meet.
  WorkflowRun busy = sample_run("r3", "s1", "/busy");
  {
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    ASSERT_TRUE(store::insert_new_run(*store, {*serialize_workflow_run(busy), std::nullopt}));
  }
  auto cancelling = control_workflow_run(database_, "s1", "r3", "cancel", busy.revision);
  ASSERT_TRUE(cancelling) << cancelling.error().text();
  ASSERT_EQ(cancelling->status, WorkflowStatus::cancelling);
  // Reads the store-wide change counter through a new connection on each call, so the two readings
  // around the second cancel show whether anything was committed between them.
  const auto changes = [&] {
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    return *store->connection.query_int("SELECT value FROM counters WHERE name='changes'");
  };
  const std::int64_t counted = changes();
  // The revision returned by the first cancel is passed, so the request is up to date and its lack
  // of effect comes from the run's state.
  auto again = control_workflow_run(database_, "s1", "r3", "cancel", cancelling->revision);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->revision, cancelling->revision);
  EXPECT_EQ(again->updated_at, cancelling->updated_at);
  EXPECT_EQ(changes(), counted);
  auto store = store::open_workflow_store(database_, store::current_host_epoch());
  // The revision column is read directly, beside the reply's own value, so a row that moved on
  // while the reply stayed the same would be caught. The cast matches the signed type that
  // query_int yields.
  EXPECT_EQ(*store->connection.query_int("SELECT revision FROM runs WHERE id='r3'"),
            static_cast<std::int64_t>(cancelling->revision));
}

// The notifier must be told of an applied change to a run that carries an issue, and must hear
// nothing about a run without one or about a refused control.
TEST_F(RunControlCommand, AnIssueRunsChangeReachesTheIssueTasks) {
  WorkflowRun issue_run = sample_run("r2", "s3", "/other-repo");
  issue_run.attempts.front().status = "completed";
  issue_run.status = WorkflowStatus::paused;
  issue_run.issue = TriageIssue{"#7", "https://example.invalid/7", "Crash", IssueKind::bug};
  {
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    auto inserted =
        store::insert_new_run(*store, {*serialize_workflow_run(issue_run), std::nullopt});
    ASSERT_TRUE(inserted) << inserted.error().chain();
  }
  // Each pair holds the session and the completed flag in call order, so both a missing and a
  // repeated notice would show.
  std::vector<std::pair<std::string, bool>> told;
  install_issue_task_notifier(
      [&](const std::string& session, bool completed) { told.emplace_back(session, completed); });

  ASSERT_TRUE(
      control_workflow_run(database_, "s1", "r1", "resume", stored().revision));  // no issue
  EXPECT_FALSE(control_workflow_run(database_, "s3", "r2", "resume", 999));       // refused
  EXPECT_TRUE(told.empty());
  // The current revision is read from the store because the resume is checked against it; the 999
  // above was refused.
  std::uint64_t revision = 0;
  {
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    revision = decode_workflow_run(*store::load_session_run(*store, "r2", "s3", true))->revision;
  }
  auto resumed = control_workflow_run(database_, "s3", "r2", "resume", revision);
  ASSERT_TRUE(resumed) << resumed.error().text();
  // Exactly one notice is expected, for session s3. Its flag is false because the run was resumed,
  // not completed.
  EXPECT_EQ(told, (std::vector<std::pair<std::string, bool>>{{"s3", false}}));
  // The installed lambda holds a reference to the local told, so it has to be removed before this
  // test returns, or a later control could write to a destroyed vector.
  install_issue_task_notifier(nullptr);
}

// The session side of an executor stop, recorded: the fence as the session
// manager keeps it, and an agent stop that fails while `agent_error` is set.
struct FakeSession {
  std::uint64_t generation = 0;
  bool closed = false;
  std::optional<std::string> agent_error;
  std::vector<std::string> calls;

  // The lambdas capture this, so the FakeSession must outlive the hooks it hands out. State lives
  // in the struct and not in the hooks, so a second call to hooks() carries on with the same
  // generation, fence and call list.
  ExecutorStopHooks hooks() {
    ExecutorStopHooks h;
    // The mutex is shared by pointer and kept alive by the lambda. Each hooks() call makes a new
    // one, and every session id asked for through the same hooks gets the same lock.
    auto lock = std::make_shared<std::mutex>();
    h.admission_lock = [lock](std::string_view) { return lock; };
    // Each close takes a new generation and returns it as the token that a reopen must present.
    h.close_send_fence = [this](std::string_view) {
      closed = true;
      return ++generation;
    };
    // Only the newest close can be undone. After closes numbered 1 and 2, a reopen with 1 leaves
    // the fence closed and a reopen with 2 opens it.
    h.reopen_send_fence = [this](std::string_view, std::uint64_t seen) {
      if (seen == generation) closed = false;
    };
    // The call is recorded before the error is returned, so a failed stop still appears in calls.
    h.stop_agent = [this](std::string_view session_id) -> Result<void> {
      calls.push_back("stop " + std::string(session_id));
      if (agent_error) return fail(*agent_error);
      return ok();
    };
    h.release_workspace = [this](std::string_view session_id) -> Result<void> {
      calls.push_back("release " + std::string(session_id));
      return ok();
    };
    return h;
  }
};

// A paused run has not been cancelled, so the stop is refused. The empty call list shows the
// refusal came before the agent or the workspace was touched, and the fence must not be left
// closed behind it.
TEST_F(RunControlCommand, StopExecutorNeedsACancellingRunAndReopensTheFenceWhenRefused) {
  FakeSession session;
  const WorkflowRun paused = stored();
  auto refused = stop_workflow_executor(database_, "s1", "r1", paused.revision, session.hooks());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), store::kCancelBeforeStop);
  EXPECT_FALSE(session.closed);
  EXPECT_TRUE(session.calls.empty());
  EXPECT_EQ(stored(), paused);
}

TEST_F(RunControlCommand, AFailedAgentStopKeepsTheFenceClosedUntilAStopSucceeds) {
  // A cancelling run: its step is still running.
  {
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    ASSERT_TRUE(store);
    // The state is written through the store because a cancel would not produce it: r1's attempt
    // is completed, so cancelling it would end at cancelled. The callback decodes the record,
    // edits it and puts it back as JSON.
    ASSERT_TRUE(store::transition_run(*store, "r1", "s1", [](store::Json& value) -> Result<void> {
      WorkflowRun run = QV_TRY(decode_workflow_run(value));
      run.status = WorkflowStatus::cancelling;
      run.attempts.back().status = "running";
      value = QV_TRY(serialize_workflow_run(run));
      return ok();
    }));
  }
  const WorkflowRun cancelling = stored();
  FakeSession session;
  // The run is in the right state here and only the revision is off by one, which gives a
  // different error from the paused case and likewise leaves the fence open.
  auto stale =
      stop_workflow_executor(database_, "s1", "r1", cancelling.revision + 1, session.hooks());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), store::kChangedBeforeStop);
  EXPECT_FALSE(session.closed);

  session.agent_error = "session event writer did not finish cleanly";
  auto failed = stop_workflow_executor(database_, "s1", "r1", cancelling.revision, session.hooks());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "session event writer did not finish cleanly");
  EXPECT_TRUE(session.closed);
  // Only the stop was tried. The workspace is not released after a failed stop, since the agent
  // may still be using it.
  EXPECT_EQ(session.calls, (std::vector<std::string>{"stop s1"}));

  session.agent_error.reset();
  session.calls.clear();
  // The revision is read again, so the retry does not depend on whether the failed stop changed
  // the record.
  auto stopped = stop_workflow_executor(database_, "s1", "r1", stored().revision, session.hooks());
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->id, "r1");
  // Stopping the executor does not finish the cancellation by itself: the run returned is still
  // cancelling.
  EXPECT_EQ(stopped->status, WorkflowStatus::cancelling);
  EXPECT_FALSE(session.closed);
  // The order matters as well as the contents: the agent is stopped first and its workspace
  // released after that.
  EXPECT_EQ(session.calls, (std::vector<std::string>{"stop s1", "release s1"}));
}

}  // namespace
}  // namespace quorvel::workflow::engine
