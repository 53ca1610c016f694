/*
 * Applies user actions to a run and closes attempts that were cut short. apply_run_control checks
 * the revision, then the action against the current status, lets a helper set the next stage and
 * status, and finally updates the pause clock. close_interrupted_attempt leaves an unfinished run
 * that is not being cancelled in needs_reconciliation, the one status from which the reconcile
 * action is accepted. The helpers that set a run going again also set adoption_pending.
 */
#include "workflow/engine/run_control.h"

#include <fmt/format.h>

#include <limits>

#include "workflow/engine/step_result.h"
#include "workflow/engine/vocabulary.h"
#include "workflow/records/lost_executor.h"

namespace quorvel::workflow::engine {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool last_attempt_running(const WorkflowRun& run) {
  return !run.attempts.empty() && run.attempts.back().status == "running";
}

// Separates two kinds of pause: resume is refused while an offer stands, and extend and synthesize
// are refused without one.
bool offer_pending(const WorkflowRun& run) { return run.pool_extension || run.time_extension; }

void resume(WorkflowRun& run, std::uint64_t now_ms) {
  run.status = WorkflowStatus::running;
  run.adoption_pending = true;
  // Budgets of issue runs grow only when already used up; otherwise raise_budget_past returns them
  // unchanged. With 750000 tokens allowed and 800000 used, the budget becomes 1500000.
  if (run.issue) {
    run.token_budget =
        raise_budget_past(run.token_budget, usage_token_total(run.attempts), kIssueTokenAllowance);
    run.time_budget_ms = raise_budget_past(run.time_budget_ms, active_run_time_ms(run, now_ms),
                                           kIssueTimeAllowanceMs);
  }
  // Resuming accepts the foreign paths: they join accepted_paths without duplicates and the list
  // is emptied.
  for (const auto& path : run.foreign_paths) {
    if (!contains(run.accepted_paths, path)) run.accepted_paths.push_back(path);
  }
  run.foreign_paths.clear();
}

// Needs at least one offer, which the caller checks: without a pool offer the note reads the time
// offer unconditionally. Both are copied before the reset because the amounts are used afterwards.
// If both are set, both budgets grow but the note names only the pool.
void extend(WorkflowRun& run) {
  const auto pool = run.pool_extension;
  const auto time = run.time_extension;
  run.pool_extension.reset();
  run.time_extension.reset();
  if (pool) run.token_budget = saturating_add(run.token_budget, *pool);
  if (time) run.time_budget_ms = saturating_add(run.time_budget_ms, *time);
  run.reader_retry_pending = !run.reader_retry_scope.empty();
  run.stage = WorkflowStage::research;
  run.reader_note =
      pool ? fmt::format("Pool extended by {} · resuming the readers where they stopped",
                         format_token_count(*pool))
           : fmt::format("Time extended by {} minutes · resuming the readers where they stopped",
                         *time / 60000);
  run.reason.reset();
  run.status = WorkflowStatus::running;
  run.adoption_pending = true;
}

// Drops the offers without raising a budget and clears the reader retry, so a later reconcile is
// not sent back to research by a leftover flag.
void synthesize(WorkflowRun& run) {
  const bool pool = run.pool_extension.has_value();
  run.pool_extension.reset();
  run.time_extension.reset();
  run.reader_retry_pending = false;
  run.reader_retry_scope.clear();
  run.stage = WorkflowStage::synthesis;
  run.reader_note = fmt::format("Stopped at the {} · synthesizing from what the readers found",
                                pool ? "shared pool" : "run time");
  run.reason.reset();
  run.status = WorkflowStatus::running;
  run.adoption_pending = true;
}

// Any other status, such as "running" or "queued", means the reader still has work left.
bool settled(const WorkflowBranch& branch) {
  return branch.status == "failed" || branch.status == "partial" || branch.status == "blocked" ||
         branch.status == "completed";
}

void reconcile(WorkflowRun& run) {
  run.status = WorkflowStatus::running;
  run.adoption_pending = true;
  if (run.analysis || run.stage == WorkflowStage::analysis) {
    run.analysis = true;
    // Without a synthesis reserve the analysis has no separate reader stages to return to.
    if (run.synthesis_reserve_tokens == 0) {
      run.stage = WorkflowStage::analysis;
      return;
    }
    if (run.reader_retry_pending) {
      run.stage = WorkflowStage::research;
      return;
    }
    // Only the newest research attempt decides. One unsettled branch sends the run back to
    // research; an attempt with no branches counts as settled.
    for (auto attempt = run.attempts.rbegin(); attempt != run.attempts.rend(); ++attempt) {
      if (attempt->stage != WorkflowStage::research) continue;
      bool all_settled = true;
      for (const auto& branch : attempt->branches) all_settled = all_settled && settled(branch);
      run.stage = all_settled ? WorkflowStage::synthesis : WorkflowStage::research;
      return;
    }
    if (run.stage != WorkflowStage::research) run.stage = WorkflowStage::analysis_plan;
    return;
  }
  // A judge stage whose verification still stands keeps its stage. Without it, the judge goes back
  // to the planner like the worker and verify stages.
  const bool judging =
      run.stage == WorkflowStage::judge || run.stage == WorkflowStage::integration_judge;
  const bool back_to_planner =
      run.stage == WorkflowStage::worker || run.stage == WorkflowStage::verify ||
      run.stage == WorkflowStage::integration_verify || (judging && !run.verified);
  if (!back_to_planner) return;
  run.stage = WorkflowStage::escalate;
  // It is a replan only if contracts already exist. The old risk and verification are cleared
  // because they belong to the work being replanned.
  run.replanning = !run.contracts.empty();
  run.critic_risk.reset();
  run.verified.reset();
}

}  // namespace

