// What the project commands need of the workspace registry: claiming a
// project for a workspace under the registry's lock, and moving a project
// between workspaces. Built once by the dispatch. Also the GitHub account
// sources: the `gh` the application found, and the workspace credentials
// that remote git verbs carry.
#pragma once

#include "projects/github/github_account.h"
#include "projects/project_commands.h"

namespace quorvel::app {

projects::ProjectCommandHooks project_command_hooks();

// The `gh` of the executable search for the GitHub features.
projects::GithubTools github_tools();
// Gives the git runner its source of remote credentials; once at start.
void install_remote_git_credentials();

}  // namespace quorvel::app
