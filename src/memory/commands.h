// The interface's command of workspace memory: "prefetch_memory" warms the
// hosted snapshot of a project's workspace before a session starts.
//
// Threads: the command runs on a worker and answers at once.
#pragma once

#include <vector>

#include "platform/command/command.h"

namespace quorvel::memory {

void add_memory_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::memory
