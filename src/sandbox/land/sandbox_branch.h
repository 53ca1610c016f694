// The sandbox branch: a sandbox's recorded work written into the project as
// commits on the local branch "sandbox/" + twelve letters and digits of the
// sandbox id. First, when they differ from the base commit, the host's files
// as the sandbox found them (the baseline commit); then the changed paths
// with the sandbox's current files (the changes commit). The branch moves
// last, so a failure leaves it where it was.
//
// Paths come from the sandbox: each must pass `check_workspace_path`, and
// paths named like a credential are neither written nor removed, so the
// project's own credential files stay as its commits hold them.
//
// Threads: blocks on the git library; call it from a worker, holding the
// application's repository change lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sandbox/store/cloud_services.h"  // sandbox_branch_name
#include "sandbox/store/file_tree.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kSandboxBranchPrefix = "sandbox/";
inline constexpr std::string_view kSandboxBranchReflogMessage = "quorvel sandbox landing";

// "sandbox/" and the first twelve ASCII letters and digits of `sandbox_id`
// (every other character skipped; fewer when the id has fewer).

// "Sandbox changes: {label}" and one "- {path}" line per path.
std::string sandbox_changes_message(std::string_view label, const std::vector<std::string>& paths);

// Writes the branch and answers its name. The base is the branch's own tip,
// else `baseline_commit` (when it parses as an id), else HEAD. Nothing, with
// the warning "sandbox branch: {} is not a git repository", when `project`
// is no repository, and nothing when there is no commit to build on.
Result<std::optional<std::string>> write_sandbox_branch(
    const std::filesystem::path& project, std::string_view sandbox_id, std::string_view label,
    const std::vector<std::string>& changed, const std::optional<std::string>& baseline_commit,
    const FileTree& baseline, const FileTree& current);

}  // namespace quorvel::sandbox
