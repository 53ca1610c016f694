// The arguments of the shell's own plugin commands, read without throwing:
// a member that is missing or of another type counts as absent, so a page
// that sends a wrong type gets the command's own answer, never a fault.
//
// Threads: any; pure functions of their arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/webview.h"

namespace quorvel::shell {

std::optional<std::string> plugin_text(const Json& args, std::string_view key);
bool plugin_flag(const Json& args, std::string_view key, bool fallback);

}  // namespace quorvel::shell
