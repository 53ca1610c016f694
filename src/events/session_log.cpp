/*
 * Appends events as JSON lines to one file per session, numbers them and derives a summary from
 * each log. An append checks the id, finds or makes the session's slot, takes its lock, writes
 * through the slot's descriptor, folds the event into the cached summary and then runs the live
 * hook. Numbering starts from the summary's highest `seq` on first need and then lives in the
 * slot. Forgetting a log clears descriptor, numbering and summary together and raises the
 * generation that `append_to_generation` compares before it writes. The `_locked` methods expect
 * the caller to hold the session's lock.
 */
#include "events/session_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/atomic_file.h"
#include "base/ids.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "events/data_dir.h"
#include "events/log_file.h"
#include "events/session_log_reader.h"

namespace quorvel::events {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOpenFailed = "failed to open session file";
constexpr std::string_view kWriteFailed = "failed to write session file";

// The compact "type" members of the kinds the summary folds. Every writer
// produces exactly this form, so a substring search finds them.
constexpr std::array<std::string_view, 5> kFoldedTags = {
    "context_window_started", "user_message", "turn_started", "turn_completed", "host_notice"};
constexpr std::string_view kTypeMarker = "\"type\":\"";

// A cheap test that decides whether a line is worth a full parse. A marker in a nested object
// matches too, which costs a parse but gives no wrong summary. Quotes inside JSON strings are
// escaped, so quoted text cannot match.
bool has_fold_marker(std::string_view line) {
  for (std::size_t at = line.find(kTypeMarker); at != std::string_view::npos;
       at = line.find(kTypeMarker, at + 1)) {
    std::string_view rest = line.substr(at + kTypeMarker.size());
    for (std::string_view tag : kFoldedTags) {
      // The closing quote must follow the tag, so "user_message_x" does not pass for
      // "user_message". The size check comes first because it keeps `rest[tag.size()]` in range.
      if (rest.size() > tag.size() && rest.starts_with(tag) && rest[tag.size()] == '"') return true;
    }
  }
  return false;
}

// The head of a line: its `seq` and whether it belongs to a subagent. Every
// other member is skipped unread.
struct LineHead {
  std::uint64_t seq = 0;
  bool subagent = false;
};

// Refuses numbers of any class but kUnsigned and leaves `seq` untouched then.
bool read_seq(const json::Value& value, std::uint64_t& seq) {
  if (!value.is_number() || value.number_class() != json::NumberClass::kUnsigned) return false;
  seq = value.unsigned_value();
  return true;
}

// Reads the head in object form or as a two-element array: [7,null] gives seq 7 at top level, and
// a non-null second element marks a subagent. None when the line does not parse or has no usable
// `seq`.
std::optional<LineHead> read_line_head(json::Document& document, std::string_view line) {
  if (!document.parse(line)) return std::nullopt;
  json::Value root = document.root();
  LineHead head;
  if (root.is_array()) {
    if (root.size() != 2 || !read_seq(root.element(0), head.seq)) return std::nullopt;
    head.subagent = !root.element(1).is_null();
    return head;
  }
  if (!root.is_object()) return std::nullopt;
  bool seen_seq = false, seen_subagent = false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    std::string_view key = root.key(i);
    if (key == "seq") {
      // A repeated `seq` or `subagent` makes the whole head unreadable instead of letting one of
      // the two values win.
      if (seen_seq || !read_seq(root.member_value(i), head.seq)) return std::nullopt;
      seen_seq = true;
    } else if (key == "subagent") {
      if (seen_subagent) return std::nullopt;
      seen_subagent = true;
      head.subagent = !root.member_value(i).is_null();
    }
  }
  if (!seen_seq) return std::nullopt;
  return head;
}

// Folds one line; the summary then accounts for the file up to its end.
void scan_line(SessionSummary& summary, json::Document& document, const LogLine& line) {
  // Set before any early return, so that cut and unreadable lines count towards the length too.
  // `scan_session_log` compares this number with the file's size, and a gap would force a scan on
  // each call.
  summary.bytes = line.end;
  if (line.cut) return;
  if (has_fold_marker(line.bytes)) {
    if (auto event = parse_agent_event(line.bytes)) {
      fold_event_into_summary(summary, *event, line.offset);
      return;
    }
  }
  // Reached by lines without a marker and by marked lines that fail to parse. Their number still
  // counts, so it is not handed out again, and a top-level one ends the trailing notice just as a
  // folded event would.
  if (auto head = read_line_head(document, line.bytes)) {
    summary.newest_seq = std::max(summary.newest_seq.value_or(head->seq), head->seq);
    if (!head->subagent) summary.trailing_notice.reset();
  }
}

