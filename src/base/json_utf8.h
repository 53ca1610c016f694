// UTF-8 checks shared by the JSON reader and writer (internal to the JSON
// layer). Pure functions, callable from any thread.
#pragma once

#include <cstddef>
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

}  // namespace quorvel::json::detail
