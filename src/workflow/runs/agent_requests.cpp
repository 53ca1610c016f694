/*
 * Builds the function that takes one session's workflow requests and turns each into a task on the
 * runtime. The function and its tasks share one heap object, so the service pointers stay valid
 * until the last task is done. The hooks live in a process-wide slot behind a mutex and are copied
 * out when a service is built, so a later install reaches only services built after it. Each task
 * reads the permission mode, wraps the connection and hands both to serve_workflow_executor.
 */
#include "workflow/runs/agent_requests.h"

#include "base/log.h"
#include "harness/desk.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/log_targets.h"
#include "workflow/runs/host_operations.h"
#include "workflow/runs/pi_executor_connection.h"
#include "workflow/runs/pi_preflight.h"

namespace quorvel::workflow {
namespace {

// services holds raw pointers to operations and emitter of this same object, so it must not be
// copied or moved once they are set; it is handled through a shared_ptr.
struct Shared {
  HostWorkflowOperations operations;
  std::shared_ptr<pi::EventEmitter> emitter;
  ExecutorServices services;
  decltype(AgentRequestHooks::session_permission_mode) session_permission_mode;
};

// The session's mode as it stands now (it may change while the agent runs);
// the mode the agent started with when the session's row cannot be read.
permissions::PermissionMode current_permission_mode(const Shared& shared,
                                                    const AgentRequestSession& session) {
  if (!shared.session_permission_mode) return session.permission_mode;
  auto mode = shared.session_permission_mode(session.session_id);
  if (!mode) {
    log::warn(kWorkflowLogTarget, "task {}: permission mode not read: {}", session.session_id,
              mode.error().chain());
    return session.permission_mode;
  }
  // A read that succeeds can still hold no mode; that also gives the starting mode, but without a
  // warning.
  return mode->value_or(session.permission_mode);
}

// A static inside a function is built on first use and under the language's own lock, so callers
// do not depend on the order in which source files initialise.
std::mutex& hooks_mutex() {
  static std::mutex mutex;
  return mutex;
}
AgentRequestHooks& installed_hooks() {
  static AgentRequestHooks hooks;
  return hooks;
}

}  // namespace

void install_agent_request_hooks(AgentRequestHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  installed_hooks() = std::move(hooks);
}

decltype(harness::ExtensionServices::serve_workflow) workflow_request_service(
    runtime::Runtime& runtime, AgentRequestSession session,
    std::shared_ptr<pi::EventEmitter> emitter) {
  auto shared = std::make_shared<Shared>();
  shared->emitter = std::move(emitter);
  shared->services.operations = &shared->operations;
  // Taken after the move above, from the stored pointer; it is null when no emitter was given.
  shared->services.emitter = shared->emitter.get();
  shared->services.database_path = session.database_path;
  // The callback captures the emitter and the id but not shared: shared holds the throttle, so
  // capturing it could form a cycle that keeps both alive.
  shared->services.trace_refresh = session::RefreshThrottle::create(
      runtime, [emitter = shared->emitter, id = session.session_id] {
        // A lost announcement only delays the interface's refresh.
        if (emitter) (void)emit_workflow_changed(*emitter, id);
      });
  shared->services.disconnect.flush_judgement_writes = [] { intake::flush_judgement_writes(); };
  {
    // The lock covers only the copying; the copied hooks run later, outside it.
    std::lock_guard lock(hooks_mutex());
    const auto& hooks = installed_hooks();
    shared->services.load_roster = hooks.load_roster;
    shared->services.session_model = hooks.session_model;
    shared->services.report_issue_start_failure = hooks.report_issue_start_failure;
    shared->session_permission_mode = hooks.session_permission_mode;
  }
  return [&runtime, shared, session = std::move(session)](
             harness::VerifiedPayload payload, std::string request_id,
             std::shared_ptr<harness::PiConnection> connection) {
    // The desk that is live now; a later agent of the session has another.
    auto desk = harness::lookup_desk(session.session_id);
    ExecutorRequest request(payload);
    request.session_id = session.session_id;
    request.working_directory = session.working_directory;
    request.dialog_id = std::move(request_id);
    if (connection) request.executor = connection->binding();
    request.preflight = pi_preflight_services(connection);
    request.sandboxed = session.sandboxed;
    const bool queued =
        runtime.spawn([shared, desk, connection, session, request = std::move(request)]() mutable {
          // Read on the worker just before serving, so a change made while the request waited in
          // the queue still counts.
          request.permission_mode = current_permission_mode(*shared, session);
          auto binding = request.executor;
          PiExecutorConnection::Session parts;
          parts.requests_stopped = [binding] {
            return binding && binding->with([](auto& state) { return state.closing; });
          };
          parts.send_chat_event = session.record_event;
          // Live means that the desk found when the request came in is still the one registered
          // for the session. A successor has the same session id but another desk, and a request
          // that found no desk is not live.
          parts.desk_is_live = [desk, id = request.session_id] {
            return desk && !desk->closed() && harness::lookup_desk(id) == desk;
          };
          PiExecutorConnection executor(connection, std::move(parts));
          serve_workflow_executor(request, executor, shared->services);
        });
    if (!queued)
      log::warn(kWorkflowLogTarget, "task {}: workflow request not queued", session.session_id);
  };
}

}  // namespace quorvel::workflow
