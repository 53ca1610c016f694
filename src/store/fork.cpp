/*
 * Builds a second session from a stored one. `fork_session_data` reads the source log into memory,
 * rebasing each event as it arrives, checks that nothing exists under the new id, then copies the
 * native conversation and the attachments, writes the new log and copies two context folders. The
 * checks must come before the copies, because `copy_app_data_tree` replaces files it finds. Events
 * of unknown kinds travel with their source line, from which a small JSON scanner cuts the payload
 * text to put into the new line. A failing step ends the call with its error.
 */
#include "store/fork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/ids.h"
#include "base/json_codec.h"
#include "base/text.h"
#include "events/log_file.h"
#include "store/log_file_writer.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using events::AgentEvent;

constexpr std::string_view kAttachmentsFolder = "attachments";
constexpr std::string_view kContextFolder = "context";
// Other entries of the source's context folder are not copied, although the check for a free id
// looks at the whole folder.
constexpr std::array<std::string_view, 2> kCopiedContextFolders = {"notes", "agents"};

Error os_error(const std::error_code& error) { return Error::from_errno(error.value()); }

// `error_number` is passed by value, so a caller's `errno` is read before the work in here could
// change it.
Error with_os_cause(std::string_view message, int error_number) {
  return Error::with_cause(std::string(message), Error::from_errno(error_number));
}

// Whether anything (a link included) is at `path`.
Result<bool> anything_at(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  // Any other error, such as a parent folder without search permission, is reported rather than
  // taken for a free path.
  return fail_errno(errno);
}

// A missing source counts as success and creates nothing. The target is opened with O_EXCL, so an
// existing file there is an error and is never overwritten.
Result<void> copy_native_conversation(const fs::path& source, const fs::path& target) {
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0) {
    if (errno == ENOENT) return ok();
    return fail(with_os_cause(kCouldNotInspectNative, errno));
  }
  if (!S_ISREG(info.st_mode)) return fail(std::string(kNativeMustBeRegularFile));
  QV_TRY_VOID(create_private_dirs(target.parent_path()));
  // O_NOFOLLOW makes the open itself fail on a link, in case the path has changed since `lstat`
  // looked at it.
  UniqueFd from(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.valid()) return fail(with_os_cause(kCouldNotReadNative, errno));
  // Owner-only like every other file holding the user's conversation.
  UniqueFd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!to.valid()) return fail(with_os_cause(kCouldNotCreateForkNative, errno));
  char chunk[1 << 16];
  while (true) {
    ssize_t got = ::read(from.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(with_os_cause(kCouldNotCopyNative, errno));
    if (got == 0) break;
    if (auto written = write_all(to.get(), std::string_view(chunk, static_cast<std::size_t>(got)));
        !written) {
      return fail(Error::with_cause(std::string(kCouldNotCopyNative), written.error()));
    }
  }
  // Success is reported only once the copy has been flushed; a failed flush fails the fork.
  if (::fsync(to.get()) != 0) return fail_errno(errno);
  return ok();
}

// An image without a path, or with a path outside `from`, is left as it is.
void move_images(std::vector<events::ImageRef>& images, const fs::path& from, const fs::path& to) {
  for (events::ImageRef& image : images) {
    if (!image.path) continue;
    if (auto moved = move_path_between(*image.path, from, to)) image.path = std::move(*moved);
  }
}

// The span of each top-level value of a JSON object or array text that is
// known to read; object members with their key as written.
struct TopLevelValue {
  std::string_view key;
  std::string_view value;
};

// `at` is on the opening quote; the result is just past the closing one, or the end of the text if
// there is none. A backslash skips the character after it, so an escaped quote does not end the
// string.
std::size_t skip_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

// Returns the position just past the value that starts at `at`. In `{"a":[1,2]},3` the depth goes
// 1, 2, 1, 0 and the scan ends after the closing brace; commas inside count for nothing because
// the depth is not 0. A bare number ends before the comma, blank or closing bracket that follows
// it. Strings are skipped whole, so brackets inside them are not counted.
std::size_t skip_value(std::string_view text, std::size_t at) {
  if (at < text.size() && text[at] == '"') return skip_string(text, at);
  int depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = skip_string(text, at);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0) return at;
      if (--depth == 0) return at + 1;
    }
    if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) return at;
    ++at;
  }
  return at;
}

