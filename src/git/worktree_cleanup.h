// Cleaning up managed worktrees: the verdict for one worktree (unmanaged,
// used by a running session, gone, locked, holding work, or clean), the
// clean-up of one session's worktree, and the sweep that keeps the managed
// worktrees within the user's count and size limits by removing the oldest
// clean ones nobody uses. What belongs to the sessions area (its registry
// of live sessions and moving a session back to its project checkout)
// arrives as `SessionHooks`.
//
// Threads: any thread; everything blocks on git and the file system (call
// from a worker). Sweeps are serialised by one process-wide lock.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "git/worktree_sizes.h"
#include "git/worktrees.h"
#include "settings/app_settings.h"
#include "store/session_index.h"

namespace quorvel::git {

enum class WorktreeCleanupOutcome {
  kRemoved,
  kAlreadyGone,
  kSkippedDirty,
  kSkippedLocked,
  kSkippedLive,
  kSkippedUnmanaged
};
std::string_view outcome_name(WorktreeCleanupOutcome outcome);

// What the worktree clean-up needs of the sessions and the store. Empty
// members: no live sessions, and a removal through a session fails.
struct SessionHooks {
  std::function<std::vector<std::string>()> live_session_ids = nullptr;
  std::function<Result<void>(const std::string& session_id)> remove_worktree_of_session = nullptr;
  // Defaults: the store's session index.
  std::function<Result<store::SharedSessionRows>()> session_rows = nullptr;
  std::function<Result<std::optional<store::SessionIndexItem>>(const std::string&)> find_session =
      nullptr;
  // Default: the application settings.
  std::function<settings::WorktreeSettings()> worktree_settings = nullptr;
  // Default: the desktop Trash.
  MoveToTrash trash = nullptr;
};

// Equal by components, else by canonical forms (false when either fails).
bool same_location(const std::string& a, const std::string& b);

// The rows of the index, none when it cannot be read.
std::vector<store::SessionIndexItem> session_rows(const SessionHooks& hooks);

std::set<std::string> running_session_checkouts(const SessionHooks& hooks);

WorktreeCleanupOutcome classify_worktree(const std::string& project, const std::string& worktree,
                                         const std::set<std::string>& running);

WorktreeCleanupOutcome session_worktree_cleanup(const SessionHooks& hooks,
                                                const std::string& session_id);

std::vector<store::SessionIndexItem> sessions_using_worktree(
    const std::vector<store::SessionIndexItem>& rows, const ManagedWorktree& worktree);
Result<void> release_worktree_sessions(const SessionHooks& hooks,
                                       const std::vector<store::SessionIndexItem>& rows,
                                       const ManagedWorktree& worktree);
Result<void> remove_managed_worktree(const SessionHooks& hooks,
                                     const std::vector<store::SessionIndexItem>& rows,
                                     const ManagedWorktree& worktree);

// Never fails; waits for a sweep already running.
void sweep_managed_worktrees(const SessionHooks& hooks);

}  // namespace quorvel::git
