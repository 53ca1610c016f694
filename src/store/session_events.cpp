#include "store/session_events.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "base/log.h"
#include "events/log_file.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using events::AgentEvent;

constexpr std::size_t kReadChunkBytes = 1 << 16;

// Reads from the descriptor's position to the end.
Result<std::string> read_rest(int fd) {
  std::string bytes;
  std::string chunk(kReadChunkBytes, '\0');
  while (true) {
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (got == 0) return bytes;
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

// The whole log, or none when it does not exist.
Result<std::optional<std::string>> read_whole_log(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(Error::with_cause(std::string(events::kCouldNotOpenSessionFile), Error::from_errno(errno)));
  }
  auto bytes = read_rest(file.get());
  if (!bytes) return fail(Error::with_cause(std::string(events::kCouldNotOpenSessionFile), bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

bool is_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  });
}

// Calls `each(line, number)` for every line, numbered from 1; the bytes
// after the last line feed form a last line of their own.
template <typename Each>
void for_each_line(std::string_view bytes, Each&& each) {
  std::size_t number = 0;
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    each(line, ++number);
  }
}

// The bytes of the log from `offset` on, or none when the log is missing.
Result<std::optional<std::string>> read_log_from(const fs::path& path, std::uint64_t offset) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail_errno(errno);
  }
  if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail_errno(errno);
  return std::optional<std::string>(QV_TRY(read_rest(file.get())));
}

}  // namespace

Result<std::vector<SessionLogLine>> read_session_log_lines(events::SessionLogs& logs,
                                                           std::string_view session_id) {
  fs::path path = QV_TRY(logs.session_log_path(session_id));
  std::optional<std::string> bytes = QV_TRY(read_whole_log(path));
  std::vector<SessionLogLine> lines;
  if (!bytes) return lines;
  for_each_line(*bytes, [&](std::string_view line, std::size_t number) {
    if (is_blank(line)) return;
    auto event = events::parse_agent_event(line);
    if (!event) {
      log::warn(events::kStoreLogTarget, "session {}: retained unreadable event line {}: {}",
                session_id, number, event.error().text());
      return;
    }
    lines.push_back({std::move(*event), std::string(line)});
  });
  return lines;
}

Result<std::vector<AgentEvent>> read_session_events(events::SessionLogs& logs,
                                                    std::string_view session_id) {
  fs::path path = QV_TRY(logs.session_log_path(session_id));
  std::optional<std::string> bytes = QV_TRY(read_whole_log(path));
  if (!bytes) return std::vector<AgentEvent>();
  return events::parse_session_lines(session_id, *bytes);
}

Result<std::vector<AgentEvent>> read_session_events(std::string_view session_id) {
  return read_session_events(events::session_logs(), session_id);
}

Result<std::vector<AgentEvent>> read_session_log_events(events::SessionLogs& logs,
                                                        std::string_view session_id) {
  events::SessionSummary summary = QV_TRY(logs.scan_session_log(session_id));
  std::vector<AgentEvent> turn;
  if (!summary.last_prompt_offset) return turn;
  fs::path path = QV_TRY(logs.session_log_path(session_id));
  auto bytes = read_log_from(path, *summary.last_prompt_offset);
  if (!bytes) return fail(Error::with_cause(std::string(events::kCouldNotReadSessionFile), bytes.error()));
  if (!*bytes) return turn;
  for_each_line(**bytes, [&](std::string_view line, std::size_t) {
    if (auto event = events::parse_agent_event(line)) turn.push_back(std::move(*event));
  });
  return turn;
}

Result<std::vector<AgentEvent>> read_session_log_events(std::string_view session_id) {
  return read_session_log_events(events::session_logs(), session_id);
}

}  // namespace quorvel::store
