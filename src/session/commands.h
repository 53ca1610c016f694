// The session commands of the interface: `send_msg`, `prepare_session`, `interrupt_session`,
// `flush_queued_now` and `cancel_queued`, which take the managed
// `SessionManager`, and the two reads of the session index,
// `list_session_index_items` and `get_session_by_id`.
//
// Threads: every command runs as a task on the application's workers.
#pragma once

#include <vector>

#include "platform/command/command.h"

namespace quorvel::session {

inline constexpr std::string_view kInvalidHarness = "invalid harness";
inline constexpr std::string_view kNoLongerRunning = "that pi session is no longer running";

void add_session_commands(std::vector<command::Command>& commands);
// `answer_questions` and `respond_permission` (dialog_commands.cpp).
void add_dialog_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::session
