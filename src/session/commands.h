// The session commands of the interface that the session manager answers:
// `send_msg`, `interrupt_session`, `flush_queued_now` and `cancel_queued`.
// Each takes the managed `SessionManager`.
//
// Threads: every command runs as a task on the application's workers.
#pragma once

#include <vector>

#include "platform/command/command.h"

namespace quorvel::session {

inline constexpr std::string_view kInvalidHarness = "invalid harness";

void add_session_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::session
