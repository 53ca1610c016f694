/*
 * Takes one step's result into the run. The result is validated, one already applied is recognised
 * by its hash, and the last attempt is closed with the outcome. Checks shared by the stages then
 * run in a fixed order, and the first that applies ends the handling by setting the run's status
 * and reason or blocking it. Only a completed result that gets past them reaches `dispatch`, which
 * picks the handler by `run.stage`. It reads the step's text back from the last attempt, so
 * closing the attempt comes first.
 */
#include "workflow/engine/apply_result.h"

#include "workflow/engine/plan_results.h"
#include "workflow/engine/run_outcomes.h"
#include "workflow/engine/step_result.h"
#include "workflow/engine/verdicts.h"
#include "workflow/engine/verify_results.h"
#include "workflow/engine/vocabulary.h"
#include "workflow/engine/worker_results.h"
#include "workflow/records/pause_clock.h"

namespace quorvel::workflow::engine {
namespace {

bool receipt_matches(const WorkflowAttempt& attempt, const AnyJson& result) {
  if (text_member(result, "provider") != attempt.provider ||
      text_member(result, "model") != attempt.model) {
    return false;
  }
  // The thinking level is compared only when one was assigned; an attempt without one accepts
  // whatever level the result reports.
  return !attempt.thinking || text_member(result, "thinking") == attempt.thinking;
}

bool any_permission_denied(const WorkflowAttempt& attempt, const AnyJson& result) {
  if (true_member(result, "permissionDenied") || attempt.permission_denied) return true;
  if (const auto* checks = member(result, "verification"); checks && checks->is_array()) {
    for (const auto& check : *checks) {
      if (true_member(check, "permissionDenied")) return true;
    }
  }
  return false;
}

bool writes_the_tree(WorkflowStage stage) {
  return stage == WorkflowStage::worker || stage == WorkflowStage::verify ||
         stage == WorkflowStage::integration_verify;
}

// The pause clock works on the serialized record, so the run goes to JSON and back. If either
// conversion fails, the run stays as it was.
void fold_pause_clock(WorkflowRun& run, std::uint64_t now_ms) {
  auto value = serialize_workflow_run(run);
  if (!value) return;
  update_pause_clock(*value, now_ms);
  if (auto updated = decode_workflow_run(*value)) run = std::move(*updated);
}

Result<void> dispatch(WorkflowRun& run, const AnyJson& result, const AnyJson& artifact,
                      const StageServices& stages, std::uint64_t now_ms) {
  // A copy, because handlers get the run to change; a reference into `attempts` would dangle if
  // the vector grew.
  const std::string text = run.attempts.back().result.value_or("");
  switch (run.stage) {
    case WorkflowStage::plan:
    case WorkflowStage::escalate:
      apply_plan_result(run, text, artifact, stages, now_ms);
      return ok();
    case WorkflowStage::critic:
      if (!run.attempts.back().branches.empty()) return apply_panel_outcomes(run, result, now_ms);
      apply_critic_result(run, text);
      return ok();
    case WorkflowStage::worker:
      apply_worker_result(run, result, text, now_ms);
      return ok();
    case WorkflowStage::verify:
    case WorkflowStage::integration_verify:
      return apply_verify_result(run, result, artifact, stages, now_ms);
    case WorkflowStage::judge:
    case WorkflowStage::integration_judge:
      apply_judge_result(run, text, artifact, now_ms);
      return ok();
    case WorkflowStage::analysis:
      run.status = WorkflowStatus::completed;
      run.reason = text;
      return ok();
    case WorkflowStage::analysis_plan:
    case WorkflowStage::research:
    case WorkflowStage::synthesis:
      return stages.accept_investigation_outcomes(run, result, artifact, now_ms);
  }
  return ok();
}

}  // namespace

Result<void> apply_step_result(WorkflowRun& run, const AnyJson& result, const AnyJson& artifact,
                               const StageServices& stages, std::uint64_t now_ms) {
  QV_TRY_VOID(validate_step_result(run, result));
  const std::string hash = step_result_hash(result);
  const auto id = *text_member(result, "id");
  // Looked up before the status checks, so that delivering the same result twice succeeds and
  // changes nothing, even when the run has since finished. The same id with another hash is a
  // conflict.
  for (const auto& attempt : run.attempts) {
    if (attempt.id != id || !attempt.receipt_hash) continue;
    if (*attempt.receipt_hash != hash) return fail(std::string(kConflictingResult));
    return ok();
  }
  // Relies on the order of the enum: each status declared after `cancelling` refuses results, so
  // the place of a new value matters.
  if (run.status > WorkflowStatus::cancelling) return fail(std::string(kNoLongerAccepts));
  if (run.attempts.empty()) return fail(std::string(kNoActiveAttempt));
  if (run.attempts.back().id != id || run.attempts.back().status != "running") {
    return fail(std::string(kInactiveAttempt));
  }
  const auto outcome = text_member(result, "status");
  if (!outcome) return fail(std::string(kMissingStepOutcome));

  auto& attempt = run.attempts.back();
  attempt.result = text_member(result, "text").value_or("");
  attempt.ended_at = now_ms;
  attempt.receipt_hash = hash;
  attempt.status = *outcome == "completed" ? "completed" : "failed";
  if (const auto* usage = member(result, "usage"); usage && !usage->is_null()) {
    attempt.usage = *usage;
  }
  attempt.output_artifact_hash = text_member(artifact, "hash");

  // Comes before the outcome is acted on, so a step that completed while the run was cancelling
  // still ends as cancelled, with its text and usage kept.
  if (run.status == WorkflowStatus::cancelling) {
    run.status = WorkflowStatus::cancelled;
    run.reason = std::string(kCancelledReason);
    attempt.status = "cancelled";
    return ok();
  }
  if (*outcome != "completed") {
    if (run.stage == WorkflowStage::worker) record_sensor_baseline(run, result);
    const std::string text = *attempt.result;
    if (*outcome == "cancelled") {
      attempt.status = "interrupted";
      run.status = WorkflowStatus::needs_reconciliation;
      run.reason = std::string(kInterruptedReason);
      // May replace the whole run, attempts included, so `attempt` must not be used after this
      // call.
      fold_pause_clock(run, now_ms);
    } else if (run.stage == WorkflowStage::synthesis) {
      block_with_partial_findings(run, "Final synthesis did not complete: " + text, now_ms);
    } else {
      block_run(run, "Executor failed: " + text, now_ms);
    }
    return ok();
  }
  if (attempt.provider && attempt.model) {
    if (!receipt_matches(attempt, result)) {
      attempt.status = "failed";
      block_run(run, kReceiptMismatch, now_ms);
      return ok();
    }
    attempt.resolved =
        WorkflowModelReceipt{*attempt.provider, *attempt.model, text_member(result, "thinking")};
  }
  if (any_permission_denied(attempt, result)) {
    attempt.status = "blocked";
    block_run(run, kPermissionDenied, now_ms);
    return ok();
  }
  // Gaps in the trace are only noted on the attempt; they neither fail the step nor stop the
  // dispatch.
  if (const auto gaps = integer_member(result, "traceErrors"); gaps && *gaps > 0) {
    attempt.events.push_back(AnyJson{{"count", *gaps}, {"kind", "trace_gap"}});
  }
  // The remaining stages must leave the checkout as it was: a hash that differs from the attempt's
  // `artifact_hash` clears `verified`, and the result does not reach its handler.
  if (!writes_the_tree(run.stage) && attempt.artifact_hash != text_member(artifact, "hash")) {
    run.status = WorkflowStatus::needs_reconciliation;
    attempt.status = "invalidated";
    run.reason = std::string(kReadOnlyChanged);
    run.verified.reset();
    return ok();
  }
  if (run.stage == WorkflowStage::worker) record_sensor_baseline(run, result);
  return dispatch(run, result, artifact, stages, now_ms);
}

}  // namespace quorvel::workflow::engine
