// Folding text for comparisons that must not be fooled by case or by
// look-alike spellings: names of files that instruct agents or configure
// tools are compared folded.
//
// Threads: pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::text {

// Invisible format characters dropped, the rest in full lower case, and
// the long s and the Latin ligatures spelled out. A byte that starts no
// character stays as it is.
std::string fold_text_chars(std::string_view text);

}  // namespace quorvel::text