// Blocking: reads the whole file at `path` line by line into a summary. Any
// length is scanned, since appending needs the summary of every log.
Result<SessionSummary> scan_file(const fs::path& path) {
  SessionSummary summary;
  json::Document document;
  LogReadOptions options{.capped = false,
                         .open_failed = kCouldNotReadSessionFile,
                         .read_failed = kCouldNotReadSessionFile};
  QV_TRY(for_each_log_line(path, options,
                           [&](const LogLine& line) { scan_line(summary, document, line); }));
  return summary;
}

Result<std::uint64_t> file_length(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // A log that does not exist yet counts as length 0 and is no error.
    if (errno == ENOENT) return 0;
    return fail(Error::with_cause(std::string(kCouldNotReadSessionFile), Error::from_errno(errno)));
  }
  return static_cast<std::uint64_t>(info.st_size);
}

// An empty line is blank too, since all_of holds for an empty range.
bool is_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  });
}

}  // namespace

void fold_event_into_summary(SessionSummary& summary, const AgentEvent& event,
                             std::uint64_t offset) {
  // `value_or(event.seq)` makes the first event set the maximum, even when its number is 0. Later
  // events with lower numbers do not pull it back.
  summary.newest_seq = std::max(summary.newest_seq.value_or(event.seq), event.seq);
  const auto* notice = std::get_if<payload::HostNotice>(&event.payload);
  // Sits above the top-level check, so a subagent's notice sets the flag too. Nothing here clears
  // it again.
  if (notice && notice->text.starts_with(kCloudMcpNotePrefix)) summary.cloud_mcp_note = true;
  if (event.is_top_level() && std::holds_alternative<payload::UserMessage>(event.payload)) {
    summary.last_prompt_offset = std::max(summary.last_prompt_offset.value_or(offset), offset);
  }
  if (const auto* window = std::get_if<payload::ContextWindowStarted>(&event.payload)) {
    // Windows of subagents count as well. A window without a version counts as 1, so the result is
    // 0 only while no window has been seen or each one gave 0.
    summary.newest_context_version =
        std::max(summary.newest_context_version, window->context_version.value_or(1));
    summary.context_window_ids.insert(window->window_id);
  }
  // From here on subagent events have no effect: they neither open or close the turn nor end a
  // trailing notice.
  if (!event.is_top_level()) return;
  if (std::holds_alternative<payload::TurnStarted>(event.payload)) summary.turn_open = true;
  if (std::holds_alternative<payload::TurnCompleted>(event.payload)) summary.turn_open = false;
  if (notice) {
    summary.trailing_notice = notice->text;
  } else {
    summary.trailing_notice.reset();
  }
}

// Needs a descriptor that can be read, for the pread, and that appends, so the newline lands at
// the end wherever the file offset stands. Without the newline the next event would join the torn
// line and both would be unreadable.
Result<void> terminate_last_line(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail_errno(errno);
  if (info.st_size == 0) return ok();
  char last = 0;
  while (true) {
    ssize_t got = ::pread(fd, &last, 1, info.st_size - 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_errno(errno);
    // The size was above 0 a moment ago, so reading nothing means the file shrank in between.
    if (got == 0) return fail("early eof");
    break;
  }
  if (last == '\n') return ok();
  return write_all(fd, "\n");
}

std::vector<AgentEvent> parse_session_lines(std::string_view id, std::string_view bytes) {
  std::vector<AgentEvent> events;
  std::size_t number = 0;
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    // With no newline left `end` is npos and substr takes the rest, so a last line without a
    // newline is parsed as well.
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    // Counted before the blank check, so the warning gives the line's place in the file, starting
    // at 1.
    ++number;
    if (is_blank(line)) continue;
    auto event = parse_agent_event(line);
    if (!event) {
      log::warn(kStoreLogTarget, "session {}: retained unreadable event line {}: {}", id, number,
                event.error().text());
      continue;
    }
    events.push_back(std::move(*event));
  }
  return events;
}

SessionLogs::SessionLogs(std::function<Result<fs::path>()> sessions_dir)
    : resolve_sessions_dir_(std::move(sessions_dir)) {}

