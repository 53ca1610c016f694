// The line endings git converts when it stores a file ("git add"), as git
// itself decides: a "text" file has each CR before an LF dropped; an
// "auto" file only when it does not look binary and the user's index does
// not already hold the path with CRLF endings.
//
// Threads: any thread; nothing is kept.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::git {

enum class LineEndings {
  kAsIs,  // stored byte for byte
  kText,  // CRLF stored as LF
  kAuto,  // as kText when the content looks like text
};

// git's guess that content is not text: a lone CR, a NUL, or more than
// one control character in 128 printable ones.
bool looks_binary(std::string_view content);

// Whether an indexed blob counts as holding CRLF endings (text with at
// least one CRLF).
bool holds_crlf(std::string_view blob);

// What git stores for `content`; `indexed_holds_crlf` is asked only for
// an auto file with a CRLF in it, and none from it gives none.
std::optional<std::string> stored_content(
    std::string_view content, LineEndings endings,
    const std::function<std::optional<bool>()>& indexed_holds_crlf);

}  // namespace quorvel::git
