/*
 * Decides whether a managed worktree may be removed, and removes it. `classify_worktree` gives the
 * verdict, which the clean-up of one session and the sweep both act on. A removal goes through a
 * session that still holds the worktree where there is one, else through `retire_worktree` and the
 * trash; afterwards the other sessions naming that worktree are released too. Callers pass a
 * snapshot of the index rows along, while the release step reads each row again, because an
 * earlier removal may have changed it. Empty hooks fall back to the store, the settings and the
 * desktop trash, except that removing through a session then fails.
 */
#include "git/worktree_cleanup.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "git/log_targets.h"
#include "platform/desktop/trash.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

// Decimal gigabytes: a limit of 5 means 5,000,000,000 bytes.
constexpr std::uint64_t kBytesPerGigabyte = 1'000'000'000;

std::mutex& sweep_lock() {
  static std::mutex lock;
  return lock;
}

// A missing hook is an error and not a silent success, so no caller counts a worktree as removed
// when nothing was done.
Result<void> remove_through_session(const SessionHooks& hooks, const std::string& session_id) {
  if (!hooks.remove_worktree_of_session) return fail("sessions cannot leave their worktrees yet");
  return hooks.remove_worktree_of_session(session_id);
}

Result<std::optional<store::SessionIndexItem>> find_session(const SessionHooks& hooks,
                                                            const std::string& id) {
  if (hooks.find_session) return hooks.find_session(id);
  return store::session_index().find_session_item(id);
}

settings::WorktreeSettings worktree_settings(const SessionHooks& hooks) {
  return hooks.worktree_settings ? hooks.worktree_settings()
                                 : settings::read_app_settings().worktree;
}

std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.native()); }

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new one. The last case leaves the switch to share the final return, which also covers values
// outside the enumeration.
std::string_view outcome_name(WorktreeCleanupOutcome outcome) {
  switch (outcome) {
    case WorktreeCleanupOutcome::kRemoved:
      return "removed";
    case WorktreeCleanupOutcome::kAlreadyGone:
      return "alreadyGone";
    case WorktreeCleanupOutcome::kSkippedDirty:
      return "skippedDirty";
    case WorktreeCleanupOutcome::kSkippedLocked:
      return "skippedLocked";
    case WorktreeCleanupOutcome::kSkippedLive:
      return "skippedLive";
    case WorktreeCleanupOutcome::kSkippedUnmanaged:
      break;
  }
  return "skippedUnmanaged";
}

// The cheap comparison by components comes first and needs no file system. `fs::canonical`
// requires an existing path, so a folder that is gone can match only by components, while two
// existing paths that differ by a symbolic link still match.
bool same_location(const std::string& a, const std::string& b) {
  if (paths::is_same_path(a, b)) return true;
  std::error_code error;
  const fs::path ca = fs::canonical(a, error);
  if (error) return false;
  const fs::path cb = fs::canonical(b, error);
  return !error && ca == cb;
}

std::vector<store::SessionIndexItem> session_rows(const SessionHooks& hooks) {
  auto rows =
      hooks.session_rows ? hooks.session_rows() : store::session_index().session_index_snapshot();
  if (!rows || !*rows) return {};
  return std::vector<store::SessionIndexItem>((*rows)->begin(), (*rows)->end());
}

std::set<std::string> running_session_checkouts(const SessionHooks& hooks) {
  std::set<std::string> running;
  if (!hooks.live_session_ids) return running;
  const auto live = hooks.live_session_ids();
  for (const auto& row : session_rows(hooks)) {
    // Both signs are needed: a row can still say InProgress although its session is not among the
    // live ones, and a live session need not be in progress. What is collected is the row's `cwd`,
    // so it can be compared with worktree folders.
    if (row.status == store::SessionStatus::InProgress &&
        std::ranges::find(live, row.session_id) != live.end()) {
      running.insert(row.cwd);
    }
  }
  return running;
}

