/*
 * Works out a context version from a log with one JSON record per line. The file scan feeds each
 * line to a tracker that raises the version and sets or clears a pending fresh-context flag, and
 * it commits offset and state only at line ends. The resulting checkpoint goes into a cache under
 * a normalized path, and the next scan continues from it if the file still matches. The version in
 * the state never falls, while the flag can raise the reported version for a time.
 */
#include "harness/context_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/log.h"

namespace quorvel::harness {
namespace {

// These words decide which lines are parsed at all. A record that the tracker should react to must
// contain one of them, or it is skipped unseen.
constexpr std::array<std::string_view, 3> kRaisingWords = {"context_window", "newContext",
                                                           "new_context"};
// These matter only while a request is pending, since all they can lead to is clearing the flag.
constexpr std::array<std::string_view, 3> kClearingWords = {"assistant", "isError",
                                                            "quorvel-context-cancelled"};
constexpr std::size_t kReadBlock = 8 * 1024;

template <std::size_t N>
bool mentions(std::string_view line, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return line.find(word) != line.npos; });
}

bool present(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  return found != object.end() && !found->is_null();
}

std::uint64_t window_record_version(const nlohmann::json& record) {
  // An unsigned contextVersion wins. A negative, fractional or text value is ignored, and the
  // record counts as 2 with retainedEntryIds, otherwise as 1.
  if (auto found = record.find("contextVersion");
      found != record.end() && found->is_number_unsigned()) {
    return found->get<std::uint64_t>();
  }
  return present(record, "retainedEntryIds") ? 2 : 1;
}

void track_message(ContextScanState& state, const nlohmann::json& message) {
  if (!message.is_object()) return;
  auto role = message.find("role");
  if (role == message.end() || !role->is_string()) return;
  if (*role == "assistant") {
    state.fresh = false;
    return;
  }
  if (*role != "toolResult") return;
  if (present(message, "newContext")) state.version = std::max<std::uint64_t>(state.version, 2);
  auto tool = message.find("toolName");
  auto content = message.find("content");
  if (tool != message.end() && *tool == "new_context" && content != message.end() &&
      is_fresh_context_result(*content)) {
    state.fresh = true;
  }
  // Comes last so that an error in the same message overrides the flag set just above. A failed
  // result of any tool clears the request, not only one of new_context.
  if (auto error = message.find("isError"); error != message.end() && *error == true) {
    state.fresh = false;
  }
}

// Owns the descriptor and closes it on every return path of the scan. Copying is deleted because
// two owners would close it twice.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    ssize_t got =
        ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_errno(errno);
    // End of file is not an error: the result is just shorter than asked for.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

Result<std::string> tail_before(int fd, std::uint64_t offset) {
  // Offset 100 reads bytes 36 to 99; offset 40 reads the 40 bytes from the start.
  std::uint64_t start = offset > kContextScanTail ? offset - kContextScanTail : 0;
  return read_at(fd, start, static_cast<std::size_t>(offset - start));
}

// Device and inode stay the same when a file is rewritten in place, so the size and the bytes
// before the offset are compared too. Any mismatch, or a failed read of the tail, means a scan
// from the start.
bool resumable(int fd, const struct stat& info, const ContextScanCheckpoint& previous) {
  if (previous.device != info.st_dev || previous.inode != info.st_ino) return false;
  if (previous.offset > static_cast<std::uint64_t>(info.st_size)) return false;
  auto tail = tail_before(fd, previous.offset);
  return tail && *tail == previous.tail;
}

// Comparable text of a path: its non-empty components, "/" first when absolute.
std::string cache_key(const std::filesystem::path& path) {
  // Works on the text alone: "." and ".." and links are not resolved, so two such spellings of one
  // file have separate entries.
  std::string_view text = path.native();
  std::string key = text.starts_with('/') ? "/" : "";
  std::size_t start = 0;
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    auto part = text.substr(start, slash == text.npos ? text.npos : slash - start);
    if (!part.empty()) {
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
    }
    if (slash == text.npos) break;
    start = slash + 1;
  }
  return key;
}

}  // namespace

bool is_fresh_context_result(const nlohmann::json& content) {
  if (!content.is_array()) return false;
  return std::any_of(content.begin(), content.end(), [](const nlohmann::json& part) {
    if (!part.is_object()) return false;
    auto text = part.find("text");
    return text != part.end() && text->is_string() &&
           text->get_ref<const std::string&>().starts_with(kFreshContextConfirmation);
  });
}

