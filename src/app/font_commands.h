// The installed fonts for the interface's font pickers: the family names,
// one family's faces and the bytes of a listed font file (base64 in a JSON
// string, the bridge carrying JSON text only).
//
// Threads: the commands run as tasks; `add_font_commands` at start-up.
#pragma once

#include <vector>

#include "platform/command/command.h"

namespace quorvel::app {

void add_font_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::app
