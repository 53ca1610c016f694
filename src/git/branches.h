// A checkout's branch list (local branches, the current one, uncommitted
// entries, branches other worktrees hold) and switching a checkout to another
// local branch, optionally stashing its changes first. Switching is a
// repository-changing operation: it runs under the caller's change lock and
// after the caller's in-progress-operation guard, both supplied by the
// owner of those (BranchGuards) so this area does not decide them.
//
// Threads: any thread; every call blocks on git (call from a worker).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "git/change_lock.h"
#include "git/queries.h"

namespace quorvel::git {

struct BranchList {
  std::optional<std::string> current;
  std::vector<std::string> branches;
  std::optional<std::string> default_base;
  std::uint32_t dirty = 0;
  std::optional<std::vector<BranchCheckout>> checkouts;  // never an empty vector
  bool operator==(const BranchList&) const = default;
};

nlohmann::ordered_json to_json(const BranchList& list);

// What a repository-changing operation needs from its owner: the change
// lock (whose hold of the one repository the operation takes) and the guard
// that refuses while a merge, rebase or similar operation is unfinished.
struct BranchGuards {
  ChangeLock* change_lock = nullptr;
  std::function<Result<void>(const std::filesystem::path& dir)> ensure_no_git_operation;
};

// "quorvel: switching to {branch}": the stash message of a switch.
std::string switch_message(std::string_view branch);

// The four git questions run at once; fails only when git cannot start (a
// failed branch listing gives the empty list).
Result<BranchList> list_branches_with_worktrees(const std::filesystem::path& dir);

// The object name of "refs/stash", or nothing without a stash.
Result<std::optional<std::string>> read_stash_id(const std::filesystem::path& dir);

// Checks the branch out; refuses unknown branches and branches another
// worktree holds (or a stale registration of one). Stashed changes stay in
// the stash, and a failed checkout after stashing says how to restore them.
Result<void> switch_branch(const BranchGuards& guards, const std::filesystem::path& dir,
                           const std::string& branch, bool stash);

}  // namespace quorvel::git
