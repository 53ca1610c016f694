#include "store/session_detail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "store/session_index.h"

namespace quorvel::store {
namespace {

constexpr std::size_t kReadBuffer = 8192;

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

// Builds the "events" array from the log's lines.
class EventAppender {
 public:
  EventAppender(std::string& out, std::string_view session_id, const KeepEventForView& keep)
      : out_(out), session_id_(session_id), keep_(keep) {}

  void line(std::string_view bytes) {
    ++number_;
    if (is_blank(bytes)) return;
    Result<events::AgentEvent> event = events::parse_agent_event(bytes);
    if (!event) {
      log::warn(kStoreLogTarget, "session {}: retained unreadable event line {}: {}", session_id_,
                number_, event.error().text());
      return;
    }
    if (!keep_(*event)) return;
    if (appended_) out_.push_back(',');
    appended_ = true;
    events::serialize_agent_event_into(out_, *event);
  }

 private:
  std::string& out_;
  std::string_view session_id_;
  const KeepEventForView& keep_;
  std::size_t number_ = 0;
  bool appended_ = false;
};

// Streams the file through one fixed buffer, handing each line (without its
// line feed) to `appender`; a last line without one is handed over too.
Result<void> stream_lines(int fd, EventAppender& appender) {
  char buffer[kReadBuffer];
  std::string partial;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::with_cause(std::string(kCouldNotReadSessionFile), Error::from_errno(errno)));
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    for (std::size_t newline; (newline = chunk.find('\n')) != std::string_view::npos;) {
      if (partial.empty()) {
        appender.line(chunk.substr(0, newline));
      } else {
        partial.append(chunk.substr(0, newline));
        appender.line(partial);
        partial.clear();
      }
      chunk.remove_prefix(newline + 1);
    }
    partial.append(chunk);
  }
  if (!partial.empty()) appender.line(partial);
  return ok();
}

}  // namespace

Result<std::string> session_detail_json(SessionIndexItem row, std::string_view session_id,
                                        const std::filesystem::path& log_path,
                                        const KeepEventForView& keep_event_for_view) {
  const std::string row_text = serialize_session_index_item(row);
  if (row_text.size() < 2 || row_text.back() != '}') return fail(std::string(kNotAnObject));

  int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    return fail(Error::with_cause(std::string(kCouldNotOpenSessionFile), Error::from_errno(errno)));
  }
  std::string out;
  std::size_t log_bytes = 0;
  struct stat info {};
  if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_size > 0) {
    log_bytes = static_cast<std::size_t>(info.st_size);
  }
  out.reserve(row_text.size() + log_bytes + 16);
  out.append(row_text, 0, row_text.size() - 1);
  if (row_text != "{}") out.push_back(',');
  out.append("\"events\":[");
  if (fd >= 0) {
    EventAppender appender(out, session_id, keep_event_for_view);
    Result<void> streamed = stream_lines(fd, appender);
    ::close(fd);
    QV_TRY_VOID(streamed);
  }
  out.append("]}");
  return out;
}

}  // namespace quorvel::store
