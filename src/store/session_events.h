// Reading a session's event log back: every readable event handed over one
// at a time with the bytes of its line (so that rewriters can keep a line
// verbatim), every readable event as a list, or only the last turn (from the
// last "user_message" of the session's own agent to the end). Every read goes
// through the guarded streaming reader of events/session_log_reader.h: only a
// regular file is read, and a log longer than `events::kSessionLogReadCap`
// is refused with its own sentence and left as it is.
//
// A missing log reads as no events. Lines that do not read are skipped, never
// failing the read, and the file is never changed.
//
// Threads: every function blocks on the file and the parse; call them from
// worker threads. No lock is taken: a read that races an append may see a
// torn last line, which is skipped like any unreadable line.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "events/agent_event.h"
#include "events/session_log.h"
#include "events/session_log_reader.h"

namespace quorvel::store {

// Gets each readable event (to keep or change as it likes) and its line.
using SessionEventVisitor =
    std::function<void(events::AgentEvent& event, const events::LogLine& line)>;

// The event a log line holds; none for a blank line, and none for an
// unreadable one, which is logged as `for_each_logged_event` says. May be
// called from any thread.
std::optional<events::AgentEvent> read_logged_event(const events::LogLine& line,
                                                    std::string_view session_id);

// Hands `each` every readable event of the log at `path`, in file order. An
// unreadable line is logged ("session {}: retained unreadable event line {}:
// {}") with its line number; blank lines are counted but not reported. False
// when there is no log.
Result<bool> for_each_logged_event(const std::filesystem::path& path, std::string_view session_id,
                                   const events::LogReadOptions& options,
                                   const SessionEventVisitor& each);

// As above over the session's log, whose failures are all "could not open
// session file" with their cause (a log past the cap has its own sentence).
// An invalid id fails with "Invalid task identity" before any file is touched.
Result<void> for_each_session_event(events::SessionLogs& logs, std::string_view session_id,
                                    const SessionEventVisitor& each);

// Every readable event, in file order.
Result<std::vector<events::AgentEvent>> read_session_events(events::SessionLogs& logs,
                                                            std::string_view session_id);
// The same over the application data directory's logs.
Result<std::vector<events::AgentEvent>> read_session_events(std::string_view session_id);

// The events from the last line holding a top-level "user_message" to the
// end, found through the log's cached summary so that only that turn is read;
// empty when there is no such line. Unreadable lines are dropped silently.
// Failures to open or read fail with "could not read session file"; a turn
// longer than the cap has its own sentence.
Result<std::vector<events::AgentEvent>> read_session_log_events(events::SessionLogs& logs,
                                                                std::string_view session_id);
Result<std::vector<events::AgentEvent>> read_session_log_events(std::string_view session_id);

}  // namespace quorvel::store
