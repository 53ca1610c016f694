// Launching a workflow run: `workflow_launch` checks that the session is
// free (no launch in flight, no run executing a step), turns the launch
// input into one line of JSON and hands "/quorvel-workflow {json}" to a
// background task, which sends it through the session manager's send path
// like a typed message. The agent-side driver then asks the host to start
// or resume the run. A failed send is reported with "workflow_error"; a
// failed resume first puts its run back on pause.
//
// The session stays in the launch registry from admission until the
// background task ends, on every path (the task owns the registry entry).
//
// Threads: `workflow_launch` blocks on the store (call it on the worker
// pool); the background task runs on the pool it is spawned on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "harness/pi/emission.h"
#include "platform/command/command.h"
#include "session/session_manager.h"
#include "store/session_index_item.h"
#include "workflow/records/contract.h"
#include "workflow/records/workflow_run.h"
#include "workflow/runs/launch_registry.h"

namespace quorvel::workflow::engine {

inline constexpr std::string_view kNoLaunchVariant =
    "data did not match any variant of untagged enum WorkflowLaunchInput";
inline constexpr std::string_view kActiveWorkflowRunning =
    "Pause or cancel the active workflow before launching another";
inline constexpr std::string_view kLaunchTaskNotFound = "Task not found";
inline constexpr std::string_view kWorkflowCommandPrefix = "/quorvel-workflow ";

// A new run.
struct LaunchStart {
  std::string workflow = "default";
  std::string goal;
  bool hard = false;
  bool analysis = false;
  std::optional<std::string> investigation_request;
  std::optional<TriageIssue> issue;
  bool operator==(const LaunchStart&) const = default;
};

// A paused run to continue.
struct LaunchResume {
  std::string run_id;
  bool operator==(const LaunchResume&) const = default;
};

using WorkflowLaunchInput = std::variant<LaunchStart, LaunchResume>;

// The start form when it reads, else the resume form, else `kNoLaunchVariant`.
Result<WorkflowLaunchInput> decode_workflow_launch_input(const nlohmann::json& value);

// Compact: "workflow", "goal", "hard", "analysis", then "investigationRequest"
// and "issue" only when present. Fails only on text that is not UTF-8.
Result<std::string> serialize_workflow_launch_input(const LaunchStart& start);
// The start form as above; a resume as {"runId":...}.
Result<std::string> workflow_launch_json(const WorkflowLaunchInput& input);

// Puts a resumed run back on pause after its message failed: only a running
// run whose last attempt is not running (or that has none) changes, to
// paused with `failure` as its reason and its pause clock updated. Whether
// the run changed.
bool pause_after_failed_resume(WorkflowRun& run, std::string_view failure, std::uint64_t now_ms);

// What the launch needs of the rest of the application.
struct LaunchServices {
  // The workflow database.
  std::function<Result<std::filesystem::path>()> database_path;
  // The session's index row; none when the index has none.
  std::function<Result<std::optional<::quorvel::store::SessionIndexItem>>(
      std::string_view session_id)>
      find_session;
  // The session manager's send path; success means the text was delivered
  // (or queued) for the agent.
  std::function<Result<void>(const session::SendRequest& request)> send;
  // Waits for judgement-log writes still pending; none when null.
  std::function<void()> flush_judgement_writes;
  // Asks the issue tasks to refresh after a run changed; none when null.
  std::function<void(const std::string& session_id)> issue_run_changed;
  std::shared_ptr<pi::EventEmitter> emitter;
  // Runs the background task; false when it could not be started.
  std::function<bool(std::move_only_function<void()> task)> spawn;
};

// The command's body: null once the background task has the launch, or the
// refusal. Every refusal leaves the registry as it was.
Result<void> workflow_launch(const LaunchServices& services, const std::string& session_id,
                             const WorkflowLaunchInput& input,
                             ::quorvel::store::PermissionMode permission_mode);

// The background task: sends the launch and reports its failure. `launch`
// is the session's registry entry, released when the task ends.
void launch_workflow_run(const LaunchServices& services, WorkflowLaunch launch,
                         const std::string& session_id, const std::string& launch_json,
                         const std::optional<std::string>& resume_run_id,
                         ::quorvel::store::PermissionMode permission_mode);

// Registers `workflow_launch` with the application's session manager, store
// and events.
void add_workflow_launch_command(std::vector<command::Command>& commands);

}  // namespace quorvel::workflow::engine
