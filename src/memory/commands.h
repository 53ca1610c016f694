// The interface's commands of workspace memory: "prefetch_memory" warms the
// hosted snapshot of a project's workspace before a session starts;
// "memory_overview", "memory_read" and "memory_write" are the settings' view
// of what a workspace remembers and its edits.
//
// Threads: the commands run on a worker; all but the prefetch wait for the
// team service.
#pragma once

#include <vector>

#include "platform/command/command.h"

namespace quorvel::memory {

void add_memory_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::memory
