/*
 * Takes a request's payload through ordered checks to one operation and renders the reply as JSON
 * text. After the cleanup, version, stop and workspace steps, guard, release, judge and trace go
 * straight to the operations object. The others pass the session fence and then need a driver and,
 * except for start, a stored run from the same workspace. One RoutedRequest is filled in on the
 * way, so the operations that leave early see no driver and a fence generation of 0.
 */
#include "workflow/runs/request_handler.h"

#include <fmt/format.h>

#include "base/json_members.h"
#include "base/json_writer.h"
#include "workflow/runs/run_loading.h"
#include "workflow/runs/workflow_turns.h"
#include "workflow/runs/workspace_key.h"
#include "workflow/store/lookups.h"
#include "workflow/store/run_rows.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow {
namespace {

using store::WorkflowStore;

Result<WorkflowStore> open_store(const WorkflowRequestContext& context) {
  return store::open_workflow_store(context.database_path, store::current_host_epoch());
}

// The integer 1 exactly: 1.0, other numbers and other types are refused.
bool is_version_one(const Json& payload) {
  const auto found = payload.find("v");
  if (found == payload.end() || !found->is_number_integer()) return false;
  // nlohmann keeps a parsed 1 as unsigned but one built from an int as signed, so both forms are
  // accepted, each read in its own type without narrowing.
  return found->is_number_unsigned() ? found->get<std::uint64_t>() == 1
                                     : found->get<std::int64_t>() == 1;
}

// Routing step 8: retirement of the session, workspace or scope, then the
// session's fence generation.
Result<std::int64_t> read_session_fence(const RoutedRequest& request) {
  auto store = QV_TRY(open_store(request.context));
  auto& connection = store.connection;
  const auto& session = request.context.session_id;
  if (QV_TRY(store::executor_is_retired(connection, session, request.workspace_key,
                                        request.scope_id))) {
    return fail(std::string(kExecutorRetired));
  }
  return store::session_fence_generation(connection, session);
}

Result<WorkflowRun> load_request_run(const RoutedRequest& request, std::string_view run_id) {
  auto store = QV_TRY(open_store(request.context));
  if (request.operation == "pulse") {
    return load_run_unless_quarantined(store.connection, run_id, request.context.session_id);
  }
  const Json value =
      QV_TRY(store::load_session_run(store, run_id, request.context.session_id, true));
  return decode_workflow_run(value);
}

// Works by id: the transition changes the stored run, and the copy loaded by the caller served
// only for the checks.
Result<Reply> detach_driver_run(const RoutedRequest& request, std::string_view run_id) {
  auto store = QV_TRY(open_store(request.context));
  QV_TRY(store::transition_run(store, run_id, request.context.session_id,
                               store::interrupt_run_for_lost_executor));
  return Reply{{"recorded", true}};
}

// A resume is not put through this check, since it is how a different driver takes over a run.
Result<void> check_driver(const RoutedRequest& request, const WorkflowRun& run) {
  if (run.driver != request.driver) return fail(std::string(kExecutorReplaced));
  return ok();
}

Result<Reply> route_run_operation(RoutedRequest& request, WorkflowOperations& operations) {
  const auto driver = request_driver(request.payload);
  if (!driver) return fail(std::string(kMissingDriver));
  request.driver = *driver;
  const std::string& op = request.operation;
  // A start has no run yet, so it leaves before the run id is required.
  if (op == "start") return operations.start(request);
  const auto run_id = request_text(request.payload, "runId");
  if (!run_id) return fail(std::string(kMissingRunId));
  // Declared out here so that the turn lasts until the operation returns. It is taken before the
  // run is loaded; loading first would let another turn change the run in between and leave this
  // one working on a stale copy.
  std::optional<WorkflowTurn> turn;
  if (op == "resume" || op == "next") turn.emplace(WorkflowTurn::take(*run_id));
  WorkflowRun run = QV_TRY(load_request_run(request, *run_id));
  // Both must match: a run started in the sandbox is refused from the same workspace outside it.
  if (run.workspace != request.workspace_key || run.sandbox != request.context.sandboxed) {
    return fail(std::string(kDifferentWorkspace));
  }
  if (op == "next") {
    QV_TRY_VOID(check_driver(request, run));
    return operations.next(request, std::move(run));
  }
  if (op == "detach") {
    QV_TRY_VOID(check_driver(request, run));
    return detach_driver_run(request, *run_id);
  }
  if (op == "resume") return operations.resume(request, std::move(run));
  if (op == "pulse") {
    QV_TRY_VOID(check_driver(request, run));
    return Reply{{"status", std::string(status_word(run.status))}};
  }
  if (op == "probe") {
    QV_TRY_VOID(check_driver(request, run));
    return operations.probe(request, run);
  }
  // Reached only after the driver, run id and run checks, so an unknown operation sent without a
  // driver is answered with the missing driver instead.
  return fail(std::string(kUnknownOperation));
}

}  // namespace

