// Committing a task's fetched work for its pull request: one commit in the
// user's name with the work branch's tree and the task's start commit as its
// only parent, created as an object only (no reference, index or working
// tree changes), with every changed file listed and hashed so the caller can
// check them against what the run verified.
//
// Threads: blocking (libgit2); call on the worker pool. Each call opens its
// own repository handle.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::workflow {

inline constexpr std::string_view kTaskWorkNotFetched =
    "The task's work has not been fetched into this checkout";
inline constexpr std::string_view kChangedFileWithoutName = "A changed file has no name";
inline constexpr std::string_view kTaskWorkUnchanged =
    "The task's run completed with no change to the code, so there is nothing to open a pull "
    "request for.";
inline constexpr std::string_view kNoGitIdentity =
    "Set user.name and user.email in Git: the pull request's commit is made in your name";

enum class TaskFileKind { file, deleted, other };

struct ChangedTaskFile {
  std::string path;
  TaskFileKind kind = TaskFileKind::other;
  std::optional<std::string> hash;
  std::optional<std::string> crlf_hash;
  bool old_used_crlf = false;
};

struct TaskWorkCommit {
  std::string commit_id;
  std::vector<ChangedTaskFile> files;
};

// The hash of {"hash": SHA-256 of the content, "kind": "file"}.
std::string file_value_hash(std::string_view content);
// The same with every "\n" written as "\r\n".
std::string crlf_file_value_hash(std::string_view content);

Result<TaskWorkCommit> commit_task_work(const std::filesystem::path& checkout,
                                        std::string_view branch, std::string_view start_commit,
                                        std::string_view message);

}  // namespace quorvel::workflow
