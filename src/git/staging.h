// Staging, unstaging and committing a chosen set of changed files. Paths are
// relative to the repository's top level and taken literally. Each operation
// validates its request first, then holds the caller's change lock from the
// in-progress-operation guard to its last git run. The results are those of
// `git add -A`, `git reset -q` and `git commit` with the paths named, reached
// in time linear in the selection (git's own pathspec matching grows with
// paths times files): update-index stages the plain paths and git add only
// those it must judge, and the commit is made from a private copy of the
// index, so the repository's index is never locked while hooks run. Each
// command writes the user's index once: its git runs work on a private copy
// that is then put in place under the index's lock, so a kill leaves the old
// index or the new one. Errors are one sentence; a failed step leaves the
// index as it was, a commit that fails leaves the selection staged.
//
// Threads: any thread; every call blocks on git (call from a worker).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "git/branches.h"

namespace quorvel::git {

inline constexpr std::string_view kNoFilesSelected = "no files are selected";
inline constexpr std::string_view kNoFilesToCommit = "no files are selected to commit";
inline constexpr std::string_view kCommitNeedsSummary = "a commit needs a summary";
inline constexpr std::string_view kInvalidSelectionPath = "invalid path in the selection";

// As `git add -A -- paths` in the top level.
Result<void> stage_paths(const BranchGuards& guards, const std::filesystem::path& cwd,
                         const std::vector<std::string>& paths);
// As `git add -A -- paths` in `top`, the top level, for a caller that holds
// the change lock and has checked the guards itself; `paths` are distinct.
// Errors are git's, not yet made one sentence.
Result<void> add_paths_in_top_level(const std::filesystem::path& top,
                                    const std::vector<std::string>& paths);
// As `git reset -q -- paths` in the top level.
Result<void> unstage_paths(const BranchGuards& guards, const std::filesystem::path& cwd,
                           const std::vector<std::string>& paths);
// Stages the paths, then commits exactly them; other staged changes stay staged.
Result<void> commit_files(const BranchGuards& guards, const std::filesystem::path& cwd,
                          std::string_view summary, const std::optional<std::string>& description,
                          const std::vector<std::string>& paths);

}  // namespace quorvel::git
