// The git invocations that apply a cloud task's work to the user's checkout
// and commit it: the checkout's runner (optional locks off, pathspecs taken
// literally, an optional index file of its own, optional input), the
// read-only queries of an apply, and `ApplyPlan`, the record of one prepared
// apply with the two checks made against it. Every run goes through
// `run_git_isolated`: its own process group and the two-minute limit.
//
// Threads: any thread; every call blocks on git (call from a worker). The
// callers hold the application's git mutation lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sandbox/cloud/cloud_git.h"

namespace quorvel::sandbox::cloud {

inline constexpr std::string_view kNeedsFirstCommit =
    "The project needs a first commit before cloud changes can be applied";
inline constexpr std::string_view kCheckOutABranch =
    "Check out a branch before applying or committing cloud changes";
inline constexpr std::string_view kCouldNotReadStaged = "Could not read staged changes";
inline constexpr std::string_view kBranchChanged =
    "The project branch changed during this operation. Review it before trying again.";

// One prepared apply. `target_tree` is what "write-tree" made of
// `scratch_index`; `combined_patch` applied at `head_commit` gives it.
struct ApplyPlan {
  std::string toplevel;
  std::string base_tree;
  std::string head_tree;
  std::string head_commit;
  std::string target_tree;
  std::string branch_ref;  // "refs/heads/..."
  std::filesystem::path scratch_index;
  std::filesystem::path scratch_dir;
  std::string combined_patch;
};

// Standard output on exit 0; otherwise git's standard error (invalid UTF-8
// replaced, trimmed; empty when git wrote none) is the failure.
Result<std::string> run_checkout_git(const std::filesystem::path& dir, const GitArgs& args,
                                     const std::optional<std::filesystem::path>& index_file = {},
                                     std::optional<std::string> input = std::nullopt);
// The same without input; the output must be UTF-8 and is trimmed.
Result<std::string> run_checkout_git_text(
    const std::filesystem::path& dir, const GitArgs& args,
    const std::optional<std::filesystem::path>& index_file = {});

Result<std::string> checkout_head_commit(const std::filesystem::path& dir);
// The full reference HEAD points to.
Result<std::string> checkout_branch_ref(const std::filesystem::path& dir);
// The tree `revision` names; the revision is never read as an option.
Result<std::string> require_revision_tree(const std::filesystem::path& dir,
                                          std::string_view revision);
// "diff --binary --full-index --no-renames" between two tree-ishes, with no
// external diff or text conversion; empty when they are equal.
Result<std::string> binary_tree_diff(const std::filesystem::path& dir, std::string_view first,
                                     std::string_view second);
// Whether the checkout's own index holds exactly `tree`.
Result<bool> index_matches_tree(const std::filesystem::path& dir, std::string_view tree);

Result<bool> index_holds_target(const ApplyPlan& plan);
// HEAD still names `head_commit` on `branch_ref`; else `kBranchChanged`.
Result<void> ensure_checkout_unchanged(const ApplyPlan& plan);

}  // namespace quorvel::sandbox::cloud
