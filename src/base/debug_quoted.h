// A text as a debug print shows a string: in double quotes, with backslash
// escapes. Pure function, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::text {

// `text` in double quotes with backslash escapes for quotes, backslashes and
// control characters ("\0", "\n", "\u{1b}"); bytes that are not UTF-8 are
// first repaired as by to_valid_utf8.
std::string debug_quoted(std::string_view text);

}  // namespace quorvel::text
