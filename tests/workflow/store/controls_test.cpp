// The guarded transitions of driver requests and user controls, and the
// executor stop, on a real file. The engine's operations are stood in for
// by small run operations that mark the run.
#include "workflow/store/controls.h"

#include <gtest/gtest.h>

#include "workflow/store/store_fixture.h"

namespace quorvel::workflow::store {
namespace {
using namespace testing_support;
namespace fs = std::filesystem;

// Each test drives one transition on a run stored in a temporary SQLite file, then checks both the
// returned result and the rows left on disk. Most tests start from one running run, r1 of session
// s1, at revision 1, and each accepted write to it steps that revision. Small callbacks passed in
// as run operations change the JSON, so a test can tell from the stored fields which operation
// ran. An unchanged revision is the usual proof that a refused or guarded transition wrote
// nothing.
class WorkflowControls : public ::testing::Test {
 protected:
  // The order of these members matters: path_ is built from dir_, and store_ and key_ from path_.
  // Destruction runs the other way, so the store is gone before its folder.
  testing::TempDir dir_;
  fs::path path_ = dir_ / "runtime.sqlite";
  WorkflowStore store_ = open_store(path_);
  RunKey key_{path_, "r1", "s1"};

  void SetUp() override { insert("r1", "running"); }
  // Each id gets its own folder, "/w-" plus the id, so a second run does not share the folder of
  // r1. The run comes with a running attempt; pass false to have that attempt completed, as a
  // finished run needs.
  void insert(const std::string& id, const std::string& status, bool running_attempt = true) {
    Json run = make_run(id, "s1", "/w-" + id, status);
    if (!running_attempt) run["attempts"][0]["status"] = "completed";
    auto inserted = insert_new_run(store_, {run, std::nullopt});
    ASSERT_TRUE(inserted) << inserted.error().chain();
  }
  // Reads through the file path and not through store_, so the tests look at what was committed to
  // the file.
  std::int64_t count(const std::string& sql) { return query_int(path_, sql); }
  Json stored(const std::string& id = "r1") {
    return Json::parse(query_text(path_, "SELECT state FROM runs WHERE id='" + id + "'"));
  }
};

// The lambda keeps the pointer and not a copy of the text, so pass a string literal or something
// else that outlives the operation.
RunOperation mark(const char* word) {
  return [word](Json& run) -> Result<void> {
    run["reason"] = word;
    return ok();
  };
}

TEST_F(WorkflowControls, AdmitNextStepGuardsTheRevisionOfARunningRunOnly) {
  int notified = 0;
  bool completed = true;
  // The run is at revision 1, so expecting 7 must be refused before an operation runs. The binding
  // records the status "running"; its callback is there to show when the run has left that status.
  NextStepAdmission admission{.expected_revision = 7,
                              .stop_requested = false,
                              .cancel = mark("cancel"),
                              .admit = mark("admitted"),
                              .ticket = [](const Json& run) -> Result<Json> {
                                // The ticket copies the reason, which the admit operation writes.
                                // Reading "admitted" back proves that the ticket is built from the
                                // run after admission, not from the run as it was loaded.
                                return Json{{"ticket", run["reason"]}};
                              },
                              .issue = IssueBinding{"running", [&](bool done) {
                                                      ++notified;
                                                      completed = done;
                                                    }}};
  auto moved = admit_next_step(key_, admission);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), kChangedBeforeAdmission);
  EXPECT_EQ(count("SELECT revision FROM runs"), 1);
  EXPECT_EQ(notified, 0);

  admission.expected_revision = 1;
  auto ticket = admit_next_step(key_, admission);
  ASSERT_TRUE(ticket) << ticket.error().chain();
  EXPECT_EQ((*ticket)["ticket"], "admitted");
  EXPECT_EQ(notified, 0);  // still running, as recorded