// Only gives a verdict and changes nothing: `kRemoved` here means that the worktree may be
// removed. The order matters. An unmanaged path is turned away before git is asked about it, a
// running session wins over the state of the folder, and a missing folder is reported before locks
// or changes are looked at.
WorktreeCleanupOutcome classify_worktree(const std::string& project, const std::string& worktree,
                                         const std::set<std::string>& running) {
  if (!is_managed_worktree_path(project, worktree) &&
      !is_legacy_project_worktree(project, worktree)) {
    return WorktreeCleanupOutcome::kSkippedUnmanaged;
  }
  for (const auto& checkout : running) {
    if (same_location(checkout, worktree)) return WorktreeCleanupOutcome::kSkippedLive;
  }
  const auto disposition = inspect_worktree(worktree, project);
  if (!disposition.exists) return WorktreeCleanupOutcome::kAlreadyGone;
  if (disposition.locked_by) return WorktreeCleanupOutcome::kSkippedLocked;
  // A worktree whose state could not be read counts as holding work, so doubt keeps it on disk.
  if (disposition.changed_files > 0 || disposition.unpushed_commits > 0 || disposition.unreadable) {
    return WorktreeCleanupOutcome::kSkippedDirty;
  }
  return WorktreeCleanupOutcome::kRemoved;
}

WorktreeCleanupOutcome session_worktree_cleanup(const SessionHooks& hooks,
                                                const std::string& session_id) {
  const auto found = find_session(hooks, session_id);
  if (!found || !*found) return WorktreeCleanupOutcome::kAlreadyGone;
  const auto& row = **found;
  // Without a worktree name there is nothing to look for on disk. The row's flag then tells a
  // session whose worktree was removed earlier from one that has no managed worktree.
  if (!row.worktree_name) {
    return row.worktree_removed ? WorktreeCleanupOutcome::kAlreadyGone
                                : WorktreeCleanupOutcome::kSkippedUnmanaged;
  }
  const std::string worktree = managed_worktree_path(row.project_path, *row.worktree_name);
  const auto verdict =
      classify_worktree(row.project_path, worktree, running_session_checkouts(hooks));
  // `kAlreadyGone` goes on as well as `kRemoved`: the folder is missing but the session's row
  // still names it, so the session has to be taken off it.
  if (verdict != WorktreeCleanupOutcome::kAlreadyGone &&
      verdict != WorktreeCleanupOutcome::kRemoved)
    return verdict;
  if (auto removed = remove_through_session(hooks, session_id); !removed) {
    if (verdict == WorktreeCleanupOutcome::kAlreadyGone) {
      log::warn(kCleanupLogTarget, "could not retire {} after a missing worktree: {}", session_id,
                removed.error().chain());
    } else {
      log::warn(kCleanupLogTarget, "worktree cleanup of {} failed: {}", session_id,
                removed.error().chain());
    }
    // A failed removal is reported as `kSkippedLocked` whatever the cause; the cause itself goes
    // to the log only.
    return WorktreeCleanupOutcome::kSkippedLocked;
  }
  return verdict;
}

std::vector<store::SessionIndexItem> sessions_using_worktree(
    const std::vector<store::SessionIndexItem>& rows, const ManagedWorktree& worktree) {
  std::vector<store::SessionIndexItem> using_it;
  for (const auto& row : rows) {
    // The name alone is not enough, since two projects may each have a worktree called "fix".
    // Comparing names first also spares the file system lookups for most rows. A row without a
    // name equals no worktree name.
    if (row.worktree_name == worktree.name &&
        same_location(row.project_path, worktree.project_path)) {
      using_it.push_back(row);
    }
  }
  return using_it;
}

Result<void> release_worktree_sessions(const SessionHooks& hooks,
                                       const std::vector<store::SessionIndexItem>& rows,
                                       const ManagedWorktree& worktree) {
  for (const auto& row : sessions_using_worktree(rows, worktree)) {
    // `rows` is a snapshot, so the row is read again before acting on it. A session that has
    // vanished or has already left the worktree is passed over, which makes a repeated call
    // harmless to it. The first error ends the loop and leaves the later sessions as they are.
    const auto current = QV_TRY(find_session(hooks, row.session_id));
    if (!current) continue;
    if (current->worktree_name && !current->worktree_removed) {
      QV_TRY_VOID(remove_through_session(hooks, row.session_id));
    }
  }
  return {};
}

