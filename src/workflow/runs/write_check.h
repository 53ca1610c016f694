// The write check of the run that holds a checkout: which tool calls may
// change it. Only the run's own session, through the running last attempt,
// may write: a worker runs "bash" and writes or edits files inside the
// checkout that its active contract allows and does not freeze; a verify
// step runs only the run's check commands; every other step reads only.
//
// Threads: any; reads the file system to resolve symbolic links.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "workflow/records/workflow_run.h"

namespace quorvel::workflow {

inline constexpr std::string_view kNoActiveExecution = "Workflow has no active execution";
inline constexpr std::string_view kOnlyActiveExecution =
    "Only the workflow's active execution may change this worktree";
inline constexpr std::string_view kToolNotForWorker = "Tool is not admitted for this worker";
inline constexpr std::string_view kOnlyVerification =
    "Only the contract's verification commands may run";
inline constexpr std::string_view kReadOnlyRole = "This workflow role has read-only tools";
inline constexpr std::string_view kWriteHasNoPath = "Write has no path";
inline constexpr std::string_view kWriteEscapes = "Write escapes the workflow worktree";
inline constexpr std::string_view kWriteNoParent = "Write has no existing parent";
inline constexpr std::string_view kWriteIsRoot = "Write must name a file inside the worktree";
inline constexpr std::string_view kWriteOutsideContract = "Write is outside the active contract";

struct WriteCall {
  std::string session_id;
  std::optional<std::string> execution_id;
  std::string tool;
  const nlohmann::json* input = nullptr;
};

// None when the call may go ahead, else the refusal sentence.
std::optional<std::string> check_run_write(const WorkflowRun& run, const WriteCall& call);

// "still running", "paused", ... for the sentence naming another task's run.
std::string_view holder_status_words(WorkflowStatus status);

}  // namespace quorvel::workflow
