/*
 * Turns stored log lines into events, in layers. `read_logged_event` judges one line,
 * `for_each_logged_event` runs it over a streamed file, and the session-level readers resolve an
 * id to a path and build on that. The last-turn reader goes its own way: it takes a start offset
 * from the log's summary and parses from there without warnings.
 */
#include "store/session_events.h"

#include "base/log.h"
#include "events/log_file.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using events::AgentEvent;
using events::LogLine;

// An empty line counts as blank too, since the search then finds nothing.
bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

}  // namespace

std::optional<AgentEvent> read_logged_event(const LogLine& line, std::string_view session_id) {
  // The cut test comes first, so an overlong line is reported even if the bytes it carries are all
  // blank.
  if (!line.cut && is_blank(line.bytes)) return std::nullopt;
  auto event = line.cut ? Result<AgentEvent>(fail("the line is longer than a log may hold"))
                        : events::parse_agent_event(line.bytes);
  if (!event) {
    log::warn(events::kStoreLogTarget, "session {}: retained unreadable event line {}: {}",
              session_id, line.number, event.error().text());
    return std::nullopt;
  }
  return std::move(*event);
}

Result<bool> for_each_logged_event(const fs::path& path, std::string_view session_id,
                                   const events::LogReadOptions& options,
                                   const SessionEventVisitor& each) {
  return events::for_each_log_line(path, options, [&](const LogLine& line) {
    // The event lives only for this call, so a visitor that wants to keep it must move or copy it
    // out.
    if (auto event = read_logged_event(line, session_id)) each(*event, line);
  });
}

Result<void> for_each_session_event(events::SessionLogs& logs, std::string_view session_id,
                                    const SessionEventVisitor& each) {
  fs::path path = QV_TRY(logs.session_log_path(session_id));
  events::LogReadOptions options{.open_failed = events::kCouldNotOpenSessionFile,
                                 .read_failed = events::kCouldNotOpenSessionFile};
  // The bool is dropped here, which is how a missing log becomes plain success with no visits.
  QV_TRY(for_each_logged_event(path, session_id, options, each));
  return ok();
}

Result<std::vector<AgentEvent>> read_session_events(events::SessionLogs& logs,
                                                    std::string_view session_id) {
  std::vector<AgentEvent> events;
  QV_TRY_VOID(for_each_session_event(logs, session_id, [&](AgentEvent& event, const LogLine&) {
    events.push_back(std::move(event));
  }));
  return events;
}

Result<std::vector<AgentEvent>> read_session_events(std::string_view session_id) {
  return read_session_events(events::session_logs(), session_id);
}

Result<std::vector<AgentEvent>> read_session_log_events(events::SessionLogs& logs,
                                                        std::string_view session_id) {
  events::SessionSummary summary = QV_TRY(logs.scan_session_log(session_id));
  std::vector<AgentEvent> turn;
  // This tests for presence, not for zero: a prompt on the log's first line has offset 0 and is
  // still read.
  if (!summary.last_prompt_offset) return turn;
  fs::path path = QV_TRY(logs.session_log_path(session_id));
  events::LogReadOptions options{.from = *summary.last_prompt_offset,
                                 .open_failed = events::kCouldNotReadSessionFile,
                                 .read_failed = events::kCouldNotReadSessionFile};
  QV_TRY(events::for_each_log_line(path, options, [&](const LogLine& line) {
    // `read_logged_event` is bypassed because it would log a warning for each line dropped here.
    if (line.cut) return;
    if (auto event = events::parse_agent_event(line.bytes)) turn.push_back(std::move(*event));
  }));
  return turn;
}

Result<std::vector<AgentEvent>> read_session_log_events(std::string_view session_id) {
  return read_session_log_events(events::session_logs(), session_id);
}

}  // namespace quorvel::store
