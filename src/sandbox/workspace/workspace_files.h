// What of a project goes into a sandbox, as a `FileTree` within the
// transfer limits: the project the way git sees it (tracked files and
// untracked ones the ignore rules keep, in the project's repository and in
// every repository nested inside it), or the files of one commit. Symbolic
// links, files named like credentials and unsafe paths never go in; a file
// is refused from its size before it is read, so an oversized one is never
// loaded and the whole tree stays within 64 MiB of data.
//
// Threads: both block (worker threads) and take no lock; the caller holds
// the sandbox's operations lock.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "sandbox/store/file_tree.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kSandboxNeedsGitProject = "Sandbox requires a Git project";
inline constexpr std::string_view kWorkspaceNameNotUtf8 = "workspace filename is not UTF-8";
inline constexpr std::string_view kRepositoryPathNotUtf8 = "repository path is not UTF-8";

// "Nested repository {} is not checked out. Initialize it before starting Sandbox."
std::string nested_not_checked_out_text(std::string_view path);

// The files of the project at `root` (canonical) and of the repositories
// nested in it, keyed by their path below `root`; checked with
// `validate_transfer_files` before it is returned.
Result<FileTree> collect_workspace_files(const std::filesystem::path& root);

// The regular and executable files of `commit` (hexadecimal) in the
// repository at exactly `repository`; links and submodules are left out.
Result<FileTree> collect_commit_files(const std::filesystem::path& repository,
                                      std::string_view commit);

}  // namespace quorvel::sandbox