std::optional<std::string> request_text(const Json& payload, std::string_view key) {
  return json::text_member(payload, key);
}

std::optional<std::string> request_driver(const Json& payload) {
  // An empty or overlong driver is treated like a missing one; the limit counts bytes, not
  // characters.
  auto driver = request_text(payload, "driver");
  if (!driver || driver->empty() || driver->size() > kMaxDriverBytes) return std::nullopt;
  return driver;
}

Result<Reply> handle_workflow_request(const WorkflowRequestContext& context, const Json& payload,
                                      WorkflowOperations& operations) {
  const auto op = request_text(payload, "op");
  if (!op) return fail(std::string(kMissingOperation));
  // Comes before the version check, so even a request of an unsupported version has the cleanup
  // confirmed first, and a failed confirmation ends the request. Pulse and trace skip it.
  if (*op != "pulse" && *op != "trace" && context.executor &&
      context.executor->confirm_shell_cleanup) {
    QV_TRY_VOID(context.executor->confirm_shell_cleanup());
  }
  if (!is_version_one(payload)) return fail(std::string(kUnsupportedVersion));
  // Only operations that begin work or ask to are refused after a stop; release, detach and the
  // rest still go through, so a stopped session can let go of what it holds.
  if ((*op == "start" || *op == "resume" || *op == "guard") && context.executor &&
      context.executor->requests_stopped && context.executor->requests_stopped()) {
    return fail(std::string(kRequestStopped));
  }
  RoutedRequest request{context, payload, *op, {}, {}, {}, 0};
  request.workspace_key = QV_TRY(
      resolve_workspace_key(context.session_id, context.working_directory, context.sandboxed));
  request.scope_id = request_text(payload, "scopeId");
  if (*op == "guard" || *op == "release") return operations.guard_or_release(request);
  if (*op == "judge") return operations.judge(request);
  if (*op == "trace") return operations.trace(request);
  // Must stay ahead of the fence and run reads below, so that these operations read the store
  // after the flush.
  if (*op == "resume" || *op == "detach" || *op == "next") operations.flush_judgement_writes();
  request.fence_generation = QV_TRY(read_session_fence(request));
  return route_run_operation(request, operations);
}

// The run id is sent as an explicit null, and the ordered type keeps the keys in this order where
// plain json would sort them by name.
std::string declined_start_reply() {
  nlohmann::ordered_json reply;
  reply["status"] = "declined";
  reply["runId"] = nullptr;
  reply["reason"] = std::string(kDeclinedReason);
  reply["recorded"] = false;
  return json::write_compact(reply);
}

// A failure becomes an object with "error" as its only key, so the caller always gets JSON text to
// send.
std::string workflow_reply_text(const Result<Reply>& reply) {
  if (!reply) return json::write_compact(nlohmann::ordered_json{{"error", reply.error().text()}});
  return json::write_compact(*reply);
}

// JSON escapes line breaks inside strings, so a value of several lines still gives a single line.
std::string extension_ui_response_line(std::string_view dialog_id, std::string_view value) {
  nlohmann::ordered_json line;
  line["type"] = "extension_ui_response";
  line["id"] = std::string(dialog_id);
  line["value"] = std::string(value);
  return json::write_compact(line);
}

}  // namespace quorvel::workflow
