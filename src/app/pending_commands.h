// The commands whose owning area is not built yet.
//
// Each one already has its name, its kind and its argument readers, so the
// page's calls are read and refused exactly as they will be; its body answers
// "{name} is not available yet.". An area that is built moves its group into
// its own commands.cpp with the real bodies. Called once, by the dispatch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/command/command.h"

namespace quorvel::app {

void add_pending_commands(std::vector<command::Command>& commands);

// "{name} is not available yet."
std::string not_available_text(std::string_view command);

}  // namespace quorvel::app
