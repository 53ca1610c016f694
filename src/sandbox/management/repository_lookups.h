// The three questions an issue task or a coworker's task asks before it
// starts from the project's GitHub repository: its default branch on GitHub,
// that branch as `gh`'s JSON gives it, and whether origin is a GitHub
// repository at all. Each answers the value or one sentence for the user.
//
// Threads: any. `github_default_branch` blocks the calling thread on `gh`.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "projects/github/github_account.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kThisRepository = "this repository";

// `gh repo view --json nameWithOwner,defaultBranchRef` in the project; the
// failure of `gh` is returned unchanged.
Result<std::string> github_default_branch(
    const std::string& project_directory, const projects::WorkspaceEnv& env = {},
    const projects::GithubTools& tools = projects::default_github_tools());

// The trimmed "defaultBranchRef"."name" of `value`; anything else (a null
// reference, a blank name, other types) is refused naming `repository_label`.
Result<std::string> default_branch_from_json(const nlohmann::ordered_json& value,
                                             std::string_view repository_label);

// Succeeds when `origin_url` reads as a GitHub repository.
Result<void> require_github_origin(std::string_view origin_url);

}  // namespace quorvel::sandbox
