// The host side of the workflow request protocol: the request the agent-side
// driver sends inside a signed control envelope, the order in which
// `handle_workflow_request` checks and routes it, and the reply forms.
//
// The harness verifies the envelope before a payload gets here; the
// executor service (one task per request) calls `handle_workflow_request`
// and sends the reply as the answer of the extension's select dialog,
// `workflow_reply_text` giving its value. Operations that rest on the
// workflow engine, intake and stages ("start", "next", "resume", "trace",
// "probe", "judge", "guard", "release") are reached through
// `WorkflowOperations`; routing, fences, run loading, the workspace and
// driver checks, the turn lock, "pulse" and "detach" are done here.
//
// Threads: call on the worker pool (store work blocks). Requests run
// concurrently; "next" and "resume" of one run are serialised by the
// workflow turns (workflow_turns.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "permissions/request.h"
#include "workflow/records/workflow_run.h"
#include "workflow/stages/preflight.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow {

using Json = nlohmann::json;
// Replies keep their keys in the order they are built.
using Reply = nlohmann::ordered_json;

inline constexpr std::string_view kMissingOperation = "missing workflow operation";
inline constexpr std::string_view kUnsupportedVersion = "Unsupported workflow protocol version";
inline constexpr std::string_view kRequestStopped = store::kRequestStopped;
inline constexpr std::string_view kExecutorRetired =
    "This executor or workspace has been retired; start a new task or use its current workspace";
inline constexpr std::string_view kMissingDriver = "missing executor identity";
inline constexpr std::string_view kMissingRunId = "missing run ID";
inline constexpr std::string_view kDifferentWorkspace =
    "Workflow belongs to a different workspace; it cannot resume in this task's current directory";
inline constexpr std::string_view kExecutorReplaced = "Executor has been replaced";
inline constexpr std::string_view kUnknownOperation = "Unknown workflow operation";
inline constexpr std::string_view kPulseQuarantined =
    "Workflow evidence is quarantined; stop the executor before releasing its workspace";
inline constexpr std::string_view kNotThisTask = "Workflow does not belong to this task";
inline constexpr std::string_view kDeclinedReason =
    "No workflow is set up for this model; answer directly with your own tools. Nothing was "
    "started.";
inline constexpr std::size_t kMaxDriverBytes = 200;

// What the handler reads of the agent process's executor record.
struct ExecutorView {
  // Set while the harness stops the agent's requests.
  std::function<bool()> requests_stopped;
  // The shell-cleanup sentence when cleanup of the executor's shells could
  // not be confirmed.
  std::function<Result<void>()> confirm_shell_cleanup;
  // What the model preflight asks of the agent; none when it cannot be asked.
  std::shared_ptr<stages::PreflightServices> preflight{};
};

struct WorkflowRequestContext {
  std::filesystem::path database_path;
  std::string session_id;
  std::string working_directory;
  bool sandboxed = false;
  // False in plan mode: the session's permission mode, as far as starts and
  // steps need it; the tool guard reads the mode itself.
  bool may_write = true;
  permissions::PermissionMode permission_mode = permissions::PermissionMode::kManual;
  std::optional<ExecutorView> executor;
  // The workflows in force for the session; read by "start" only.
  std::vector<WorkflowSpec> workflows;
};

// A request as far as the routing has read it.
struct RoutedRequest {
  const WorkflowRequestContext& context;
  const Json& payload;
  std::string operation;
  std::string workspace_key;
  std::optional<std::string> scope_id;
  std::string driver;                 // empty before routing step 9
  std::int64_t fence_generation = 0;  // read at routing step 8
};

// The operations that rest on the engine, intake and stages.
class WorkflowOperations {
 public:
  virtual ~WorkflowOperations() = default;
  virtual Result<Reply> start(const RoutedRequest& request) = 0;
  virtual Result<Reply> next(const RoutedRequest& request, WorkflowRun run) = 0;
  virtual Result<Reply> resume(const RoutedRequest& request, WorkflowRun run) = 0;
  virtual Result<Reply> probe(const RoutedRequest& request, const WorkflowRun& run) = 0;
  // Routed before the fence: "trace", "judge", "guard" and "release".
  virtual Result<Reply> trace(const RoutedRequest& request) = 0;
  virtual Result<Reply> judge(const RoutedRequest& request) = 0;
  virtual Result<Reply> guard_or_release(const RoutedRequest& request) = 0;
  // Waits (bounded) for judgement writes queued by earlier requests.
  virtual void flush_judgement_writes() = 0;
};

Result<Reply> handle_workflow_request(const WorkflowRequestContext& context, const Json& payload,
                                      WorkflowOperations& operations);

// {"status":"declined","runId":null,"reason":...,"recorded":false}, keys in
// this order, as JSON text.
std::string declined_start_reply();
// The value of the dialog answer: the reply's text, or {"error": sentence}.
std::string workflow_reply_text(const Result<Reply>& reply);
// {"type":"extension_ui_response","id":...,"value":...}, keys in this order.
std::string extension_ui_response_line(std::string_view dialog_id, std::string_view value);

// The routing's own reads, for the operations built on top.
std::optional<std::string> request_text(const Json& payload, std::string_view key);
std::optional<std::string> request_driver(const Json& payload);

}  // namespace quorvel::workflow
