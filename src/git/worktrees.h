// The worktrees the application manages for sessions: where a project's
// managed worktrees live (a folder per project under the data directory's
// "worktrees"), which revision a new one starts from, creating one on its
// own "worktree-{name}" branch, inspecting what removing one would lose,
// and retiring one by moving its checkout and its registration inside the
// repository to the Trash (git is never asked to remove or prune it).
//
// Threads: any thread; the git runs and Trash moves block (call from a
// worker). Nothing here takes a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::git {

inline constexpr std::string_view kManagedWorktreesFolder = "worktrees";
inline constexpr std::string_view kWorktreeBranchPrefix = "worktree-";

// "{folder name}-{first 8 hex digits of sha256(project text)}" inside the
// data directory's "worktrees"; computed, never looked up.
std::filesystem::path managed_worktrees_root(const std::string& project);
std::filesystem::path managed_worktrees_root_in(const std::filesystem::path& data_dir,
                                                const std::string& project);

// The managed root joined with `name`, as text.
std::string managed_worktree_path(const std::string& project, const std::string& name);

// Whether `path` is a folder directly inside the project's managed root, or
// inside "{project}/.quorvel/worktrees" or "{project}/.claude/worktrees";
// compared by components without touching the disk, ".." refused.
bool is_managed_worktree_path(const std::string& project, const std::string& path);
bool is_legacy_project_worktree(const std::string& project, const std::string& path);

// The default base branch when it resolves, else "HEAD" when it resolves.
Result<std::optional<std::string>> resolve_worktree_start(const std::filesystem::path& project);

// Creates the worktree `name` of the project on "worktree-{name}" from
// `start` and answers its path. The name must pass the store's worktree-name
// rule and land directly in the managed root before git runs.
Result<std::string> add_session_worktree(const std::filesystem::path& project,
                                         const std::string& name, const std::string& start);

// What removing a worktree would lose.
struct WorktreeDisposition {
  bool exists = false;
  std::uint32_t changed_files = 0;
  std::uint32_t unpushed_commits = 0;
  std::optional<std::string> locked_by;  // the lock reason while its process lives
  bool unreadable = false;
  bool operator==(const WorktreeDisposition&) const = default;
};

// {"exists", "changedFiles", "unpushedCommits", "lockedBy"[, "unreadable"]}.
nlohmann::ordered_json to_json(const WorktreeDisposition& disposition);

// Never fails: what git cannot answer, or a git that cannot start, counts
// as unreadable.
WorktreeDisposition inspect_worktree(const std::string& worktree, const std::string& project);

// The lock reason of `worktree` in "worktree list --porcelain" output, when
// it names a process ("(pid N") that still exists.
std::optional<std::string> live_lock_reason(std::string_view porcelain,
                                            const std::string& worktree);

// The path with its parent resolved on disk as far as it exists and its last
// component kept as written.
Result<std::filesystem::path> resolve_worktree_path(const std::string& path);

using MoveToTrash = std::function<Result<void>(const std::filesystem::path&)>;

// Refuses worktrees the application did not make and worktrees locked by a
// live process; then moves the checkout (when present) and each of its
// registrations to the Trash. Calling it again finishes a half-done one.
Result<void> retire_worktree(const std::string& project, const std::string& worktree,
                             const MoveToTrash& trash);
// With the desktop Trash.
Result<void> retire_worktree(const std::string& project, const std::string& worktree);

}  // namespace quorvel::git
