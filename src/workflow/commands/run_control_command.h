// The interface's run control: `workflow_control` applies one action to a
// stored run in one store transaction (refused actions change nothing) and
// answers with the run's summary as it now stands; "workflow_changed" follows every
// control, applied or refused.
//
// "stop_executor" on a cancelling run stops the session's agent instead:
// under the session's admission lock, with its send fence closed, the store
// records the stop, the agent is stopped and the session's workflow
// ownership released, then the fence opens again. When stopping the agent
// or releasing fails the fence stays closed (no message may reach an agent
// that might still run) until a later stop succeeds or the application
// starts again; that failure is the answer, as it is.
//
// Threads: both bodies block; the command runs them as tasks on the worker
// pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "workflow/records/workflow_run.h"
#include "workflow/summaries/run_summary.h"

namespace quorvel::workflow::engine {

inline constexpr std::string_view kRunNoLongerExists = "Workflow no longer exists";
inline constexpr std::string_view kStopExecutorUnavailable =
    "Stopping a workflow's executor is not available here; cancel the workflow and stop the task "
    "instead";

// Applies the action in one store transition; a run bound to an issue then
// tells the issue tasks (`issue_task_run_changed`).
Result<WorkflowRun> control_workflow_run(const std::filesystem::path& database_path,
                                         std::string_view session_id, std::string_view run_id,
                                         std::string_view action, std::uint64_t revision);

// What stopping a session's executor reaches beyond the store.
struct ExecutorStopHooks {
  std::function<std::shared_ptr<std::mutex>(std::string_view session_id)> admission_lock;
  // Closes the fence and gives its new generation; reopening is refused
  // once the fence moved on.
  std::function<std::uint64_t(std::string_view session_id)> close_send_fence;
  std::function<void(std::string_view session_id, std::uint64_t generation)> reopen_send_fence;
  // Retires the live agent, if any, then stops the session's agent.
  std::function<Result<void>(std::string_view session_id)> stop_agent;
  std::function<Result<void>(std::string_view session_id)> release_workspace;
};
// The hooks of the running application for a database, or why there are
// none (no session manager yet).
using ExecutorStopSource =
    std::function<Result<ExecutorStopHooks>(const std::filesystem::path& database_path)>;

Result<RunSummary> stop_workflow_executor(const std::filesystem::path& database_path,
                                          std::string_view session_id, std::string_view run_id,
                                          std::uint64_t revision, const ExecutorStopHooks& hooks);

// Attaches a session to its sandbox again in the background (after an
// action that may set its cloud workflow going); it reports its own failure.
using SandboxReattach = std::function<void(shell::App& app, std::string_view session_id)>;

// Registers `workflow_control`; the database is resolved on each call.
// Without a source "stop_executor" is refused; without `reattach` a
// sandboxed run's session is not attached again.
void add_run_control_commands(std::vector<command::Command>& commands,
                              ExecutorStopSource stop_hooks = nullptr,
                              SandboxReattach reattach = nullptr);

}  // namespace quorvel::workflow::engine
