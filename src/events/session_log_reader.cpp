#include "events/session_log_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/state_file_read.h"
#include "base/unique_fd.h"

namespace quorvel::events {
namespace {

constexpr std::size_t kReadBufferBytes = 1 << 16;

std::string mib_text(std::uint64_t bytes) {
  return fmt::format("{} MiB", (bytes + (1u << 20) - 1) >> 20);
}

// Gathers lines out of the chunks read, holding back only a line cut by the
// end of a chunk, and passing over (not keeping) one longer than the cap.
class LineSplitter {
 public:
  LineSplitter(std::uint64_t offset, const LogLineVisitor& each) : offset_(offset), each_(each) {}

  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, end);
      const bool whole = end != std::string_view::npos;
      chunk.remove_prefix(whole ? end + 1 : chunk.size());
      if (!whole) {
        hold(piece);
        return;
      }
      if (pending_.empty() && !cut_) {
        hand(piece, piece.size() + 1);
      } else {
        hold(piece);
        hand(pending_, held_ + 1);
      }
    }
  }

  void finish() {
    if (held_ > 0) hand(pending_, held_);
  }

 private:
  void hold(std::string_view piece) {
    held_ += piece.size();
    if (cut_) return;
    if (held_ > kSessionLogReadCap) {
      cut_ = true;
      std::string().swap(pending_);
      return;
    }
    pending_.append(piece);
  }

  // `length` counts the line feed when there is one.
  void hand(std::string_view bytes, std::uint64_t length) {
    LogLine line{cut_ ? std::string_view() : bytes, ++number_, offset_, offset_ + length, cut_};
    offset_ += length;
    each_(line);
    pending_.clear();
    held_ = 0;
    cut_ = false;
  }

  std::uint64_t offset_;
  const LogLineVisitor& each_;
  std::string pending_;
  std::uint64_t held_ = 0;
  std::uint64_t number_ = 0;
  bool cut_ = false;
};

Error with_context(std::string_view context, Error cause) {
  return Error::with_cause(std::string(context), std::move(cause));
}

}  // namespace

std::string session_log_too_long(const std::filesystem::path& path, std::uint64_t bytes) {
  return fmt::format(
      "This session's history is too long to open ({} in {}, more than {}); it was left as it "
      "is, and the session can still go on.",
      mib_text(bytes), path.string(), mib_text(kSessionLogReadCap));
}

Result<bool> for_each_log_line(const std::filesystem::path& path, const LogReadOptions& options,
                               const LogLineVisitor& each) {
  // Non-blocking, so a FIFO in the log's place answers at once; no link is followed.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP)
      return fail(with_context(options.open_failed, Error::message(not_a_regular_file(path))));
    return fail(with_context(options.open_failed, Error::from_errno(errno)));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0)
    return fail(with_context(options.open_failed, Error::from_errno(errno)));
  // A folder keeps the system's own error, as reading it gives.
  if (S_ISDIR(info.st_mode))
    return fail(with_context(options.read_failed, Error::from_errno(EISDIR)));
  if (!S_ISREG(info.st_mode)) {
    return fail(with_context(options.open_failed, Error::message(not_a_regular_file(path))));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t from = std::min(options.from, size);
  if (options.capped && size - from > kSessionLogReadCap)
    return fail(session_log_too_long(path, size));
  if (from > 0 && ::lseek(file.get(), static_cast<off_t>(from), SEEK_SET) < 0) {
    return fail(with_context(options.read_failed, Error::from_errno(errno)));
  }

  LineSplitter lines(from, each);
  std::string buffer(kReadBufferBytes, '\0');
  std::uint64_t read = 0;
  for (;;) {
    const std::uint64_t left = options.most - read;
    if (left == 0) return true;  // the bound cut the last line: it is not handed over
    const ssize_t got =
        ::read(file.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), left));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(with_context(options.read_failed, Error::from_errno(errno)));
    }
    if (got == 0) break;
    read += static_cast<std::uint64_t>(got);
    // A log that grows while it is read is held to the same cap.
    if (options.capped && read > kSessionLogReadCap)
      return fail(session_log_too_long(path, from + read));
    lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  lines.finish();
  return true;
}

}  // namespace quorvel::events
