/*
 * Drives the run control actions on runs held in memory and checks the state each leaves. The
 * tests build a paused, running or waiting run at a known revision, send one action with the
 * revision its sender saw, and read the stage, budgets, clock and notes afterwards. A refused
 * action must change nothing, which is why some tests go on with the same run after a refusal. The
 * last tests call the pause clock and the closing of an interrupted step directly.
 */
#include "workflow/engine/run_control.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine_fixture.h"

namespace quorvel::workflow::engine {
namespace {

using testing::contract;
using testing::fresh_run;
using testing::kNow;
using testing::running;

// The run gets one attempt that is already completed, so no step is open unless a test adds one.
// Tests that need usage or branches write them on this attempt.
WorkflowRun at_revision(std::uint64_t revision, WorkflowStatus status) {
  WorkflowRun run = fresh_run();
  run.revision = revision;
  run.status = status;
  running(run, "a1").status = "completed";
  return run;
}

// Folds success and refusal into one string, so a table can hold either as its expected outcome.
std::string control(WorkflowRun& run, std::string_view action, std::uint64_t seen) {
  auto applied = apply_run_control(run, action, seen, kNow);
  return applied ? "ok" : applied.error().text();
}

TEST(RunControl, OnlyCancelAndPauseMayActOnAnOlderView) {
  using S = WorkflowStatus;
  struct Case {
    S status;
    const char* action;
    std::uint64_t seen;
    std::string outcome;
  };
  // The runs stand at revision 7. Cancel seen at 5 is accepted while resume at 5 is stale, and 8
  // is stale even for cancel and pause: the exception covers older views, never a revision the run
  // has not reached.
  const std::string stale(kStaleRevision), invalid(kInvalidAction);
  const Case cases[] = {
      {S::running, "cancel", 5, "ok"},           {S::paused, "resume", 5, stale},
      {S::running, "pause", 8, stale},           {S::running, "cancel", 8, stale},
      {S::paused, "pause", 7, invalid},          {S::completed, "cancel", 7, invalid},
      {S::running, "stop_executor", 7, invalid}, {S::running, "bogus", 7, invalid},
      {S::running, "reconcile", 7, invalid},
  };
  for (const auto& c : cases) {
    WorkflowRun run = at_revision(7, c.status);
    const WorkflowRun before = run;
    EXPECT_EQ(control(run, c.action, c.seen), c.outcome) << c.action << " at " << c.seen;
    if (c.outcome != "ok") {
      EXPECT_EQ(run, before);
    }
  }
}

TEST(RunControl, CancelWaitsForARunningStep) {
  WorkflowRun idle = at_revision(1, WorkflowStatus::running);
  ASSERT_EQ(control(idle, "cancel", 1), "ok");
  EXPECT_EQ(idle.status, WorkflowStatus::cancelled);
  EXPECT_EQ(idle.reason, std::string(kCancelledByUser));
  EXPECT_EQ(idle.paused_at, kNow);  // a finished run stops its clock

  // With a second attempt still open the run only turns to cancelling, and its clock keeps going
  // until the step has ended.
  WorkflowRun busy = at_revision(1, WorkflowStatus::running);
  running(busy, "a2");
  ASSERT_EQ(control(busy, "cancel", 1), "ok");
  EXPECT_EQ(busy.status, WorkflowStatus::cancelling);
  EXPECT_FALSE(busy.paused_at);
}

// The budget grows by whole allowances until it is past what was used: 750000, 1500000, then
// 2250000, the first above 1600000.
TEST(RunControl, ResumingAnIssueRunGivesItWholeAllowancesAgain) {
  WorkflowRun run = at_revision(1, WorkflowStatus::paused);
  run.issue = TriageIssue{"#1", "u", "t", IssueKind::bug};
  run.token_budget = 750000;
  run.attempts.back().usage = {{"input", 1600000}};
  run.foreign_paths = {"a.txt", "b.txt"};
  run.accepted_paths = {"a.txt"};
  ASSERT_EQ(control(run, "resume", 1), "ok");
  EXPECT_EQ(run.status, WorkflowStatus::running);
  EXPECT_TRUE(run.adoption_pending);
  EXPECT_EQ(run.token_budget, 2250000u);
  EXPECT_EQ(run.time_budget_ms, 3600000u);
  // a.txt was accepted before and is not listed twice. The foreign list is emptied, as its paths
  // now count as accepted.
  EXPECT_EQ(run.accepted_paths, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(run.foreign_paths.empty());

  // A run without an issue has used five times its budget and still resumes with the same 1000000,
  // since raising belongs to issue runs.
  WorkflowRun plain = at_revision(1, WorkflowStatus::paused);
  plain.attempts.back().usage = {{"input", 5000000}};
  ASSERT_EQ(control(plain, "resume", 1), "ok");
  EXPECT_EQ(plain.token_budget, 1000000u);
}

// Near the largest value one more step would wrap round to a small number and the loop would never
// get past the use, so it stops at the maximum. Use equal to the budget still adds a step, as the
// result must lie above it: 750000 used of 750000 gives 1500000.
TEST(RunControl, TheAllowanceLoopEndsAtTheLargestBudget) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(raise_budget_past(750000, kMax, 750000), kMax);
  EXPECT_EQ(raise_budget_past(kMax, kMax, 750000), kMax);
  EXPECT_EQ(raise_budget_past(750000, 750000, 750000), 1500000u);
  EXPECT_EQ(raise_budget_past(750000, 10, 750000), 750000u);

  WorkflowRun run = at_revision(1, WorkflowStatus::paused);
  run.issue = TriageIssue{"#1", "u", "t", IssueKind::feature};
  WorkflowAttempt huge;
  huge.id = "h";
  huge.status = "completed";
  huge.usage = {{"input", kMax}};
  run.attempts.push_back(huge);
  run.created_at = 0;
  ASSERT_EQ(control(run, "resume", 1), "ok");
  EXPECT_EQ(run.token_budget, kMax);
}

TEST(RunControl, ExtendAndSynthesizeTakeTheOffers) {
  WorkflowRun pool = at_revision(1, WorkflowStatus::paused);
  pool.pool_extension = 250000;
  pool.time_extension = 1800000;
  pool.reader_retry_scope = {"b1"};
  // While an extension is on offer a plain resume is refused. The refusal leaves the offer in
  // place, so the extend that follows can still take it.
  ASSERT_EQ(control(pool, "resume", 1), std::string(kInvalidAction));
  ASSERT_EQ(control(pool, "extend", 1), "ok");
  // Both offers are added to the run's own budgets: 1000000 + 250000 tokens and 3600000 + 1800000
  // milliseconds. The note names the pool alone when both were offered.
  EXPECT_EQ(pool.token_budget, 1250000u);
  EXPECT_EQ(pool.time_budget_ms, 5400000u);
  EXPECT_EQ(pool.reader_note, "Pool extended by 250k · resuming the readers where they stopped");
  EXPECT_TRUE(pool.reader_retry_pending);
  EXPECT_EQ(pool.stage, WorkflowStage::research);

  WorkflowRun time = at_revision(1, WorkflowStatus::paused);
  time.time_extension = 1800000;
  // Copied before the offer is taken, so both answers start from the same paused run. Synthesizing
  // leaves the time budget at 3600000.
  WorkflowRun cut = time;
  ASSERT_EQ(control(time, "extend", 1), "ok");
  EXPECT_EQ(time.reader_note,
            "Time extended by 30 minutes · resuming the readers where they stopped");
  ASSERT_EQ(control(cut, "synthesize", 1), "ok");
  EXPECT_EQ(cut.reader_note, "Stopped at the run time · synthesizing from what the readers found");
  EXPECT_EQ(cut.time_budget_ms, 3600000u);
  EXPECT_EQ(cut.stage, WorkflowStage::synthesis);

  WorkflowRun none = at_revision(1, WorkflowStatus::paused);
  EXPECT_EQ(control(none, "extend", 1), std::string(kInvalidAction));
}

TEST(RunControl, ReconcileChoosesWhereTheRunGoesOn) {
  // An interrupted worker may have left the tree half changed, so its contract is planned again,
  // and the critic's risk for the old one is cleared.
  WorkflowRun worker = at_revision(1, WorkflowStatus::needs_reconciliation);
  worker.contracts = {contract(), contract()};
  worker.stage = WorkflowStage::worker;
  worker.critic_risk = "low";
  ASSERT_EQ(control(worker, "reconcile", 1), "ok");
  EXPECT_EQ(worker.stage, WorkflowStage::escalate);
  EXPECT_TRUE(worker.replanning);
  EXPECT_FALSE(worker.critic_risk);

  WorkflowRun judged = at_revision(1, WorkflowStatus::needs_reconciliation);
  judged.stage = WorkflowStage::judge;
  // With a verified result on record the judge's stage can simply be taken up again.
  judged.verified = "h";
  ASSERT_EQ(control(judged, "reconcile", 1), "ok");
  EXPECT_EQ(judged.stage, WorkflowStage::judge);

  // Builds an analysis whose one research attempt has a reader per given status, and returns the
  // stage reconciling leads to. A reader still running sends the run back to research. When all
  // have ended, a token reserve for the synthesis leads there, and without one the run returns to
  // the analysis stage.
  const auto analysis_with = [](std::vector<std::string> statuses, std::uint64_t reserve) {
    WorkflowRun run = at_revision(1, WorkflowStatus::needs_reconciliation);
    run.analysis = true;
    run.synthesis_reserve_tokens = reserve;
    run.attempts.back().stage = WorkflowStage::research;
    for (auto& status : statuses) {
      WorkflowBranch branch;
      branch.status = status;
      run.attempts.back().branches.push_back(branch);
    }
    run.stage = WorkflowStage::research;
    EXPECT_EQ(control(run, "reconcile", 1), "ok");
    return run.stage;
  };
  EXPECT_EQ(analysis_with({"completed", "running"}, 100000), WorkflowStage::research);
  EXPECT_EQ(analysis_with({"completed", "failed"}, 100000), WorkflowStage::synthesis);
  EXPECT_EQ(analysis_with({"completed", "failed"}, 0), WorkflowStage::analysis);
}

// The clock looks at the status, so it is called after each change: pausing at 1000 and going on
// at 61000 adds 60000. Going on at 4000 after a pause at 5000 would wrap in unsigned arithmetic,
// and must add nothing.
TEST(PauseClock, AddsTheWaitWhenTheRunGoesOn) {
  WorkflowRun run = fresh_run();
  run.status = WorkflowStatus::paused;
  update_pause_clock(run, 1000);
  EXPECT_EQ(run.paused_at, 1000u);
  run.status = WorkflowStatus::running;
  update_pause_clock(run, 61000);
  EXPECT_EQ(run.paused_ms, 60000u);
  EXPECT_FALSE(run.paused_at);
  run.status = WorkflowStatus::paused;
  update_pause_clock(run, 5000);
  run.status = WorkflowStatus::running;
  update_pause_clock(run, 4000);  // a clock that went back adds nothing
  EXPECT_EQ(run.paused_ms, 60000u);
}

TEST(InspectionFailure, ClosesTheStepAndWaitsForReconciliation) {
  WorkflowRun run = fresh_run();
  auto& attempt = running(run, "a1");
  // The step had already delivered its receipt, so closing it keeps the text as the result and
  // stores the receipt's hash, while the earlier verification no longer holds for the tree.
  attempt.receipt = {
      {"id", "a1"}, {"status", "completed"}, {"text", "done"}, {"usage", {{"input", 3}}}};
  run.verified = "h";
  close_interrupted_attempt(run, "Artifact inspection failed: git status failed", kNow);
  EXPECT_EQ(run.status, WorkflowStatus::needs_reconciliation);
  EXPECT_EQ(run.reason, "Artifact inspection failed: git status failed");
  EXPECT_FALSE(run.verified);
  EXPECT_EQ(run.attempts[0].status, "inspection_failed");
  EXPECT_EQ(run.attempts[0].result, "done");
  EXPECT_TRUE(run.attempts[0].receipt_hash);

  // A run that is already over is not reopened for reconciliation.
  WorkflowRun done = fresh_run();
  done.status = WorkflowStatus::completed;
  const WorkflowRun before = done;
  close_interrupted_attempt(done, "x", kNow);
  EXPECT_EQ(done, before);
}

}  // namespace
}  // namespace quorvel::workflow::engine
