#include "workflow/runs/host_operations.h"

#include "workflow/engine/admission.h"
#include "workflow/engine/apply_result.h"
#include "workflow/engine/run_control.h"
#include "workflow/engine/stage_services.h"
#include "workflow/engine/step_result.h"
#include "workflow/engine/ticket.h"
#include "workflow/engine/traces.h"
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
  const auto& stages = engine::workflow_stage_services();
  if (result && !already_recorded(run, *result)) {
    QV_TRY_VOID(engine::apply_step_result(run, *result, checkout, stages, now_ms));
  } else if (const Json* seen = present_member(request.payload, "revision");
             seen && seen->is_number_unsigned() && run.status == WorkflowStatus::running &&
             seen->get<std::uint64_t>() != run.revision) {
    return fail(std::string(kChangedBeforeAdmission));
  }
  const auto& executor = request.context.executor;
  const bool stopped = executor && executor->requests_stopped && executor->requests_stopped();
  if (stopped && run.status == WorkflowStatus::running) {
    QV_TRY_VOID(engine::apply_run_control(run, "cancel", run.revision, now_ms));
  }
  const std::string diff = request_text(request.payload, "diff").value_or("");
  QV_TRY_VOID(engine::admit_workflow_step(run, checkout, diff, stages, now_ms));
  value = QV_TRY(serialize_workflow_run(run));
  return ok();
}

inline constexpr std::string_view kTraceTooLarge = "Trace event exceeds limit";
inline constexpr std::string_view kTraceQuarantined = "Workflow evidence is quarantined";

// The session fenced, its workspace or scope retired, or a stop active.
Result<bool> executor_is_retired(store::Connection& connection, const RoutedRequest& request) {
  auto query = QV_TRY(connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM session_fences WHERE session=?1 AND retired=1) OR "
      "EXISTS(SELECT 1 FROM retired_workspaces WHERE session=?1 AND workspace=?2) OR "
      "(?3 IS NOT NULL AND EXISTS(SELECT 1 FROM retired_scopes WHERE session=?1 AND scope=?3)) OR "
      "EXISTS(SELECT 1 FROM session_stops WHERE session=?1 AND active=1)"));
  query.bind(1, request.context.session_id).bind(2, request.workspace_key);
  if (request.scope_id) {
    query.bind(3, *request.scope_id);
  } else {
    query.bind_null(3);
  }
  if (!QV_TRY(query.step())) return false;
  return query.column_int(0) != 0;
}

Result<void> trace_step(const RoutedRequest& request, const Json& event, Json& value,
                        std::uint64_t now_ms) {
  WorkflowRun run = QV_TRY(decode_workflow_run(value));
  if (run.driver != request.driver) return fail(std::string(kExecutorReplaced));
  if (run.workspace != request.workspace_key) return fail(std::string(kDifferentWorkspace));
  if (run.attempts.empty()) return fail(std::string(engine::kNoActiveAttempt));
  QV_TRY_VOID(engine::apply_execution_trace(run.attempts, event, now_ms));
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
Result<Reply> HostWorkflowOperations::trace(const RoutedRequest& request) {
  auto store = QV_TRY(
      store::open_workflow_store(request.context.database_path, store::current_host_epoch()));
  if (QV_TRY(executor_is_retired(store.connection, request))) {
    return fail(std::string(kExecutorRetired));
  }
  const auto driver = request_driver(request.payload);
  if (!driver) return fail(std::string(kMissingDriver));
  const auto run_id = request_text(request.payload, "runId");
  if (!run_id) return fail(std::string(kMissingRunId));
  if (QV_TRY(store::run_is_quarantined(store.connection, *run_id))) {
    return fail(std::string(kTraceQuarantined));
  }
  const Json* found = present_member(request.payload, "event");
  const Json event = found ? *found : Json();
  if (engine::step_result_text(event).size() > engine::kMaxTraceEventBytes) {
    return fail(std::string(kTraceTooLarge));
  }
  RoutedRequest routed = request;
  routed.driver = *driver;
  const std::uint64_t now_ms = store::now_unix_ms();
  bool recorded = false;
  QV_TRY(store::transition_run(store, *run_id, request.context.session_id,
                               [&](Json& value) -> Result<void> {
    const Json before = value;
    QV_TRY_VOID(trace_step(routed, event, value, now_ms));
    recorded = value != before;
    return ok();
  }));
  return Reply{{"recorded", recorded}};
}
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
