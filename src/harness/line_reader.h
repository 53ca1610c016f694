// Reads `pi`'s output as lines: through an 8,192-byte buffer, each line
// without its "\n" or "\r\n". A line that is not valid UTF-8 is handed on
// marked as such (its bytes kept for the record) and reading goes on; a line
// longer than the cap is not kept: its first bytes are handed on marked too
// long, and the rest is skipped up to the next line feed, so memory stays
// bounded by the cap whatever the child prints. A last line without a line
// feed is still a line.
//
// Threads: one reader belongs to one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/process/child.h"

namespace quorvel::harness {

inline constexpr std::size_t kMaxPiLineBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kPiReadBufferBytes = 8'192;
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
  explicit PiLineReader(process::PipeReader input, std::size_t max_line = kMaxPiLineBytes)
      : input_(std::move(input)), max_line_(max_line) {}

  // The next line; nothing at the end of the stream.
  Result<std::optional<PiLine>> next();

 private:
  Result<bool> fill();  // false at the end of the stream
  PiLine finish(std::string text, std::size_t length, bool oversize);

  process::PipeReader input_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
};

}  // namespace quorvel::harness
