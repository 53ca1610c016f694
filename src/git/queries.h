// Small read-only questions about a checkout (which commit a revision names,
// the checked-out branch, the default remote base), parsers of git output
// shared by several commands, and the checkout stamp: a cheap text that
// changes when a checkout's ".git" entry is replaced or its configuration
// rewritten, used as the validity key of per-directory caches. The queries
// run through `run_git` and never fail loudly: no answer is nothing.
//
// Threads: pure or stateless; callable from any thread (the queries block).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quorvel::git {

// A local branch checked out in some worktree.
struct BranchCheckout {
  std::string branch;
  std::string path;  // as git records it
  bool exists = false;
  bool operator==(const BranchCheckout&) const = default;
};

// The three fail only when git cannot start.
// The commit id that `rev` names (tags peeled to their commit).
Result<std::optional<std::string>> resolve_commit(const std::filesystem::path& dir,
                                                  std::string_view rev);
// The short name of the checked-out branch; nothing on a detached HEAD.
Result<std::optional<std::string>> git_current_branch(const std::filesystem::path& dir);
// "origin/HEAD"'s target, else "origin/main", else "origin/master". Read
// in-process where that reads as git does (then it cannot fail), else asked
// of git as `default_base_branch_by_runs` does.
Result<std::optional<std::string>> default_base_branch(const std::filesystem::path& dir);
// The same asked of git: `symbolic-ref --short -q refs/remotes/origin/HEAD`,
// `rev-parse --verify -q origin/main` and the same for "origin/master".
Result<std::optional<std::string>> default_base_branch_by_runs(const std::filesystem::path& dir);

// Lines (split at "\n", a "\r" before it belongs to the line end) that are
// not blank.
std::uint32_t count_nonblank_lines(std::string_view text);

// One line of "for-each-ref --format=%(refname:short)%00%(worktreepath)".
struct BranchWorktreeLine {
  std::string name;
  std::optional<std::string> worktree;
};
BranchWorktreeLine parse_branch_worktree_line(std::string_view line);
std::vector<std::string> local_branch_names(std::string_view output);
std::vector<BranchCheckout> branches_checked_out_elsewhere(
    std::string_view output, const std::optional<std::string>& current);

// "dir:{dev}:{ino}:{config ino}:{mtime s}.{ns}" for a ".git" folder (empty
// inner text without a readable "config"), "file:{dev}:{ino}:{content}" for
// a ".git" file of at most 4096 bytes of UTF-8; nothing otherwise.
std::optional<std::string> checkout_stamp(const std::filesystem::path& dir);

// The non-empty pieces of NUL-separated ("-z") output, in order.
std::vector<std::string_view> nul_separated_pieces(std::string_view output);

// A trimmed unsigned 32-bit decimal with an optional leading "+"; nothing
// for anything else, an empty text or an overflow.
std::optional<std::uint32_t> parse_unsigned_count(std::string_view text);

inline constexpr std::size_t kMaxGitFileBytes = 4096;

}  // namespace quorvel::git
