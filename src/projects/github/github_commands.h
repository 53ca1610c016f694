// The commands that bind a workspace to one of the accounts `gh` is signed
// in to, and undo it: the token is taken from `gh`, proved against GitHub
// with `gh api user` under a private configuration directory, and stored in
// the workspace's credentials as "github@{host}"; the identity GitHub gave
// goes into the workspace record. The token never reaches a reply or a log.
//
// Threads: any; the commands run as tasks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "projects/github/github_account.h"
#include "projects/github/project_activity.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::projects {

inline constexpr std::string_view kChooseGithubAccount =
    "Choose one of the accounts GitHub CLI is signed in to.";

// Under the registry lock: sets or clears the workspace's GitHub identity and
// token, refusing when `expected_revision` is given and the workspace moved
// on. Connecting to another host drops the former host's token, and a failed
// save puts the credentials back as they were.
Result<void> save_workspace_github(const WorkspaceEnv& env, std::string_view workspace_id,
                                   std::optional<std::uint64_t> expected_revision,
                                   const std::optional<GithubIdentity>& identity,
                                   const std::optional<std::string>& token);

Result<WorkspaceRegistry> connect_workspace_github(const WorkspaceEnv& env,
                                                   const GithubTools& tools,
                                                   std::string_view workspace_id,
                                                   std::string_view host, std::string_view login);

// github_cli_accounts, connect_workspace_github, disconnect_workspace_github.
// Unset members of `env` mean the default ones; unset tools the defaults at
// the time of the call.
void add_github_commands(std::vector<command::Command>& commands, WorkspaceEnv env = {},
                         std::optional<GithubTools> tools = std::nullopt);

// project_pull_requests. Unset members of `env` mean the default ones; unset
// tools the defaults at the time of the call.
void add_pull_request_commands(std::vector<command::Command>& commands, WorkspaceEnv env = {},
                               std::optional<GithubTools> tools = std::nullopt);

}  // namespace quorvel::projects
