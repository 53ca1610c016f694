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
#include <string>

#include "harness/extension_requests.h"
#include "harness/pi/emission.h"
#include "platform/runtime/runtime.h"
#include "workflow/runs/run_loading.h"

namespace quorvel::workflow {

struct AgentRequestSession {
  std::string session_id;
  std::string working_directory;
  bool sandboxed = false;
  std::function<Result<std::filesystem::path>()> database_path = workflow_database_path;
};

// `runtime` must outlive the agent; the emitter (may be null) is kept.
decltype(harness::ExtensionServices::serve_workflow) workflow_request_service(
    runtime::Runtime& runtime, AgentRequestSession session,
    std::shared_ptr<pi::EventEmitter> emitter);

}  // namespace quorvel::workflow
