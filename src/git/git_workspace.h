// The Git view's own runner and the in-progress-operation guard. Every run
// gets one strict environment (no prompts, no editor, literal pathspecs, no
// optional locks) and one flat 120-second limit, and fails with sentences
// written for the Git view. `open_git_workspace` answers a directory's work
// tree, Git directory and index file from a process-wide cache that is
// re-validated on every use; `ensure_no_git_operation` refuses while a
// merge, rebase, cherry-pick, revert or sequence is unfinished or the index
// holds unmerged entries.
//
// Threads: any thread; the runs block on git (call from a worker). The cache
// lock is held only for a look-up or an insertion.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "git/runner.h"
#include "platform/process/run.h"

namespace quorvel::git {

inline constexpr std::chrono::seconds kGitViewTimeLimit{120};
inline constexpr std::string_view kGitViewTimedOut =
    "Git timed out. Refresh the repository before retrying; the operation may have completed.";
inline constexpr std::string_view kNonUtf8GitName =
    "Git returned a non-UTF-8 name; use an external Git client for this repository.";
inline constexpr std::string_view kGitOperationInProgress =
    "A Git operation is in progress. Resolve it in the Git view or finish it in your Git client "
    "before changing branches or committing selected files.";

struct GitWorkspace {
  std::string root;        // canonical top level of the work tree
  std::string git_dir;     // canonical Git directory
  std::string index_path;  // absolute, as git prints it
  bool operator==(const GitWorkspace&) const = default;
};

// The output whatever the exit status; the time-out and start sentences above.
Result<process::Output> spawn_workspace_git(
    const std::filesystem::path& dir, const Args& args,
    const std::optional<std::string>& index_file = std::nullopt);
// As above with `limit` in place of the 120 seconds. A run given up is
// asked to end before it is killed, and the lock files it left are removed.
Result<process::Output> spawn_workspace_git_within(const std::filesystem::path& dir,
                                                   const Args& args,
                                                   const std::optional<std::string>& index_file,
                                                   std::chrono::milliseconds limit);
// Standard output on exit 0; otherwise git's trimmed standard error (which
// may be empty).
Result<std::string> run_workspace_git(const std::filesystem::path& dir, const Args& args,
                                      const std::optional<std::string>& index_file = std::nullopt);
// The trimmed output, which must be UTF-8.
Result<std::string> require_utf8_git_name(const std::filesystem::path& dir, const Args& args);

Result<GitWorkspace> open_git_workspace(const std::string& dir);

enum class GitOperation { kNone, kMerge, kUnsupported };
// "none", "merge" or "unsupported".
std::string_view operation_name(GitOperation operation);
GitOperation detect_git_operation(const std::filesystem::path& git_dir);

Result<void> ensure_no_git_operation(const std::filesystem::path& dir);

}  // namespace quorvel::git
