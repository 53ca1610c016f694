// The one way a session's event log is read: line by line through a fixed
// buffer, whatever is found in the log's place. The log is opened without
// following a link and without blocking, and only a regular file is read, so
// a FIFO, a device or a link to one is refused at once. A read that answers
// someone (the page's session detail, a rewind, a fork, the whole list of
// events) is held to `kSessionLogReadCap`: a longer log is refused with a
// sentence of its own before a byte is read, and is left as it is, so the
// session still runs and new events still go to it. Scans that keep nothing
// of a line but a few values (the log's summary) read any length, with each
// line held to the same cap.
//
// Threads: blocking file reads, no lock; call from worker threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::events {

// The most of a log that is read to answer with it.
inline constexpr std::uint64_t kSessionLogReadCap = 128ull << 20;

// One line as the reader hands it over.
struct LogLine {
  std::string_view bytes;    // without its line feed; empty for a cut line
  std::uint64_t number = 0;  // from 1, blank lines counted
  std::uint64_t offset = 0;  // where the line begins in the file
  std::uint64_t end = 0;     // just past the line and its line feed
  // Longer than the cap: its bytes were passed over, not kept.
  bool cut = false;
};

struct LogReadOptions {
  // Where the first line begins.
  std::uint64_t from = 0;
  // Refuse a log holding more than `kSessionLogReadCap` bytes from `from` on.
  bool capped = true;
  // Read no more than this many bytes from `from` on; a line the bound cuts
  // is not handed over.
  std::uint64_t most = UINT64_MAX;
  // The context of a failure to open, and of one to read.
  std::string_view open_failed = "could not open session file";
  std::string_view read_failed = "could not read session file";
};

using LogLineVisitor = std::function<void(const LogLine& line)>;

// Hands `each` every line from `options.from` to the end of the file as it
// is found; the bytes after the last line feed form a last line. False when
// no file is at `path`. A link or anything but a regular file fails with the
// open context around "{path} is not a regular file; ..."; a folder with the
// read context around the system's "Is a directory".
Result<bool> for_each_log_line(const std::filesystem::path& path, const LogReadOptions& options,
                               const LogLineVisitor& each);

// "This session's history is too long to open (...)": a capped read's
// refusal, naming the file and its size.
std::string session_log_too_long(const std::filesystem::path& path, std::uint64_t bytes);

}  // namespace quorvel::events
