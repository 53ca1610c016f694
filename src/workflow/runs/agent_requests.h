// The extension-request router's "workflow" service for one session's agent:
// each verified request runs `serve_workflow_executor` on the worker pool,
// with the agent's connection, its executor record and the session's live
// desk, against `HostWorkflowOperations`.
//
// Threads: the returned function may be called from any thread; it only
// queues the task.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "events/agent_event.h"
#include "harness/extension_requests.h"
#include "harness/pi/emission.h"
#include "permissions/request.h"
#include "platform/runtime/runtime.h"
#include "workflow/runs/run_loading.h"
#include "workflow/runs/start_blockers.h"

namespace quorvel::workflow {

struct AgentRequestSession {
  std::string session_id;
  std::string working_directory;
  bool sandboxed = false;
  // The mode the agent started with; a request reads the session's mode as
  // it stands then, and falls back to this one when it cannot be read.
  permissions::PermissionMode permission_mode = permissions::PermissionMode::kManual;
  std::function<Result<std::filesystem::path>()> database_path = workflow_database_path;
  // The session's event sink: stores and shows one agent event (the chat
  // mirror of a workflow the user started); none drops them.
  std::function<Result<void>(events::AgentEventPayload)> record_event{};
};

// What the application adds to every agent's service: the workflows in
// force, the session's model, the issue tasks' start failures. Installed
// once at start; until then a start finds no roster.
struct AgentRequestHooks {
  std::function<Result<std::vector<RosterEntry>>()> load_roster;
  std::function<Result<std::optional<std::string>>(const std::string& session_id)> session_model;
  // The session's permission mode; none when the session has no row.
  std::function<Result<std::optional<permissions::PermissionMode>>(const std::string& session_id)>
      session_permission_mode;
  std::function<void(const std::string& message, const std::string& session_id)>
      report_issue_start_failure;
};
void install_agent_request_hooks(AgentRequestHooks hooks);

// `runtime` must outlive the agent; the emitter (may be null) is kept.
decltype(harness::ExtensionServices::serve_workflow) workflow_request_service(
    runtime::Runtime& runtime, AgentRequestSession session,
    std::shared_ptr<pi::EventEmitter> emitter);

}  // namespace quorvel::workflow
