// The lost-executor change and the pause clock on run records: every edge of its table, the
// branches of a running attempt, the verdict kept only at the judge stages,
// and the pause clock.
#include "workflow/records/lost_executor.h"

#include <gtest/gtest.h>

#include <limits>

#include "workflow/records/pause_clock.h"
#include "workflow/records/sample_run.h"

namespace quorvel::workflow {
namespace {

using Json = nlohmann::json;
// The time is passed in and not read from a clock, so the expected stamps can be exact.
constexpr std::uint64_t kNow = 777;

// Builds a valid record through the typed structs, then overwrites fields in the JSON so that a
// table row can combine status, stage and attempt freely. The three branches are one running, one
// queued and one completed at 5; a lost executor may touch only the first two.
Json run_with(const std::string& status, const std::string& stage, const std::string& attempt) {
  WorkflowRun run = sample_run("r1", "s1", "/w");
  WorkflowBranch branch;
  branch.id = "b";
  branch.title = "reader";
  run.attempts.front().branches = {branch, branch, branch};
  run.attempts.front().branches[0].status = "running";
  run.attempts.front().branches[1].status = "queued";
  run.attempts.front().branches[2].status = "completed";
  run.attempts.front().branches[2].ended_at = 5;
  auto value = serialize_workflow_run(run);
  EXPECT_TRUE(value) << value.error().chain();
  (*value)["status"] = status;
  (*value)["stage"] = stage;
  (*value)["verified"] = "tree-hash";
  (*value)["reason"] = "Kept";
  (*value)["attempts"][0]["status"] = attempt;
  return *value;
}

TEST(WorkflowLostExecutor, TransitionTable) {
  struct Case {
    const char* status;
    const char* stage;
    const char* attempt;
    const char* after;
    const char* attempt_after;
    Json reason;
    Json verified;
  };
  const Json kept_verified = "tree-hash";
  // When the attempt was running, "cancelling" ends as cancelled and the other rows as
  // needs_reconciliation. The verified hash is then cleared at worker and verify but kept at the
  // two judge stages and on cancelling. When the attempt had already ended, a running run merely
  // pauses, and its reason and hash stay.
  const Case cases[] = {
      {"cancelling", "worker", "running", "cancelled", "cancelled", kCancelledOnDisconnect,
       kept_verified},
      {"running", "worker", "running", "needs_reconciliation", "interrupted", kExecutorDisconnected,
       nullptr},
      {"paused", "verify", "running", "needs_reconciliation", "interrupted", kExecutorDisconnected,
       nullptr},
      {"running", "judge", "running", "needs_reconciliation", "interrupted", kExecutorDisconnected,
       kept_verified},
      {"running", "integration_judge", "running", "needs_reconciliation", "interrupted",
       kExecutorDisconnected, kept_verified},
      {"running", "worker", "completed", "paused", "completed", "Kept", kept_verified},
      {"needs_reconciliation", "worker", "failed", "needs_reconciliation", "failed", "Kept",
       kept_verified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " at " + c.stage + " with attempt " + c.attempt);
    Json run = run_with(c.status, c.stage, c.attempt);
    interrupt_run_for_lost_executor(run, kNow);
    EXPECT_EQ(run["status"], c.after);
    EXPECT_EQ(run["reason"], c.reason);
    EXPECT_EQ(run["verified"], c.verified);
    // Holds for every row, even the last one, whose status does not change.
    EXPECT_EQ(run["pausedAt"], kNow);
    const Json& attempt = run["attempts"][0];
    EXPECT_EQ(attempt["status"], c.attempt_after);
    const bool ended = std::string(c.attempt) == "running";
    // A missing endedAt reads as null here, so attempts that were not running must have gained no
    // end time.
    EXPECT_EQ(attempt.value("endedAt", Json()), ended ? Json(kNow) : Json());
    const Json& branches = attempt["branches"];
    // Open branches take the attempt's new status and the interruption note, but only when the
    // attempt itself was running. Otherwise they keep "running" and "queued".
    for (int i : {0, 1}) {
      EXPECT_EQ(branches[i]["status"],
                ended ? Json(c.attempt_after) : Json(i == 0 ? "running" : "queued"));
      EXPECT_EQ(branches[i]["action"], ended ? Json(kExecutionInterrupted) : Json(""));
    }
    EXPECT_EQ(branches[2]["status"], "completed");
    EXPECT_EQ(branches[2]["endedAt"], 5);
  }
}

// The attempt is left "running" inside finished runs on purpose: the run's own status has to win,
// and comparing the whole JSON shows that no field moved.
TEST(WorkflowLostExecutor, FinishedRunsAndARunningClockAreKept) {
  for (const char* status : {"completed", "blocked", "cancelled"}) {
    SCOPED_TRACE(status);
    Json run = run_with(status, "worker", "running");
    const Json before = run;
    interrupt_run_for_lost_executor(run, kNow);
    EXPECT_EQ(run, before);
  }
  Json paused = run_with("paused", "worker", "completed");
  // An earlier pause must keep its start; stamping 777 over 12 would lose the time already waited.
  paused["pausedAt"] = 12;
  interrupt_run_for_lost_executor(paused, kNow);
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(paused["pausedAt"], 12);

  // A second interruption changes nothing more.
  Json run = run_with("running", "worker", "running");
  interrupt_run_for_lost_executor(run, kNow);
  const Json once = run;
  // A later time is passed, so a second stamp would show up as 782 in place of 777.
  interrupt_run_for_lost_executor(run, kNow + 5);
  EXPECT_EQ(run, once);
}

// While work goes on, the open pause is added to pausedMs and pausedAt is cleared; while the run
// waits, pausedAt is set if it was empty and otherwise left alone.
TEST(WorkflowPauseClock, StopsWhileWorkingAndStartsWhileWaiting) {
  constexpr auto kLargest = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* status;
    const char* attempt;
    Json paused_at;
    Json paused_ms;
    Json at_after;
    Json ms_after;
  };
  // With the clock at 777, a pause begun at 500 adds 277, so 10 becomes 287. A start of 900 lies
  // ahead of the clock and adds nothing. From 1 the pause is 776, which would overflow a total
  // just 5 below the maximum, so the sum stops at the maximum. A paused run whose attempt still
  // runs counts as working, and so does a cancelling one whose attempt has completed.
  const Case cases[] = {
      {"running", "running", 500, 10, nullptr, 287},
      {"cancelling", "completed", 500, 10, nullptr, 287},
      {"paused", "running", 500, 0, nullptr, 277},
      {"running", "running", 900, 10, nullptr, 10},  // the clock reads earlier
      {"running", "running", 1, kLargest - 5, nullptr, kLargest},
      {"running", "running", nullptr, 10, nullptr, 10},
      {"paused", "completed", nullptr, 10, kNow, 10},
      {"paused", "completed", 500, 10, 500, 10},
      {"needs_reconciliation", "interrupted", nullptr, 0, kNow, 0},
      {"completed", "completed", nullptr, 0, kNow, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " with attempt " + c.attempt + " paused at " +
                 c.paused_at.dump());
    Json run = run_with(c.status, "worker", c.attempt);
    run["pausedAt"] = c.paused_at;
    run["pausedMs"] = c.paused_ms;
    update_pause_clock(run, kNow);
    EXPECT_EQ(run["pausedAt"], c.at_after);
    EXPECT_EQ(run["pausedMs"], c.ms_after);
  }
}

}  // namespace
}  // namespace quorvel::workflow
