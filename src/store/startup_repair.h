// The start-up repair, run once per launch by the setup hook without being
// waited for. It resets sessions left "in_progress" to "idle", moves
// worktrees found at their legacy places inside a project (".quorvel" or
// ".claude", then "worktrees") to the managed worktrees folder and has `git`
// repair their links, points sessions whose worktree is gone back at the
// project checkout, marks worktree-less sessions on a worktree branch as
// worktree-removed, and between those steps starts the other areas' launch
// tasks in a fixed order. Every repair is best effort: failures are logged
// and the next step or row goes on; what is left undone is found again at
// the next launch.
//
// The launch tasks, the event sink and the git layer are callbacks that the
// application wires; the repair knows nothing of their areas.
//
// Threads: call from a worker thread. The index lock is held only inside
// each index change, never while waiting for the file system, `git` or a
// save.
#pragma once

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/session_index.h"

namespace quorvel::store {

inline constexpr std::string_view kWorkflowChangedEvent = "workflow_changed";
inline constexpr std::array<std::string_view, 2> kLegacyWorktreeFolders = {".quorvel", ".claude"};

// What the git layer reports about a worktree that the migration reads.
struct WorktreeDisposition {
  // Present only when the worktree is locked by a process that still runs:
  // the lock's reason.
  std::optional<std::string> lock;
  // `git` failed to report the worktree's state.
  bool unreadable = false;
};

using LaunchTask = std::function<void()>;

struct StartupTasks {
  // Starts a task that nobody waits for (the application's worker pool).
  std::function<void(LaunchTask)> spawn = nullptr;

  // Started after the status reset, in this order.
  LaunchTask recover_triage_runs = nullptr;
  LaunchTask run_coworker_poll = nullptr;
  LaunchTask resume_issue_tasks = nullptr;
  LaunchTask clean_up_workspace_keys = nullptr;
  LaunchTask run_autofix_watch = nullptr;
  LaunchTask attach_waiting_cloud_workflows = nullptr;

  // Awaited after the worktree repairs.
  LaunchTask clean_up_recordings = nullptr;

  // Started at the end, in this order, with the event between the worktree
  // sweep and the workflow maintenance.
  LaunchTask run_idle_sweep = nullptr;
  LaunchTask run_sandbox_sweep = nullptr;
  LaunchTask worktree_sweep_task = nullptr;
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit = nullptr;
  LaunchTask workflow_maintenance_task = nullptr;
};

struct WorktreeRepairServices {
  std::function<std::string(const std::string& project, const std::string& name)>
      managed_worktree_path = nullptr;
  std::function<WorktreeDisposition(const std::string& worktree, const std::string& project)>
      inspect_worktree = nullptr;
  // The git area's checked runner; without it a moved tree is not repaired
  // (logged), and git finds it again with "worktree repair" by hand.
  std::function<Result<void>(const std::string& directory, const std::vector<std::string>& args)>
      run_git_checked = nullptr;
};

// `project`/`folder`/"worktrees"/`name` as text (invalid UTF-8 replaced).
std::string legacy_worktree_path(const std::string& project, const std::string& name,
                                 std::string_view folder);

// The whole start-up task; never fails. Missing tasks are skipped.
void migrate_worktrees_at_startup(SessionIndexStore& index, const StartupTasks& tasks,
                                  const WorktreeRepairServices& services);

// The steps on their own, for the task above and its tests.
void reset_in_progress_statuses(SessionIndexStore& index);
void migrate_legacy_worktrees(SessionIndexStore& index, const WorktreeRepairServices& services);
void backfill_worktree_removed(SessionIndexStore& index);

}  // namespace quorvel::store
