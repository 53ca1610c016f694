// A run's replay checkpoints read back for the interface: the run as it
// stood at one revision, one attempt with its full trace (now or as it
// stood at a revision), and the run's checkpoints newest first in pages of
// at most 100 summaries. Each checkpoint keeps its attempts' states, so an
// attempt read at a revision is the attempt as it was then, not as it was
// last stored.
//
// Threads: blocking; call on the worker pool. The path-taking reads open
// their own store handle and read without a transaction; setting an
// unreadable checkpoint aside is their only write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/summaries/run_summary.h"

namespace quorvel::workflow {

inline constexpr std::string_view kRunNotInTask = "Workflow does not belong to this task";

// Fails with `kRunNotInTask` unless the task has the run, active or not;
// opens its own store handle. A request checks this before its own ranges.
Result<void> require_task_run(const std::filesystem::path& database_path, std::string_view run_id,
                              std::string_view task_id);
inline constexpr std::string_view kInvalidCheckpointRevision = "Invalid checkpoint revision";
inline constexpr std::string_view kCheckpointNotFound = "Historical checkpoint not found";
inline constexpr std::string_view kCheckpointUnreadable = "Historical checkpoint is unreadable";
inline constexpr std::string_view kTraceUpdateRevision =
    "Revision is a trace update, not a replay checkpoint";
inline constexpr std::string_view kCheckpointWithoutAttempts = "Checkpoint has no attempts";
inline constexpr std::string_view kExecutionNotFound = "Execution not found in this workflow";
inline constexpr std::string_view kInvalidCheckpointCursor = "Invalid checkpoint cursor";
inline constexpr std::size_t kCheckpointPage = 100;

Result<void> check_run_in_session(store::Connection& connection, std::string_view run_id,
                                  std::string_view task_id);
Result<store::Json> load_checkpoint_state(store::Connection& connection, std::string_view run_id,
                                          std::string_view task_id, std::int64_t revision);

// The run, hydrated, as it stood at `revision`.
Result<WorkflowRun> load_run_at_revision(const std::filesystem::path& database_path,
                                         std::string_view run_id, std::string_view task_id,
                                         std::int64_t revision);

Result<WorkflowAttempt> load_attempt_view(const std::filesystem::path& database_path,
                                          std::string_view run_id, std::string_view task_id,
                                          std::optional<std::int64_t> revision,
                                          std::string_view attempt_id);

struct CheckpointPage {
  std::vector<RunSummary> checkpoints;
  std::optional<std::int64_t> next_before;
  std::vector<std::string> warnings;
};
Result<CheckpointPage> list_run_checkpoints(const std::filesystem::path& database_path,
                                            std::string_view run_id, std::string_view task_id,
                                            std::optional<std::int64_t> before);

}  // namespace quorvel::workflow
