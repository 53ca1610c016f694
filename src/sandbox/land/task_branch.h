// Bringing a cloud task's branch home. The task's branch was fetched into
// the project as "refs/quorvel/fetched/{branch}"; its root is the start
// commit, so every commit of it is replayed, oldest first, onto the local
// start that was written when the task started, and the result becomes the
// local branch of the same name. Files that stay on this machine are never
// touched, nothing the task wrote under ".quorvel/attachments" comes home,
// and what could not come home is reported.
//
// Only "refs/heads/{branch}" is ever moved, and last; a failure leaves the
// project's branches as they were (objects already written stay
// unreferenced).
//
// Threads: every function blocks on the git library; call it from a worker,
// holding the application's repository change lock for the operations that
// move a branch.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sandbox/land/libgit2.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kFetchedReferencePrefix = "refs/quorvel/fetched/";
inline constexpr std::string_view kAttachmentsFolder = ".quorvel/attachments";
inline constexpr std::string_view kCarriedHomeReflogMessage =
    "quorvel: the task's branch, carried home";
inline constexpr std::string_view kBranchNoLongerGrows =
    "The task's branch no longer grows from the project it started from, so quorvel will not "
    "bring it into this checkout.";
// At most this many commits above the root are replayed.
inline constexpr std::size_t kMaxReplayedCommits = 10'000;

// "{branch} is checked out in this project, ..." refusal.
std::string checked_out_refusal(std::string_view branch);

// Whether `path` is the attachments folder or lies below it.
bool in_attachments_folder(std::string_view path);

struct TaskBranchLanding {
  // Paths of the task's branch that were not brought home, in byte order;
  // the attachments folder once, at the place of its first changed entry.
  std::vector<std::string> held_back;
  // The local start replayed onto; absent when the branch came home as it was.
  std::optional<std::string> local_start;

  bool operator==(const TaskBranchLanding&) const = default;
};

struct LocalStart {
  std::vector<git_oid> chain;  // the commits above the root, newest first
  Commit root;
  Commit local_start;
};

// Follows first parents from `tip` to its root and finds the root's local
// start; nothing when there is none or the chain is longer than
// `kMaxReplayedCommits`.
Result<std::optional<LocalStart>> find_local_start(git_repository* repository,
                                                   const git_commit* tip);

// Replays the fetched branch and moves "refs/heads/{branch}" to the result.
// Nothing when the fetched reference is missing. A branch that does not come
// from this project's start commit comes home unchanged when it shares any
// history with HEAD, else fails with `kBranchNoLongerGrows`.
Result<std::optional<TaskBranchLanding>> land_fetched_task_branch(
    const std::filesystem::path& project, std::string_view branch);

// What landing would hold back, changing nothing.
Result<std::optional<TaskBranchLanding>> preview_held_back_paths(
    const std::filesystem::path& project, std::string_view branch);

// Points "refs/heads/{branch}" at `id`: nothing to do when it already names
// it; refused with `checked_out_refusal` while the branch is checked out in
// the repository or any of its working trees.
Result<void> carry_task_branch_home(git_repository* repository, std::string_view branch,
                                    const git_oid& id);

}  // namespace quorvel::sandbox
