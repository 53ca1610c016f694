/*
 * Cuts a pipe's byte stream into lines over one buffer. `next` looks for a line feed in the unread
 * bytes from `start_` on and calls `fill` for more when there is none. `finish` makes the record
 * and notes whether the line was a streamed piece, which decides whether the next `fill` pauses
 * first.
 */
#include "harness/line_reader.h"

#include <span>
#include <thread>

#include "base/text.h"

namespace quorvel::harness {

Result<bool> PiLineReader::fill() {
  if (ended_) return false;
  // Dropping the consumed bytes shifts the rest to the front, which is why `next` counts
  // `searched` from `start_` and not from the buffer's beginning.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  if (streaming_ && stream_pause_.count() > 0) std::this_thread::sleep_for(stream_pause_);
  // Read straight into the buffer's tail: no copy through a chunk, and no
  // zero fill of the bytes the read is about to write.
  const std::size_t kept = buffer_.size();
  Result<std::size_t> count = std::size_t{0};
  buffer_.resize_and_overwrite(kept + kPiReadBufferBytes, [&](char* data, std::size_t) {
    count = input_.read(std::span<char>(data + kept, kPiReadBufferBytes));
    // A failed read or the end of the stream leaves the size at `kept`, so unwritten bytes never
    // join the buffer.
    return kept + (count ? *count : 0);
  });
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count == 0) {
    ended_ = true;
    return false;
  }
  return true;
}

PiLine PiLineReader::finish(std::string text, std::size_t length, bool oversize) {
  streaming_ = !oversize && text.starts_with(R"({"type":"message_update")");
  if (!text.empty() && text.back() == '\r' && !oversize) text.pop_back();
  PiLine line;
  line.length = length;
  if (oversize) {
    line.fault = LineFault::too_long;
    // A cut at a byte count can split a character, so the kept head is made valid again.
    line.text = text::to_valid_utf8(std::string_view(text).substr(0, kOversizeLineKept));
  } else {
    line.fault = text::is_valid_utf8(text) ? LineFault::none : LineFault::not_utf8;
    line.text = std::move(text);
  }
  return line;
}

Result<std::optional<PiLine>> PiLineReader::next() {
  std::size_t searched = 0;  // bytes after start_ already searched
  while (true) {
    auto newline = buffer_.find('\n', start_ + searched);
    if (newline != std::string::npos) {
      std::size_t length = newline - start_;
      std::string text = buffer_.substr(start_, length);
      start_ = newline + 1;
      return finish(std::move(text), length, false);
    }
    searched = buffer_.size() - start_;
    // Tested after the search, so a line whose end is already in the buffer is handed on whole
    // even if it is a little over the cap.
    if (searched > max_line_) break;
    if (!QV_TRY(fill())) {
      if (buffer_.size() == start_) return std::optional<PiLine>();
      std::size_t length = buffer_.size() - start_;
      std::string text = buffer_.substr(start_);
      start_ = buffer_.size();
      return finish(std::move(text), length, false);
    }
  }
  // Over the cap: keep the head for the record, drop the rest to the next line feed.
  std::string head = buffer_.substr(start_, kOversizeLineKept);
  std::size_t length = buffer_.size() - start_;
  buffer_.clear();
  start_ = 0;
  while (QV_TRY(fill())) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      // The buffer was emptied before this fill, so the index equals the line's bytes in it.
      length += newline;
      start_ = newline + 1;
      break;
    }
    length += buffer_.size();
    buffer_.clear();
  }
  return finish(std::move(head), length, true);
}

}  // namespace quorvel::harness