  // A run that is no longer running passes the revision to the engine.
  admission.expected_revision = 99;
  // With a stop requested, cancel runs first and moves the run to "cancelling". The run is then no
  // longer running, so the wrong revision 99 is not held against it, and admit decides the final
  // state.
  admission.admit = [](Json& run) -> Result<void> {
    run["status"] = "completed";
    run["attempts"][0]["status"] = "completed";
    return ok();
  };
  admission.stop_requested = true;
  admission.cancel = [](Json& run) -> Result<void> {
    run["status"] = "cancelling";
    return ok();
  };
  ASSERT_TRUE(admit_next_step(key_, admission));
  // The status went from the recorded "running" to "completed", so the callback fires for the
  // first time, with true for a run that completed.
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(completed);
  EXPECT_EQ(stored()["status"], "completed");
}

// Cancel and admit share one transaction. Cancel succeeds and sets "cancelling", then admit fails,
// and the stored run must still be "running" at revision 1. The empty ticket function is not
// reached, because admission fails before it.
TEST_F(WorkflowControls, AFailingAdmissionRollsBackTheCancelOfAStoppedRequest) {
  NextStepAdmission admission{.expected_revision = 1,
                              .stop_requested = true,
                              .cancel = [](Json& run) -> Result<void> {
                                run["status"] = "cancelling";
                                return ok();
                              },
                              .admit = [](Json&) -> Result<void> { return fail("Refused"); },
                              .ticket = {},
                              .issue = std::nullopt};
  auto refused = admit_next_step(key_, admission);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Refused");
  EXPECT_EQ(stored()["status"], "running");
  EXPECT_EQ(count("SELECT revision FROM runs"), 1);
}

