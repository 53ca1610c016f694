// The host's entry for one request of an agent's workflow driver or shell
// runtime. The harness verifies the signed envelope, then runs
// `serve_workflow_executor` once per request on the worker pool. The service
// answers the shell-group operations itself ("process_register" binds a
// shell group the agent started to the agent's executor record;
// "process_finish" ends it), refuses "start", "resume" and "guard" once the
// agent's requests are stopped, narrows the workflows a "start" may use,
// hands everything else to `handle_workflow_request`, reports a failed start
// of an issue workflow, and delivers: while the agent that asked is still the
// session's live one, it mirrors a command-started workflow into the chat,
// writes the answer line and emits the change events; when the agent was
// replaced meanwhile, it writes nothing, waits (bounded) for the old
// connection to shut down, lets go of the driver's runs, retires the scope
// and tells the interface.
//
// Threads: blocking; call on the worker pool. Requests of one executor run
// concurrently; the executor record's lock is held only for the checks and
// insertion of a registration and for setting the cleanup flag.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "events/agent_event.h"
#include "harness/control_envelope.h"
#include "harness/executor_registry.h"
#include "harness/pi/emission.h"
#include "session/refresh_throttle.h"
#include "workflow/runs/change_events.h"
#include "workflow/runs/executor_disconnect.h"
#include "workflow/runs/request_handler.h"
#include "workflow/runs/run_loading.h"
#include "workflow/runs/start_blockers.h"

namespace quorvel::workflow {

inline constexpr std::string_view kInvalidShellProcess = "Invalid shell process";
inline constexpr std::string_view kCannotRegisterShells =
    "This executor cannot register host shell groups";
inline constexpr std::string_view kNoHostProcess = "No host process is bound to this executor";
inline constexpr std::string_view kShellExited = "Shell process already exited";
inline constexpr std::string_view kForeignShell = "Shell guardian does not belong to this executor";
inline constexpr std::string_view kShellRegistered = "Shell guardian is already registered";
inline constexpr std::string_view kStartDeclined = "the workflow start was declined";
inline constexpr std::string_view kOpenOrchestration =
    "Open Orchestration for the recorded evidence.";

// What the service needs of the agent connection that carried the request
// and of the session it serves.
class ExecutorConnection {
 public:
  virtual ~ExecutorConnection() = default;
  // The harness's requests-stopped mark of the connection.
  virtual bool requests_stopped() = 0;
  // Queues one line for the agent's standard input.
  virtual Result<void> send_line(std::string line) = 0;
  // Whether the session's live dialog desk is still the one handed over
  // with the request.
  virtual bool desk_is_live() = 0;
  // Waits until the connection has shut down, at most `limit`; whether it did.
  virtual bool wait_for_shutdown(std::chrono::milliseconds limit) = 0;
  // Stamps the payload like every agent event of the session (id, next
  // sequence number, time) and sends it into the session's bounded event
  // sink, waiting for room.
  virtual Result<void> send_chat_event(events::AgentEventPayload payload) = 0;
};

// One request as the harness hands it over: made only from the payload of a
// verified envelope, which it keeps as it came.
struct ExecutorRequest {
  explicit ExecutorRequest(const harness::VerifiedPayload& verified)
      : payload_(Json(verified.value())) {}
  const Json& payload() const { return payload_; }

  std::string session_id;
  std::string working_directory;
  std::string dialog_id;
  // The agent process's executor record; none when it has none.
  std::shared_ptr<harness::ExecutorBinding> executor;
  bool sandboxed = false;
  // The session's permission mode when the request came.
  permissions::PermissionMode permission_mode = permissions::PermissionMode::kManual;
  // What the model preflight asks of the agent; none without an agent link.
  std::shared_ptr<stages::PreflightServices> preflight;

 private:
  Json payload_;
};

// The neighbours the service reaches, set up once by the application.
struct ExecutorServices {
  WorkflowOperations* operations = nullptr;
  pi::EventEmitter* emitter = nullptr;
  // The session's throttle for the announcements of traces.
  std::shared_ptr<session::RefreshThrottle> trace_refresh;
  std::function<Result<std::vector<RosterEntry>>()> load_roster;
  // The session's "provider/model", none when unknown or empty.
  std::function<Result<std::optional<std::string>>(const std::string& session_id)> session_model;
  // Records "The issue workflow did not start: {}" on the session's issue
  // task; empty while the issue tasks are not set up.
  std::function<void(const std::string& message, const std::string& session_id)>
      report_issue_start_failure;
  std::function<Result<std::filesystem::path>()> database_path = workflow_database_path;
  DisconnectNeighbours disconnect;
  // How long a replaced agent's connection may take to shut down before its
  // runs are let go anyway.
  std::chrono::milliseconds shutdown_wait{30'000};
  harness::ShellWaitLimits shell_limits;
};

void serve_workflow_executor(const ExecutorRequest& request, ExecutorConnection& connection,
                             const ExecutorServices& services);

// The chat events that mirror a command-started workflow's reply.
std::vector<events::AgentEventPayload> workflow_chat_mirror(const Json& payload,
                                                            const Reply& reply);

}  // namespace quorvel::workflow
