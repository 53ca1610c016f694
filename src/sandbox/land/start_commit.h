// The start commit of a cloud task: the project as the task finds it
// (uncommitted and untracked files included, ignored files and every file
// named like a credential left out) as one commit without history, and
// beside it the local start, which never leaves this machine: the project's
// current commit as parent, the start commit's files, and the project's own
// credential-named files put back. Landing replays a task's work onto the
// local start, so the branch that comes home grows from the project's
// history.
//
// References: "refs/quorvel/start/{sandbox id}" names the start commit,
// "refs/quorvel/local-start/{start commit id}" the local start; both are
// overwritten, the start reference first.
//
// Threads: every function blocks on the file system and the git library;
// call it from a worker. Different repositories may be used at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sandbox/land/libgit2.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kStartReferencePrefix = "refs/quorvel/start/";
inline constexpr std::string_view kLocalStartReferencePrefix = "refs/quorvel/local-start/";
inline constexpr std::string_view kStartReflogMessage = "quorvel cloud start";
inline constexpr std::string_view kLocalStartReflogMessage = "quorvel local start";
inline constexpr std::string_view kSandboxIdentityName = "quorvel Sandbox";
inline constexpr std::string_view kSandboxIdentityEmail = "sandbox@quorvel.local";
inline constexpr std::string_view kNotAGitProject =
    "The cloud sandbox needs a Git project. Initialize one, then start the task again.";
inline constexpr std::string_view kNulInText =
    "data contained a nul byte that could not be represented as a string";

struct StartCommits {
  std::string start;        // hexadecimal id of the commit pushed to the task
  std::string local_start;  // hexadecimal id of the commit kept here

  bool operator==(const StartCommits&) const = default;
};

// "refs/quorvel/local-start/" and the start commit's id.
std::string local_start_reference(std::string_view start_id);

// Makes both commits for `project` (opened exactly there). `kept_start` is
// the start commit of an earlier launch of the same sandbox: the task then
// starts from it again (its credential-named files dropped, should the rule
// have grown) and keeps that launch's local start. Nothing, with the warning
// "sandbox start: {} is not a git repository", when `project` is no
// repository (the caller tells the user `kNotAGitProject`).
Result<std::optional<StartCommits>> make_start_commit(const std::filesystem::path& project,
                                                      std::string_view sandbox_id,
                                                      const std::optional<std::string>& kept_start);

// The identity of every commit the sandbox makes: the repository's
// configured user (its own, the user's and the system's configuration), or
// "quorvel Sandbox" with `kSandboxIdentityEmail`; the time is now.
Result<Signature> commit_signature(git_repository* repository);

// Writes the start commit for `tree` (dated like `parent` when there is one,
// so an unchanged project gives the same commit again), its local start and
// both references.
Result<StartCommits> write_start_commits(git_repository* repository, std::string_view sandbox_id,
                                         const git_oid& tree, const git_commit* parent);

}  // namespace quorvel::sandbox