// Suppose A, B and C name the worktree and A is already marked as removed. B is the first holder,
// so the removal runs through B; the release at the end then skips A and takes C off the worktree
// if its row still names it. With no holder at all, the folder is retired directly. An error in
// the first step returns before any session is released.
Result<void> remove_managed_worktree(const SessionHooks& hooks,
                                     const std::vector<store::SessionIndexItem>& rows,
                                     const ManagedWorktree& worktree) {
  const auto users = sessions_using_worktree(rows, worktree);
  const auto holder = std::ranges::find_if(users, [](const store::SessionIndexItem& row) {
    return row.worktree_name && !row.worktree_removed;
  });
  if (holder != users.end()) {
    QV_TRY_VOID(remove_through_session(hooks, holder->session_id));
  } else {
    const MoveToTrash trash = hooks.trash ? hooks.trash : MoveToTrash([](const fs::path& path) {
      return desktop::move_to_trash(path);
    });
    QV_TRY_VOID(retire_worktree(worktree.project_path, path_text(worktree.path), trash));
  }
  return release_worktree_sessions(hooks, rows, worktree);
}

void sweep_managed_worktrees(const SessionHooks& hooks) {
  // Taken before the settings and rows are read, so a sweep that had to wait works with what the
  // previous one left behind.
  std::lock_guard held(sweep_lock());
  const auto limits = worktree_settings(hooks);
  // Zero means no limit for either setting, so with both at zero there is nothing to enforce.
  if (!limits.auto_cleanup || (limits.max_worktrees == 0 && limits.max_total_gb == 0)) return;
  const auto rows = session_rows(hooks);
  const auto running = running_session_checkouts(hooks);
  // Sizes cost a walk through the trees, so they are asked for only when a size limit is set.
  // Otherwise they stay zero and `size_over` is false.
  auto list = collect_managed_worktrees(
      rows, limits.max_total_gb != 0 ? SizeMode::kCached : SizeMode::kNone);
  sort_oldest_first(list);
  std::uint32_t count = static_cast<std::uint32_t>(list.size());
  std::uint64_t total = 0;
  for (const auto& worktree : list) total += worktree.size;
  const std::uint64_t byte_limit =
      static_cast<std::uint64_t>(limits.max_total_gb) * kBytesPerGigabyte;
  // Both values are unsigned, so they stop at zero and do not wrap round to a huge number that
  // would keep the sweep going.
  auto leave = [&](const ManagedWorktree& worktree) {
    count = count > 0 ? count - 1 : 0;
    total = total > worktree.size ? total - worktree.size : 0;
  };
  for (const auto& worktree : list) {
    const bool count_over = limits.max_worktrees != 0 && count > limits.max_worktrees;
    const bool size_over = limits.max_total_gb != 0 && total > byte_limit;
    // With a limit of 3 and 5 worktrees, removing the oldest leaves 4 and the next one 3, and the
    // loop ends. If the oldest is skipped the count stays at 5, so a younger one goes in its
    // place. Stopping here is right because both totals only fall.
    if (!count_over && !size_over) break;
    const std::string path = path_text(worktree.path);
    if (std::ranges::any_of(
            running, [&](const std::string& checkout) { return same_location(path, checkout); }))
      continue;
    const auto users = sessions_using_worktree(rows, worktree);
    // One session that is neither archived nor marked as removed keeps the worktree. A worktree
    // that no session names passes this test.
    if (std::ranges::any_of(users,
                            [](const auto& row) { return !row.archived && !row.worktree_removed; }))
      continue;
    switch (classify_worktree(worktree.project_path, path, running)) {
      case WorktreeCleanupOutcome::kAlreadyGone:
        // The totals drop only after success. After a failure the worktree still counts and the
        // sweep moves on to the next oldest.
        if (release_worktree_sessions(hooks, rows, worktree)) leave(worktree);
        break;
      case WorktreeCleanupOutcome::kRemoved:
        if (remove_managed_worktree(hooks, rows, worktree)) leave(worktree);
        break;
      default:
        break;
    }
  }
}

}  // namespace quorvel::git
