// The terminal commands of the interface: opening a terminal (a task), typing
// into it (a task with a raw body, its terminal in "x-terminal-id"), and the
// six answered at once: acknowledging output, resizing, closing one or all,
// naming the running program and naming the user's shell. Each works on the
// managed `TerminalState`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/command/command.h"

namespace quorvel::terminal {

inline constexpr std::string_view kTerminalIdHeader = "x-terminal-id";
inline constexpr std::string_view kMissingTerminalIdError =
    "terminal_write: missing x-terminal-id header";
inline constexpr std::string_view kExpectedRawBodyError = "terminal_write: expected raw body";
inline constexpr std::string_view kUnreadableProcessName = "a command";

// The terminal id of an "x-terminal-id" value: decimal, one "+" allowed, no
// other character (tab and visible ASCII only pass the first check).
std::optional<std::uint32_t> parse_terminal_id_header(std::string_view value);

void add_terminal_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::terminal
