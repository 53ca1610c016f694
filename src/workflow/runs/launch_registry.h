// Quick answers about a session's workflows without a run transition: the
// process-wide registry of workflow launches in progress, whether a session
// has an active run, whether a workflow holds the session's chat now, and
// the active runs. The two existence queries open the database read-only
// and directly (no reader lock, no pragmas, a 500 ms busy limit), so they
// never block a writer, and answer false before any database exists.
//
// Threads: any. The registry mutex is held for one set operation only; the
// store reads block, so call them on the worker pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quorvel::workflow {

inline constexpr std::string_view kLaunchAlreadyRunning =
    "A workflow command is already running in this task";
inline constexpr std::string_view kLaunchesPoisoned = "workflow launches poisoned";

// Held by the launch command while it works for a session; dropping it
// releases the session on every path.
class WorkflowLaunch {
 public:
  // Refused with `kLaunchAlreadyRunning` while the session has one.
  static Result<WorkflowLaunch> begin(std::string session_id);
  WorkflowLaunch(WorkflowLaunch&& other) noexcept : session_(std::exchange(other.session_, {})) {}
  WorkflowLaunch& operator=(WorkflowLaunch&&) = delete;
  WorkflowLaunch(const WorkflowLaunch&) = delete;
  ~WorkflowLaunch();

 private:
  explicit WorkflowLaunch(std::string session_id) : session_(std::move(session_id)) {}
  std::optional<std::string> session_;
};

bool workflow_launch_in_progress(std::string_view session_id);
void release_workflow_launch(std::string_view session_id);

Result<bool> session_has_active_run(const std::filesystem::path& database_path,
                                    std::string_view session_id);
// Whether an active run that is running or cancelling holds the chat; every
// failure is logged and answers false.
bool workflow_chat_admission(const std::filesystem::path& database_path,
                             std::string_view session_id);

struct ActiveRunId {
  std::string run_id;
  std::string session_id;
  bool operator==(const ActiveRunId&) const = default;
};
// Newest first; of one session, or of all when none is given.
Result<std::vector<ActiveRunId>> active_workflow_runs(const std::filesystem::path& database_path,
                                                      const std::optional<std::string>& session_id);

}  // namespace quorvel::workflow
