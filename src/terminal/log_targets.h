// The terminal's log targets, each named once. The texts are what the log
// file shows in its target column; searches and tests read them, so they
// stay as they are.
#pragma once

#include <string_view>

namespace quorvel::terminal {

inline constexpr std::string_view kTerminalLogTarget = "qib_lib::terminal";
inline constexpr std::string_view kTerminalSessionLogTarget = "qib_lib::terminal::session";
inline constexpr std::string_view kShellInitLogTarget = "qib_lib::terminal::shell_init";

}  // namespace quorvel::terminal