// The results are views into `text`, which must outlive them. Text that does not begin with an
// object or array gives an empty list.
std::vector<TopLevelValue> top_level_values(std::string_view text) {
  std::vector<TopLevelValue> values;
  auto skip_space = [&](std::size_t at) {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
      ++at;
    return at;
  };
  std::size_t at = skip_space(0);
  if (at >= text.size() || (text[at] != '{' && text[at] != '[')) return values;
  const bool object = text[at] == '{';
  at = skip_space(at + 1);
  while (at < text.size() && text[at] != '}' && text[at] != ']') {
    TopLevelValue value;
    if (object) {
      const std::size_t key_end = skip_string(text, at);
      // Drops both quotes: for `"type"` the key end is `at + 6`, so 4 characters are taken from
      // `at + 1`. Escapes in the key stay undecoded.
      value.key = text.substr(at + 1, key_end - at - 2);
      at = skip_space(key_end);
      at = skip_space(at + 1);  // the colon
    }
    const std::size_t end = skip_value(text, at);
    value.value = text.substr(at, end - at);
    values.push_back(value);
    at = skip_space(end);
    if (at < text.size() && text[at] == ',') at = skip_space(at + 1);
  }
  return values;
}

// The payload as the source line holds it: the last "payload" member of the
// object form, the eighth value of the array form.
std::optional<std::string_view> source_payload(std::string_view line) {
  const std::vector<TopLevelValue> values = top_level_values(line);
  const bool object = line.find_first_not_of(" \t\r\n") != std::string_view::npos &&
                      line[line.find_first_not_of(" \t\r\n")] == '{';
  if (!object) {
    // An array of any other length gives no payload, and `append_forked_line` then leaves the line
    // as the writer made it.
    if (values.size() != 9) return std::nullopt;
    return values[7].value;
  }
  std::optional<std::string_view> payload;
  for (const TopLevelValue& value : values) {
    if (value.key == "payload") payload = value.value;
  }
  return payload;
}

// How the writer gives a payload it does not know; the envelope's members
// before it hold only strings, numbers and a subagent of strings, so its first
// appearance is the payload's own.
constexpr std::string_view kUnknownPayloadText = ",\"payload\":{\"type\":\"unrecognized\"}";

}  // namespace

std::optional<std::string> move_path_between(std::string_view path, const fs::path& from,
                                             const fs::path& to) {
  fs::path original(path);
  auto part = original.begin();
  // With `from` "/d/a", "/d/a/x.png" passes and leaves "x.png" to be joined to `to`. "/d/ab/x.png"
  // gives none, although a plain text prefix test would have accepted it.
  for (const fs::path& component : from) {
    if (component.empty()) continue;  // a trailing separator
    if (part == original.end() || *part != component) return std::nullopt;
    ++part;
  }
  fs::path moved = to;
  for (; part != original.end(); ++part) {
    if (!part->empty()) moved /= *part;
  }
  return text::to_valid_utf8(moved.string());
}

// Changes the event in place. Only the paths of pictures are moved; a path mentioned within
// message text stays as written.
void rebase_event_for_fork(AgentEvent& event, std::string_view fork_id, std::string_view cwd,
                           const fs::path& from, const fs::path& to) {
  if (auto* message = std::get_if<events::payload::UserMessage>(&event.payload)) {
    if (!message->cwd) message->cwd = std::string(cwd);
    move_images(message->images, from, to);
  }
  event.session_id = std::string(fork_id);
  if (auto* completed = std::get_if<events::payload::ToolCallCompleted>(&event.payload)) {
    move_images(completed->result.images, from, to);
  }
  if (auto* text = std::get_if<events::payload::AssistantText>(&event.payload)) {
    if (text->pictures) {
      for (events::ReplyPicture& picture : *text->pictures) {
        if (auto moved = move_path_between(picture.path, from, to))
          picture.path = std::move(*moved);
      }
    }
  }
}

void append_forked_line(std::string& out, const AgentEvent& rebased, std::string_view source_line) {
  const std::size_t start = out.size();
  events::serialize_agent_event_into(out, rebased);
  if (!std::holds_alternative<events::payload::Unrecognized>(rebased.payload)) return;
  const std::optional<std::string_view> payload = source_payload(source_line);
  // `out` may still hold earlier lines, so the search begins where this one was appended;
  // otherwise an earlier unknown event's text could be found instead.
  const std::size_t at = out.find(kUnknownPayloadText, start);
  if (!payload || at == std::string::npos) return;
  // The brace is 11 characters into the marker, so the comma, key and colon stay and only the
  // object after them is replaced by the source text.
  const std::size_t value_at = at + kUnknownPayloadText.find('{');
  out.replace(value_at, kUnknownPayloadText.size() - (value_at - at), *payload);
}

