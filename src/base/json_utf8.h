// UTF-8 checks shared by the JSON reader and writer (internal to the JSON
// layer). Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/text.h"

namespace quorvel::json::detail {

// Length of the well-formed UTF-8 sequence starting at `p` (a byte of 0x80
// or above), or 0 when the sequence there is ill-formed or cut short.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length == 1 || static_cast<std::size_t>(end - p) < length) return 0;
  return text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p), length)) ? length
                                                                                         : 0;
}

// How many bytes from `p` on stand in a JSON string as they are (ASCII from
// the space up, neither quote nor backslash), counted eight at a time: it
// stops at the first word holding any other byte, which the caller then
// reads one by one.
inline std::size_t plain_run(const unsigned char* p, const unsigned char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const unsigned char* at = p;
  for (; end - at >= 8; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    // A byte under 0x20, a zero byte of either, or one past ASCII.
    const std::uint64_t special = ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                                  ((backslash - kOnes) & ~backslash) | word;
    if (special & kHigh) break;
  }
  return static_cast<std::size_t>(at - p);
}

}  // namespace quorvel::json::detail
