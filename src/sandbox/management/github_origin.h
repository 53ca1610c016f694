// What the issue tasks and coworkers ask of GitHub before they start: an
// origin remote URL read as a GitHub repository, and `gh` run for a project
// with its JSON answer parsed.
//
// Threads: any. `run_gh_json` blocks the calling thread on `gh`.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "projects/github/github_account.h"
#include "projects/github/origin_remote.h"
#include "projects/github/project_activity.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::sandbox {

// Host, owner and name, each in ASCII lower case.
using GitHubRepo = projects::GithubRepoIdentity;

// An origin remote URL read as a GitHub repository.
using projects::parse_origin_remote;

// `gh` with `arguments` in the project, under its workspace's account
// (`run_gh_in_project`), its trimmed output parsed as one JSON value. The
// run's error is returned unchanged. Unset members of `env` are the
// application's own.
Result<nlohmann::ordered_json> run_gh_json(
    const std::string& directory, const std::vector<std::string>& arguments,
    const projects::WorkspaceEnv& env = {},
    const projects::GithubTools& tools = projects::default_github_tools());

}  // namespace quorvel::sandbox
