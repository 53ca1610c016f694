// What the project commands need of the workspace registry: claiming a
// project for a workspace under the registry's lock, and moving a project
// between workspaces. Built once by the dispatch.
#pragma once

#include "projects/project_commands.h"

namespace quorvel::app {

projects::ProjectCommandHooks project_command_hooks();

}  // namespace quorvel::app
