// The interface's commands for a folder's git status and initialisation,
// its commit logs and its working status.
//
// Threads: registration runs once while the command table is built; the
// commands run as tasks on the worker pool.
#pragma once

#include <vector>

#include "platform/command/command.h"

namespace quorvel::git {

// Adds "git_project_status", "initialize_git_project", "log_commits",
// "log_branch_commits", "compare_branch", "work_status" and "checkout_heads".
void add_git_status_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::git