Result<void> copy_app_data_tree(const fs::path& source, const fs::path& target) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(source, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return ok();
    return fail(os_error(error));
  }
  // Checked before listing, because a directory iterator would follow the link and copy the folder
  // it points to.
  if (fs::is_symlink(status)) return fail(std::string(kRefusingSymlinkCopy));
  fs::directory_iterator listing(source, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return ok();
    return fail(Error::with_cause(std::string(kFailedToReadAppData), os_error(error)));
  }
  QV_TRY_VOID(create_private_dirs(target));
  for (auto entry = fs::begin(listing); entry != fs::end(listing); entry.increment(error)) {
    if (error) return fail(os_error(error));
    fs::file_status kind = entry->symlink_status(error);
    if (error) return fail(os_error(error));
    fs::path into = target / entry->path().filename();
    if (fs::is_symlink(kind)) continue;
    if (fs::is_directory(kind)) {
      QV_TRY_VOID(copy_app_data_tree(entry->path(), into));
      continue;
    }
    // Links were skipped above, but a socket, pipe or device is an error that ends the copy.
    if (!fs::is_regular_file(kind)) return fail(Error::from_errno(EINVAL));
    fs::copy_file(entry->path(), into, fs::copy_options::overwrite_existing, error);
    if (error) return fail(os_error(error));
  }
  // A failed `increment` turns the iterator into the end iterator, so the loop stops as if
  // finished and the error shows only here.
  if (error) return fail(os_error(error));
  return ok();
}

Result<std::vector<AgentEvent>> fork_session_data(const ForkServices& services,
                                                  std::string_view source_id,
                                                  std::string_view fork_id, std::string_view cwd) {
  // Both ids become parts of paths below, so they are checked before any path is built.
  QV_TRY_VOID(check_session_id(source_id));
  QV_TRY_VOID(check_session_id(fork_id));
  fs::path data_dir = QV_TRY(services.data_dir ? services.data_dir() : app_data_dir());
  fs::path source_attachments = data_dir / kAttachmentsFolder / std::string(source_id);
  fs::path fork_attachments = data_dir / kAttachmentsFolder / std::string(fork_id);
  // The fork's events (the answer) and the lines of those of unknown kinds,
  // whose payloads only their source lines hold.
  std::vector<AgentEvent> forked;
  // Keyed by the event's index in `forked`: the line is stored before the event is pushed, when
  // `forked.size()` is still that index. The text is copied so that it lasts until the log is
  // written.
  std::map<std::size_t, std::string> unknown_lines;
  QV_TRY_VOID(for_each_session_event(
      services.logs, source_id, [&](AgentEvent& event, const events::LogLine& line) {
        rebase_event_for_fork(event, fork_id, cwd, source_attachments, fork_attachments);
        if (std::holds_alternative<events::payload::Unrecognized>(event.payload))
          unknown_lines.emplace(forked.size(), std::string(line.bytes));
        forked.push_back(std::move(event));
      }));
  // Leaves before the id checks and the first copy, so a source without events creates nothing.
  if (forked.empty()) return forked;

  fs::path fork_log = QV_TRY(services.logs.session_log_path(fork_id));
  auto native_path = [&](std::string_view id) {
    return services.native_path ? services.native_path(id) : events::pi_session_dir(id);
  };
  fs::path source_native = QV_TRY(native_path(source_id));
  fs::path fork_native = QV_TRY(native_path(fork_id));
  if (services.index && QV_TRY(services.index->find_session_item(fork_id)))
    return fail(std::string(kForkIdInUse));
  // Each path is tested by itself, since a session may have left only some of these behind, such
  // as attachments without a log.
  for (const fs::path& taken : {fork_log, fork_native, fork_attachments,
                                data_dir / kContextFolder / std::string(fork_id)}) {
    if (QV_TRY(anything_at(taken))) return fail(std::string(kForkIdInUse));
  }
  QV_TRY_VOID(copy_native_conversation(source_native, fork_native));
  QV_TRY_VOID(copy_app_data_tree(source_attachments, fork_attachments));

  // Written under the fork's log lock, which also forgets anything cached
  // for a log of that id; never over an existing file.
  QV_TRY_VOID(services.logs.rewrite_session_log(fork_id, [&](const fs::path& path) -> Result<void> {
    LogFileWriter out = QV_TRY(LogFileWriter::create(path));
    for (std::size_t at = 0; at < forked.size(); ++at) {
      auto unknown = unknown_lines.find(at);
      // Known kinds pass an empty source line, which `append_forked_line` never looks at because
      // it returns before using it.
      append_forked_line(out.next_line(), forked[at],
                         unknown == unknown_lines.end() ? std::string_view() : unknown->second);
      QV_TRY_VOID(out.end_line());
    }
    // Writes the lines still in the buffer; without it the end of the log would be lost.
    return out.finish();
  }));

  for (std::string_view folder : kCopiedContextFolders) {
    QV_TRY_VOID(copy_app_data_tree(data_dir / kContextFolder / std::string(source_id) / folder,
                                   data_dir / kContextFolder / std::string(fork_id) / folder));
  }
  return forked;
}

}  // namespace quorvel::store
