// The interface's commands for the managed worktrees: the list with sizes,
// a sweep now, the clean-up of one session's worktree and deleting one
// worktree by its path.
//
// Threads: registration runs once while the command table is built; the
// commands run as tasks on the worker pool.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "git/worktree_cleanup.h"
#include "platform/command/command.h"

namespace quorvel::git {

inline constexpr std::string_view kWorkflowChangedEvent = "workflow_changed";
inline constexpr std::string_view kWorktreeNoLongerOnDisk = "that worktree is no longer on disk";

// The rows of "list_managed_worktrees": {"path", "name", "project", "sizeBytes", "sessionTitle"}.
nlohmann::ordered_json worktree_rows(std::vector<ManagedWorktree> list);

Result<void> delete_managed_worktree(const SessionHooks& hooks, const std::string& path);

// Adds "list_managed_worktrees", "run_worktree_sweep",
// "cleanup_session_worktree" and "delete_managed_worktree".
void add_git_worktree_commands(std::vector<command::Command>& commands, SessionHooks hooks);

}  // namespace quorvel::git
