// The command `search_chats` {query, projectPath?, includeArchived,
// workspaceId?}: takes a new search generation (stopping a running search),
// then searches the workspace's sessions ("personal" when none is named).
//
// Threads: the body runs on the pool and waits for the log cache.
#pragma once

#include <vector>

#include "platform/command/command.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::chat_search {

// Unset members of `env` mean the application's.
void add_chat_search_commands(std::vector<command::Command>& commands,
                              projects::WorkspaceEnv env = {});

}  // namespace quorvel::chat_search
