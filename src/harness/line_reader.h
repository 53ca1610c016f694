// Reads `pi`'s output as lines: up to 65,536 bytes a read, each line
// without its "\n" or "\r\n". A line that is not valid UTF-8 is handed on
// marked as such (its bytes kept for the record) and reading goes on; a line
// longer than the cap is not kept: its first bytes are handed on marked too
// long, and the rest is skipped up to the next line feed, so memory stays
// bounded by the cap whatever the child prints. A last line without a line
// feed is still a line.
//
// With a stream pause, a read that follows a streamed piece of a reply (a
// "message_update" line) waits that long first, so that the pipe gathers
// the next pieces: a reader asleep on the pipe is woken by each of pi's
// writes, and the wake-up is paid on pi's own thread (the pinned pi took
// about a tenth longer over a reply of 10,000 pieces, and the reader spent
// four times the CPU). The page has the pieces joined over a longer spell
// anyway.
//
// Threads: one reader belongs to one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/process/child.h"

namespace quorvel::harness {

inline constexpr std::size_t kMaxPiLineBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kPiReadBufferBytes = 65'536;
// The event loop's stream pause.
inline constexpr std::chrono::microseconds kPiStreamReadPause{200};
// What is kept of a line over the cap, for its record.
inline constexpr std::size_t kOversizeLineKept = 16'384;

enum class LineFault { none, not_utf8, too_long };

struct PiLine {
  std::string text;
  LineFault fault = LineFault::none;
  // The whole length of a line over the cap, line end excluded.
  std::size_t length = 0;
};

class PiLineReader {
 public:
  explicit PiLineReader(process::PipeReader input, std::size_t max_line = kMaxPiLineBytes,
                        std::chrono::microseconds stream_pause = {})
      : input_(std::move(input)), max_line_(max_line), stream_pause_(stream_pause) {}

  // The next line; nothing at the end of the stream.
  Result<std::optional<PiLine>> next();

 private:
  Result<bool> fill();  // false at the end of the stream
  PiLine finish(std::string text, std::size_t length, bool oversize);

  process::PipeReader input_;
  std::size_t max_line_;
  std::chrono::microseconds stream_pause_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
  // The last line handed on was a streamed piece of a reply.
  bool streaming_ = false;
};

}  // namespace quorvel::harness
