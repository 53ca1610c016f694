// Git in a sandbox's private copy or a project being copied: `git` run with
// the isolation of `isolated_git_command`, and the commit a repository's
// HEAD names, read in process.
//
// Threads: both may be called from any thread and block (worker threads).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kWorkspaceGitProgram = "/usr/bin/git";
// What one command may print: a listing of the largest tree the transfer
// takes fits many times over, and a runaway one cannot fill memory.
inline constexpr std::size_t kWorkspaceGitOutputLimit = 32U * 1024 * 1024;
inline constexpr std::size_t kWorkspaceGitErrorLimit = 64U * 1024;

// Runs "/usr/bin/git" with `args` in `dir` (isolated, empty standard input)
// and answers its standard output. Fails with the system's error when it
// cannot start, "workspace Git failed: {standard error}" when it exits with
// failure, and "workspace Git output exceeds {} bytes" when it prints more
// than `kWorkspaceGitOutputLimit`.
Result<std::string> run_workspace_git(const std::filesystem::path& dir,
                                      const std::vector<std::string>& args);

// The 40-digit lower-case id of the commit HEAD names in the repository at
// exactly `repository`; nothing when it cannot be opened, HEAD is unborn, or
// it names no direct target.
std::optional<std::string> head_commit_id(const std::filesystem::path& repository);

}  // namespace quorvel::sandbox
