#include "workflow/runs/host_operations.h"

#include "workflow/engine/admission.h"
#include "workflow/engine/apply_result.h"
#include "workflow/engine/stage_services.h"
#include "workflow/engine/ticket.h"
#include "workflow/runs/tool_admission.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow {
namespace {

Result<Reply> unavailable() { return fail(std::string(kEngineUnavailable)); }

const Json* present_member(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(key);
  return found == payload.end() || found->is_null() ? nullptr : &*found;
}

// A result for an attempt that already holds one is not applied again.
bool already_recorded(const WorkflowRun& run, const Json& result) {
  const auto id = request_text(result, "id");
  if (!id) return false;
  for (const auto& attempt : run.attempts) {
    if (attempt.id == *id && attempt.receipt_hash) return true;
  }
  return false;
}

// One "next" inside one run transition: the result applied to the run,
// then the next step admitted against the checkout the driver sent.
Result<void> next_step(const RoutedRequest& request, Json& value, std::uint64_t now_ms) {
  WorkflowRun run = QV_TRY(decode_workflow_run(value));
  if (run.driver != request.driver) return fail(std::string(kExecutorReplaced));
  const Json* state = present_member(request.payload, "state");
  const Json empty_state = Json::object();
  const Json& checkout = state ? *state : empty_state;
  const Json* result = present_member(request.payload, "result");
  const auto& stages = engine::minimal_stage_services();
  if (result && !already_recorded(run, *result)) {
    QV_TRY_VOID(engine::apply_step_result(run, *result, checkout, stages, now_ms));
  } else if (const Json* seen = present_member(request.payload, "revision");
             seen && seen->is_number_unsigned() && run.status == WorkflowStatus::running &&
             seen->get<std::uint64_t>() != run.revision) {
    return fail(std::string(kChangedBeforeAdmission));
  }
  const std::string diff = request_text(request.payload, "diff").value_or("");
  QV_TRY_VOID(engine::admit_workflow_step(run, checkout, diff, stages, now_ms));
  value = QV_TRY(serialize_workflow_run(run));
  return ok();
}

}  // namespace

Result<Reply> HostWorkflowOperations::start(const RoutedRequest&) { return unavailable(); }
Result<Reply> HostWorkflowOperations::next(const RoutedRequest& request, WorkflowRun run) {
  if (run.adoption_pending) return fail(std::string(engine::kAwaitingExecutor));
  if (!run.analysis && !request.context.may_write && run.stage != WorkflowStage::analysis) {
    return fail(std::string(kPlanModeAnalysisOnly));
  }
  auto store = QV_TRY(
      store::open_workflow_store(request.context.database_path, store::current_host_epoch()));
  const std::uint64_t now_ms = store::now_unix_ms();
  const Json stored = QV_TRY(store::transition_run(
      store, run.id, request.context.session_id,
      [&](Json& value) { return next_step(request, value, now_ms); }));
  const WorkflowRun committed = QV_TRY(decode_workflow_run(stored));
  return engine::next_workflow_ticket(committed, store::now_unix_ms());
}
Result<Reply> HostWorkflowOperations::resume(const RoutedRequest&, WorkflowRun) {
  return unavailable();
}
Result<Reply> HostWorkflowOperations::probe(const RoutedRequest&, const WorkflowRun&) {
  return unavailable();
}
Result<Reply> HostWorkflowOperations::trace(const RoutedRequest&) { return unavailable(); }
Result<Reply> HostWorkflowOperations::judge(const RoutedRequest&) { return unavailable(); }

Result<Reply> HostWorkflowOperations::guard_or_release(const RoutedRequest& request) {
  const auto& context = request.context;
  const bool stopped = context.executor && context.executor->requests_stopped &&
                       context.executor->requests_stopped();
  return admit_or_release_tool({context.database_path, context.session_id, request.workspace_key,
                                request.scope_id, context.may_write, stopped},
                               request.payload);
}

}  // namespace quorvel::workflow