SessionLogs::SessionLogs(fs::path sessions_dir)
    : resolve_sessions_dir_([dir = std::move(sessions_dir)]() -> Result<fs::path> {
        // Runs at the first resolve, not in the constructor, so a failure to make the folder
        // reaches the caller as a Result.
        QV_TRY_VOID(create_private_dirs(dir));
        return dir;
      }) {}

// OpenLog holds its descriptor as a plain int, so those still open have to be closed here.
SessionLogs::~SessionLogs() {
  auto registry = registry_.lock();
  for (auto& [id, slot] : registry->slots) {
    auto held = slot->lock();
    if (held->fd >= 0) ::close(held->fd);
  }
}

Result<fs::path> SessionLogs::resolve_dir() {
  auto registry = registry_.lock();
  // On failure QV_TRY returns before the assignment, so the folder stays unset and the next call
  // tries again.
  if (!registry->sessions_dir) registry->sessions_dir = QV_TRY(resolve_sessions_dir_());
  return *registry->sessions_dir;
}

// Finds or makes the slot. The shared pointer is copied out so that the registry lock is released
// before the caller takes the session's lock. Callers check the id first, which keeps invalid ids
// out of the map.
std::shared_ptr<SessionLogs::Slot> SessionLogs::slot(std::string_view id) {
  auto registry = registry_.lock();
  auto& slots = registry->slots;
  auto found = slots.find(id);
  if (found == slots.end()) found = slots.emplace(std::string(id), std::make_shared<Slot>()).first;
  return found->second;
}

SessionLogs::Slot::Guard SessionLogs::lock_slot(Slot& slot, std::string_view id) {
  auto held = slot.lock();
  if (held.poisoned()) {
    // The generation is not raised, as the file itself was not replaced: holders of the current
    // generation may go on appending.
    close_locked(*held, id);
    held.repaired();
  }
  return held;
}

Poisonable<SessionLogs::Summaries>::Guard SessionLogs::lock_summaries() {
  auto summaries = summaries_.lock();
  if (summaries.poisoned()) {
    summaries->clear();
    summaries.repaired();
  }
  return summaries;
}

Result<fs::path> SessionLogs::session_log_path(std::string_view id) {
  // The check has to come before the id becomes part of a file name.
  QV_TRY_VOID(check_session_id(id));
  return QV_TRY(resolve_dir()) / fmt::format(fmt::runtime(kSessionLogFileTemplate), id);
}

// Writes `event.seq` as given; numbering is left to the numbered variants.
Result<void> SessionLogs::append_agent_event(std::string_view id, const AgentEvent& event) {
  std::string line;
  line.reserve(128);
  serialize_agent_event_into(line, event);
  return append_session_line(id, line, event);
}

Result<void> SessionLogs::append_session_line(std::string_view id, std::string_view line,
                                              const AgentEvent& event) {
  QV_TRY_VOID(check_session_id(id));
  auto session = slot(id);
  auto held = lock_slot(*session, id);
  return append_locked(*held, id, line, event);
}

Result<AgentEvent> SessionLogs::append_numbered_event(std::string_view id, AgentEvent event) {
  QV_TRY_VOID(append_numbered_in_place(id, event));
  return event;
}

Result<void> SessionLogs::append_numbered_in_place(std::string_view id, AgentEvent& event) {
  QV_TRY_VOID(check_session_id(id));
  auto session = slot(id);
  auto held = lock_slot(*session, id);
  const std::uint64_t given = event.seq;
  // Numbering has to precede serialising, since the line carries the number. This only looks at
  // the counter: with 12 next, the event gets 12, and `append_locked` moves the counter to 13
  // after the write succeeds.
  event.seq = QV_TRY(next_seq_locked(*held, id));
  std::string line;
  line.reserve(128);
  serialize_agent_event_into(line, event);
  if (auto appended = append_locked(*held, id, line, event); !appended) {
    event.seq = given;
    return appended;
  }
  return ok();
}