std::uint64_t raise_budget_past(std::uint64_t budget, std::uint64_t used, std::uint64_t step) {
  if (used < budget || step == 0) return budget;
  // The extra step makes the result exceed used even on an exact multiple: budget 100, used 220,
  // step 60 gives 3 steps and 280. The zero test above also prevents a division by zero.
  const std::uint64_t steps = (used - budget) / step + 1;
  if (steps > kMax / step) return kMax;
  return saturating_add(budget, steps * step);
}

bool run_clock_is_active(const WorkflowRun& run) {
  return run.status == WorkflowStatus::running || run.status == WorkflowStatus::cancelling ||
         (run.status == WorkflowStatus::paused && last_attempt_running(run));
}

// Call after the status or last attempt changes; repeated calls in the same state change nothing.
// A pause from 1000 to 4000 adds 3000 to paused_ms.
void update_pause_clock(WorkflowRun& run, std::uint64_t now_ms) {
  if (run_clock_is_active(run)) {
    if (run.paused_at) {
      run.paused_ms = saturating_add(run.paused_ms, saturating_sub(now_ms, *run.paused_at));
      run.paused_at.reset();
    }
  } else if (!run.paused_at) {
    run.paused_at = now_ms;
  }
}

Result<void> apply_run_control(WorkflowRun& run, std::string_view action,
                               std::uint64_t seen_revision, std::uint64_t now_ms) {
  if (seen_revision > run.revision) return fail(std::string(kStaleRevision));
  // Cancel and pause are accepted from an outdated view, but a revision newer than the run's is
  // refused for every action.
  if (seen_revision < run.revision && action != "cancel" && action != "pause") {
    return fail(std::string(kStaleRevision));
  }
  // The cancel test below uses "<=", so it depends on the declaration order of WorkflowStatus.
  // Refused actions return before anything in the run is changed.
  const auto status = run.status;
  const bool running_step = last_attempt_running(run);
  if (action == "pause" && status == WorkflowStatus::running) {
    run.status = WorkflowStatus::paused;
  } else if (action == "cancel" && status <= WorkflowStatus::needs_reconciliation) {
    // With a step still running the run only becomes cancelling, which close_interrupted_attempt
    // handles on its own path.
    run.status = running_step ? WorkflowStatus::cancelling : WorkflowStatus::cancelled;
    run.reason = std::string(kCancelledByUser);
  } else if (action == "resume" && status == WorkflowStatus::paused && !offer_pending(run) &&
             !running_step) {
    resume(run, now_ms);
  } else if ((action == "extend" || action == "synthesize") && status == WorkflowStatus::paused &&
             offer_pending(run) && !running_step) {
    if (action == "extend") {
      extend(run);
    } else {
      synthesize(run);
    }
  } else if (action == "reconcile" && status == WorkflowStatus::needs_reconciliation) {
    reconcile(run);
  } else {
    return fail(std::string(kInvalidAction));
  }
  update_pause_clock(run, now_ms);
  return ok();
}

void close_interrupted_attempt(WorkflowRun& run, std::string_view failure, std::uint64_t now_ms) {
  if (run.status == WorkflowStatus::completed || run.status == WorkflowStatus::blocked ||
      run.status == WorkflowStatus::cancelled) {
    return;
  }
  // Copied from the receipt before either path below, so the step's text, usage and hash are kept
  // however the attempt is closed.
  if (!run.attempts.empty() && !run.attempts.back().receipt.is_null()) {
    auto& attempt = run.attempts.back();
    attempt.result = text_member(attempt.receipt, "text");
    const auto* usage = member(attempt.receipt, "usage");
    attempt.usage = usage ? *usage : AnyJson();
    attempt.receipt_hash = step_result_hash(attempt.receipt);
  }
  // The interruption works on the serialized run, hence the round trip. If encoding or decoding
  // fails, the run stays cancelling with the receipt data already copied.
  if (run.status == WorkflowStatus::cancelling) {
    auto value = serialize_workflow_run(run);
    if (!value) return;
    workflow::interrupt_run_for_lost_executor(*value, now_ms);
    if (auto decoded = decode_workflow_run(*value)) run = std::move(*decoded);
    return;
  }
  if (!run.attempts.empty() && run.attempts.back().status == "running") {
    auto& attempt = run.attempts.back();
    finish_open_branches(attempt.branches, "inspection_failed", kExecutionInterrupted, now_ms);
    attempt.status = "inspection_failed";
    attempt.ended_at = now_ms;
  }
  run.status = WorkflowStatus::needs_reconciliation;
  // With this cleared, a later reconcile from a judge stage outside analysis goes to escalate
  // instead of judging again.
  run.verified.reset();
  run.reason = std::string(failure);
}

}  // namespace quorvel::workflow::engine