TEST_F(WorkflowControls, GuardsThatDoNotHoldWriteNothing) {
  // Plain SQL sets the driver without stepping the revision or the change counter, so both are
  // still 1 when the guards are tried.
  ASSERT_TRUE(store_.connection.execute(
      "UPDATE runs SET state=json_set(state,'$.driver','d1') WHERE id='r1'"));
  const CloseAttempt close = [](Json& run, std::string_view reason) -> Result<void> {
    run["status"] = "needs_reconciliation";
    run["reason"] = std::string(reason);
    return ok();
  };
  ScreenedContract screened{.expected_revision = 5,
                            .gate_defects = {"no check"},
                            .bounce = [](Json& run, const std::vector<std::string>& defects,
                                         std::string_view source) -> Result<void> {
                              run["reason"] = std::string(source) + ": " + defects.front();
                              return ok();
                            },
                            .bounce_intake = mark("intake")};
  // The transitions take different arguments, so each is wrapped in a function without any. The
  // captures are references, and screened is read when the call is made.
  struct Case {
    const char* name;
    std::function<Result<Json>()> transition;
  };
  // Each guard misses by one fact: revision 5 against 1, driver d0 against d1, revision 5 again,
  // and an adoption that is not pending although its revision 1 matches.
  const Case cases[] = {
      {"dispatch, revision moved",
       [&] { return fail_dispatch_inspection(key_, 5, "late", close); }},
      {"result, driver replaced",
       [&] { return fail_result_inspection(key_, "d0", "late", close); }},
      {"screen, revision moved", [&] { return bounce_screened_contract(key_, screened); }},
      {"adoption not pending", [&] { return pause_failed_adoption(key_, 1, "no model"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.transition();
    // A guard that does not hold is a success that does nothing, not an error. The caller has to
    // look at the run to learn whether it changed.
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(count("SELECT revision FROM runs WHERE id='r1'"), 1);
    EXPECT_EQ(count("SELECT value FROM counters"), 1);
  }

  // Recording a result is stricter than the guards above: a replaced driver gets an error here, so
  // an executor cannot take its lost result for a stored one.
  auto replaced = record_step_result(key_, "d2", mark("recorded"));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text(), kExecutorHasBeenReplaced);

  // With the right driver d1 the same call now writes, which takes the run to revision 2. The
  // screened contract below expects that number.
  ASSERT_TRUE(fail_result_inspection(key_, "d1", "Artifact inspection failed: gone", close));
  EXPECT_EQ(stored()["status"], "needs_reconciliation");
  EXPECT_EQ(stored()["reason"], "Artifact inspection failed: gone");

  // With both, only the gate's defects are used.
  screened.expected_revision = 2;
  ASSERT_TRUE(bounce_screened_contract(key_, screened));
  EXPECT_EQ(stored()["reason"], "The gate: no check");
}

TEST_F(WorkflowControls, FailedAdoptionPausesARunAwaitingItsExecutor) {
  // The json('true') call stores a JSON boolean; a bare 'true' would be stored as a string.
  ASSERT_TRUE(store_.connection.execute(
      "UPDATE runs SET state=json_set(state,'$.adoptionPending',json('true')) WHERE id='r1'"));
  auto paused = pause_failed_adoption(key_, 1, "Model gone");
  ASSERT_TRUE(paused) << paused.error().chain();
  EXPECT_EQ(stored()["status"], "paused");
  EXPECT_EQ(stored()["adoptionPending"], false);
  EXPECT_EQ(stored()["reason"], "Model gone");
  // Its last attempt still runs, so the pause clock has not started.
  EXPECT_FALSE(stored().contains("pausedAt") && !stored()["pausedAt"].is_null());
}

TEST_F(WorkflowControls, DetachSettlesACancellingRun) {
  ASSERT_TRUE(apply_control_transition(key_, [](Json& run) -> Result<void> {
    run["status"] = "cancelling";
    return ok();
  }));
  // The attempt was still running when the run was set to cancelling. Detaching the executor ends
  // the wait: the run becomes "cancelled" and leaves the active runs.
  auto detached = detach_run_executor(key_);
  ASSERT_TRUE(detached) << detached.error().chain();
  EXPECT_EQ(stored()["status"], "cancelled");
  EXPECT_EQ(count("SELECT active FROM runs WHERE id='r1'"), 0);
}

TEST_F(WorkflowControls, ExecutorStopNeedsACancellingRunAtLeastAsNewAsShown) {
  insert("done", "completed", false);
  // Revision 1 is the right one for this run, yet the stop is refused, because a settled run has
  // no executor left to stop.
  auto settled = record_executor_stop({path_, "done", "s1"}, 1);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().text(), kChangedBeforeStop);

  auto running = record_executor_stop(key_, 1);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().text(), kCancelBeforeStop);

  ASSERT_TRUE(apply_control_transition(key_, [](Json& run) -> Result<void> {
    run["status"] = "cancelling";
    return ok();
  }));
  // The cancel took the run to revision 2. A caller that claims to have seen 3 is ahead of the
  // file and is refused, while 1 and 2 are both accepted below.
  auto newer = record_executor_stop(key_, 3);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().text(), kChangedBeforeStop);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_stops"), 0);

  ASSERT_TRUE(record_executor_stop(key_, 1));  // an older revision is fine
  ASSERT_TRUE(record_executor_stop(key_, 2));
  // The second stop does not add a second active row, while the fence of the session stands at
  // generation 2 after two accepted stops. The session is fenced but not retired.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_stops WHERE active=1"), 1);
  EXPECT_EQ(count("SELECT generation FROM session_fences WHERE session='s1'"), 2);
  EXPECT_EQ(count("SELECT retired FROM session_fences WHERE session='s1'"), 0);
  EXPECT_EQ(query_text(path_, "SELECT epoch FROM stop_epochs"), current_host_epoch());
  // The run itself is not written.
  EXPECT_EQ(count("SELECT revision FROM runs WHERE id='r1'"), 2);
}

TEST_F(WorkflowControls, ExecutorStopOfAQuarantinedRunSkipsItsStatus) {
  // With unreadable state there is no status to check, so the demand for a cancelling run cannot
  // apply. The stop is still recorded, which lets a user end the executor of a broken run.
  ASSERT_TRUE(store_.connection.execute("UPDATE runs SET state='not json' WHERE id='r1'"));
  // The stop's listing quarantines the record (revision 2) before the checks.
  ASSERT_TRUE(record_executor_stop(key_, 2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM corrupt_records WHERE key='r1'"), 1);
  EXPECT_EQ(count("SELECT active FROM session_stops"), 1);
}

}  // namespace
}  // namespace quorvel::workflow::store