Result<std::optional<AgentEvent>> SessionLogs::append_to_generation(std::string_view id,
                                                                    std::uint64_t generation,
                                                                    AgentEvent event) {
  QV_TRY_VOID(check_session_id(id));
  auto session = slot(id);
  auto held = lock_slot(*session, id);
  // Compared under the session's lock, so no rewrite can slip in between this test and the write.
  // A caller that noted generation 0 gets none once the log has been forgotten and stands at 1.
  if (held->generation != generation) return std::optional<AgentEvent>();
  const bool opened_here = held->fd < 0;
  if (opened_here) {
    fs::path path = QV_TRY(session_log_path(id));
    // No O_CREAT here, unlike in `append_locked`: a deleted log must stay deleted, and ENOENT is
    // answered with none.
    UniqueFd file(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (file.get() < 0) {
      if (errno == ENOENT) return std::optional<AgentEvent>();
      return fail(Error::with_cause(std::string(kOpenFailed), Error::from_errno(errno)));
    }
    QV_TRY_VOID(terminate_last_line(file.get()));
    // Handed to the slot so that `append_locked` finds an open file and skips its own open, which
    // would create one.
    held->fd = file.release();
  }
  event.seq = QV_TRY(next_seq_locked(*held, id));
  std::string line;
  line.reserve(128);
  serialize_agent_event_into(line, event);
  auto appended = append_locked(*held, id, line, event);
  // A failed write has already closed the descriptor and set it to -1, hence the second test.
  // Closing comes before the error is passed on, so both outcomes release the file.
  if (opened_here && held->fd >= 0) {
    ::close(held->fd);
    held->fd = -1;
  }
  QV_TRY_VOID(std::move(appended));
  return std::optional<AgentEvent>(std::move(event));
}

Result<std::uint64_t> SessionLogs::allocate_event_seq(std::string_view id) {
  QV_TRY_VOID(check_session_id(id));
  auto session = slot(id);
  auto held = lock_slot(*session, id);
  std::uint64_t seq = QV_TRY(next_seq_locked(*held, id));
  // Moves the counter without writing a line. If 12 is reserved, the next numbered event gets 13
  // and the file shows a gap.
  held->next_seq = seq + 1;
  return seq;
}

Result<std::uint64_t> SessionLogs::next_event_seq(std::string_view id) {
  QV_TRY_VOID(check_session_id(id));
  auto session = slot(id);
  auto held = lock_slot(*session, id);
  return next_seq_locked(*held, id);
}

// Gives the next number without using it up. The first call takes it from the summary, so a
// highest `seq` of 41 gives 42; later calls answer from the slot.
Result<std::uint64_t> SessionLogs::next_seq_locked(OpenLog& state, std::string_view id) {
  if (!state.next_seq) {
    SessionSummary summary = QV_TRY(scan_session_log(id));
    state.next_seq = summary.newest_seq ? *summary.newest_seq + 1 : 0;
  }
  return *state.next_seq;
}

Result<void> SessionLogs::append_locked(OpenLog& state, std::string_view id, std::string_view line,
                                        const AgentEvent& event) {
  if (state.fd < 0) {
    fs::path path = QV_TRY(session_log_path(id));
    UniqueFd file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (file.get() < 0) {
      return fail(Error::with_cause(std::string(kOpenFailed), Error::from_errno(errno)));
    }
    QV_TRY_VOID(terminate_last_line(file.get()));
    state.fd = file.release();
  }
  // Line and newline go out in one buffer, so the newline is not left to a separate write.
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  // The length before the write is what a failed write is cut back to.
  struct stat before {};
  if (::fstat(state.fd, &before) != 0) {
    return fail(Error::with_cause(std::string(kWriteFailed), Error::from_errno(errno)));
  }
  if (auto written = write_all(state.fd, bytes); !written) {
    // A full disk may take part of the line: the log is cut back to its last
    // whole line (when that fails too, the torn line is ended on reopening).
    // The next append opens the file again.
    [[maybe_unused]] int cut = ::ftruncate(state.fd, before.st_size);
    ::close(state.fd);
    state.fd = -1;
    return fail(Error::with_cause(std::string(kWriteFailed), written.error()));
  }
  // The maximum keeps the counter from falling when a caller appends an event with an older
  // number. An unset counter stays unset, and the later scan finds this line in the file.
  if (state.next_seq) state.next_seq = std::max(*state.next_seq, event.seq + 1);
  note_live_session_event(id, event, bytes.size());
  // Copying the pointer releases the hook lock before the call, and keeps this hook alive if
  // another one is set meanwhile. The line is written and folded by then, so the hook sees a
  // current summary.
  const std::shared_ptr<const LiveEventHook> hook = *hook_.lock();
  if (hook && *hook) (*hook)(id, event, bytes.size());
  return ok();
}

Result<SessionSummary> SessionLogs::scan_session_log(std::string_view id) {
  fs::path path = QV_TRY(session_log_path(id));
  std::uint64_t length = QV_TRY(file_length(path));
  {
    auto summaries = lock_summaries();
    auto cached = summaries->find(id);
    if (cached != summaries->end() && cached->second.bytes == length) return cached->second;
  }
  // Scanned without the cache lock, so a long log does not hold up the summaries of other
  // sessions.
  auto scanned = QV_TRY(scan_file(path));
  lock_summaries()->insert_or_assign(std::string(id), scanned);
  return scanned;
}

void SessionLogs::note_live_session_event(std::string_view id, const AgentEvent& event,
                                          std::uint64_t bytes) {
  auto summaries = lock_summaries();
  auto cached = summaries->find(id);
  if (cached == summaries->end()) return;
  // The length so far is where the new line begins, so the fold has to come before the addition.
  // With 500 bytes cached and a line of 120, the event is folded at offset 500 and the length
  // becomes 620.
  fold_event_into_summary(cached->second, event, cached->second.bytes);
  cached->second.bytes += bytes;
}

void SessionLogs::set_live_event_hook(LiveEventHook hook) {
  auto shared = std::make_shared<const LiveEventHook>(std::move(hook));
  *hook_.lock() = std::move(shared);
}

Result<void> SessionLogs::rewrite_session_log(
    std::string_view id, const std::function<Result<void>(const fs::path&)>& rewrite) {
  fs::path path = QV_TRY(session_log_path(id));
  auto session = slot(id);
  auto held = lock_slot(*session, id);
  Result<void> result = ok();
  try {
    result = rewrite(path);
  } catch (...) {
    // The file may have been replaced: late writers must not land in it.
    forget_locked(*held, id);
    throw;
  }
  // Also done when `rewrite` returned an error, since the file may have changed before it failed.
  // The open descriptor could otherwise still point at the replaced file.
  forget_locked(*held, id);
  return result;
}

// The content is built before the session's lock is taken, so appends wait only for the write.
// Events keep their own numbers, and later numbering continues after the highest of them. An empty
// span leaves an empty file.
Result<void> SessionLogs::replace_session_events(std::string_view id,
                                                 std::span<const AgentEvent> events) {
  std::string content;
  for (const AgentEvent& event : events) {
    serialize_agent_event_into(content, event);
    content.push_back('\n');
  }
  return rewrite_session_log(
      id, [&](const fs::path& path) { return write_file_atomic(path, content); });
}

void SessionLogs::forget_session_log(std::string_view id) {
  if (!is_valid_session_id(id)) return;
  // Makes the slot if there is none, so that the generation rises even for a log not used so far
  // and a writer holding 0 is turned away.
  auto session = slot(id);
  auto held = lock_slot(*session, id);
  forget_locked(*held, id);
}

void SessionLogs::close_session_writer(std::string_view id) {
  if (!is_valid_session_id(id)) return;
  std::shared_ptr<Slot> session;
  {
    // Looks the slot up without making one, as an unknown session has nothing to close. The block
    // ends the registry lock before the session's lock is taken.
    auto registry = registry_.lock();
    auto found = registry->slots.find(id);
    if (found == registry->slots.end()) return;
    session = found->second;
  }
  auto held = lock_slot(*session, id);
  if (held->fd >= 0) ::close(held->fd);
  held->fd = -1;
}

void SessionLogs::close_locked(OpenLog& state, std::string_view id) {
  if (state.fd >= 0) ::close(state.fd);
  state.fd = -1;
  state.next_seq.reset();
  auto summaries = lock_summaries();
  // The summary has to go with the numbering: a rewritten file may have the same length as the old
  // one, and the length check would then accept the stale entry.
  if (auto cached = summaries->find(id); cached != summaries->end()) summaries->erase(cached);
}

void SessionLogs::forget_locked(OpenLog& state, std::string_view id) {
  close_locked(state, id);
  ++state.generation;
}

std::uint64_t SessionLogs::session_log_generation(std::string_view id) {
  // An invalid id gets the same 0 as a log that was not yet forgotten.
  if (!is_valid_session_id(id)) return 0;
  auto session = slot(id);
  auto held = lock_slot(*session, id);
  return held->generation;
}

SessionLogs& session_logs() {
  // Initialising a function-local static is thread-safe, so concurrent first calls share one
  // object and with it one set of locks.
  static SessionLogs logs([] { return sessions_dir(); });
  return logs;
}

Result<fs::path> pi_session_dir(std::string_view id) {
  QV_TRY_VOID(check_session_id(id));
  return QV_TRY(pi_sessions_dir()) / fmt::format(fmt::runtime(kSessionLogFileTemplate), id);
}

}  // namespace quorvel::events
