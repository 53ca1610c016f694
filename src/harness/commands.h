// The interface's commands of the agent harness.
//
// Threads: registration runs once while the command table is built; the
// commands run as tasks on the worker pool.
#pragma once

#include <vector>

#include "platform/command/command.h"

namespace quorvel::harness {

// Adds "agent_availability", "list_context_notes" and "read_context_note".
void add_harness_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::harness
