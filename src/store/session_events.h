// Reading a session's event log back into memory: every readable event, or
// only the last turn (from the last "user_message" of the session's own agent
// to the end), and, for the rewriters of a log, every readable event with the
// exact bytes of its line, so that lines can be kept verbatim (an event of a
// kind this version does not know survives a rewrite whole).
//
// A missing log reads as no events. Lines that do not read are skipped, never
// failing the read, and the file is never changed.
//
// Threads: every function blocks on the file and the parse; call them from
// worker threads. No lock is taken: a read that races an append may see a
// torn last line, which is skipped like any unreadable line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "events/agent_event.h"
#include "events/session_log.h"

namespace quorvel::store {

// One readable line of a log: its event and its bytes (no line feed).
struct SessionLogLine {
  events::AgentEvent event;
  std::string line;
};

// Every readable event, in file order. Unreadable lines are logged with their
// line number (blank lines are counted but not reported). An invalid id fails
// with "Invalid task identity" before any file is touched; a log that exists
// but cannot be read fails with "could not open session file".
Result<std::vector<events::AgentEvent>> read_session_events(events::SessionLogs& logs,
                                                            std::string_view session_id);
// The same over the application data directory's logs.
Result<std::vector<events::AgentEvent>> read_session_events(std::string_view session_id);

// As `read_session_events`, each event with its line's bytes.
Result<std::vector<SessionLogLine>> read_session_log_lines(events::SessionLogs& logs,
                                                           std::string_view session_id);

// The events from the last line holding a top-level "user_message" to the
// end, found through the log's cached summary so that only that turn is read;
// empty when there is no such line. Unreadable lines are dropped silently.
// Failures to open, seek or read fail with "could not read session file".
Result<std::vector<events::AgentEvent>> read_session_log_events(events::SessionLogs& logs,
                                                                std::string_view session_id);
Result<std::vector<events::AgentEvent>> read_session_log_events(std::string_view session_id);

}  // namespace quorvel::store
