// `list_open_apps` and `open_in_app`: the editors, terminals and file
// manager a path can be opened in, and the opening.
//
// Threads: the commands run as tasks; `add_open_app_commands` at start-up.
#pragma once

#include <vector>

#include "platform/command/command.h"

namespace quorvel::app {

void add_open_app_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::app