void track_context_window_line(ContextScanState& state, std::string_view line) {
  if (!mentions(line, kRaisingWords) && !(state.fresh && mentions(line, kClearingWords))) return;
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // leaves the state unchanged.
  auto record = nlohmann::json::parse(line, nullptr, false);
  if (!record.is_object()) return;
  auto type = record.find("type");
  if (type != record.end() && *type == "context_window") {
    state.version = std::max(state.version, window_record_version(record));
    // A window record takes up the pending request.
    state.fresh = false;
    return;
  }
  if (type != record.end() && *type == "message") {
    if (auto message = record.find("message"); message != record.end())
      track_message(state, *message);
    return;
  }
  if (auto custom = record.find("customType");
      custom != record.end() && *custom == "quorvel-context-cancelled") {
    state.fresh = false;
  }
}

Result<ContextScan> scan_context_window_log(const std::filesystem::path& path,
                                            const std::optional<ContextScanCheckpoint>& previous) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The empty result has no checkpoint, which makes the cache drop its entry for this path.
  if (fd < 0 && errno == ENOENT) return ContextScan{};
  if (fd < 0) return fail_errno(errno);
  File file(fd);
  // Taken from the open descriptor, so identity and content belong to the same file even if the
  // path is replaced meanwhile.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail_errno(errno);

  ContextScanCheckpoint committed{info.st_dev, info.st_ino, 0, {}, {}};
  if (previous && resumable(fd, info, *previous)) {
    committed.offset = previous->offset;
    committed.state = previous->state;
  }
  std::optional<ContextScanState> provisional;
  std::string line;
  std::uint64_t position = committed.offset;
  std::array<char, kReadBlock> block{};
  while (true) {
    ssize_t got = ::pread(fd, block.data(), block.size(), static_cast<off_t>(position));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_errno(errno);
    if (got == 0) break;
    std::string_view chunk(block.data(), static_cast<std::size_t>(got));
    position += chunk.size();
    while (!chunk.empty()) {
      auto newline = chunk.find('\n');
      if (newline == chunk.npos) {
        line.append(chunk);
        break;
      }
      // The newline stays in the line so that its size moves the offset to the first byte of the
      // next one. A line longer than a block collects here over several reads.
      line.append(chunk.substr(0, newline + 1));
      chunk.remove_prefix(newline + 1);
      track_context_window_line(committed.state, line);
      committed.offset += line.size();
      line.clear();
    }
  }
  if (!line.empty()) {
    // A last line without a newline may still be growing. It counts for this result through a
    // copy, while the committed state and offset stay before it, so the next scan reads it again
    // in full.
    provisional = committed.state;
    track_context_window_line(*provisional, line);
  }
  committed.tail = QV_TRY(tail_before(fd, committed.offset));
  ContextScanState result = provisional.value_or(committed.state);
  ContextScan scan;
  // A pending request counts as at least version 2: state version 0 or 1 gives 2, and 3 stays 3.
  // The checkpoint keeps the plain state, so a later cancellation takes the result back to 1.
  scan.context_version = result.fresh && result.version < 3 ? 2 : result.version;
  scan.checkpoint = std::move(committed);
  return scan;
}

ContextScanCache::ContextScanCache(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<ContextScanCheckpoint> ContextScanCache::checkpoint(
    const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(cache_key(path));
  if (found == index_.end()) return std::nullopt;
  return found->second->second;
}

std::size_t ContextScanCache::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ContextScanCache::store(const std::string& key,
                             std::optional<ContextScanCheckpoint> checkpoint) {
  std::lock_guard lock(mutex_);
  // The old entry goes first, so storing moves the path to the front and storing none just removes
  // it.
  if (auto found = index_.find(key); found != index_.end()) {
    entries_.erase(found->second);
    index_.erase(found);
  }
  if (!checkpoint) return;
  entries_.emplace_front(key, std::move(*checkpoint));
  index_.emplace(key, entries_.begin());
  while (entries_.size() > capacity_) {
    // The index entry is erased first because its key is read from the list node that the next
    // line destroys.
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
}

Result<std::uint64_t> ContextScanCache::scan(const std::filesystem::path& path) {
  auto key = cache_key(path);
  // The lock is taken here and again in store, not in between. If two scans of one path overlap,
  // the one that stores last decides the checkpoint.
  auto previous = checkpoint(path);
  auto scanned = scan_context_window_log(path, previous);
  if (!scanned) {
    return fail(Error::with_cause(std::string(kContextScanFailed), scanned.error()));
  }
  store(key, std::move(scanned->checkpoint));
  return scanned->context_version;
}

Result<std::uint64_t> scan_context_window_cached(const std::filesystem::path& path) {
  static ContextScanCache cache;
  return cache.scan(path);
}

}  // namespace quorvel::harness
