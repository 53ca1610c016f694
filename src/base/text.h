// Text helpers over UTF-8 strings: validation and lossy repair, counting and
// cutting by Unicode scalar values and by UTF-16 code units (never splitting
// a character or a surrogate pair), and Unicode white space. Pure functions,
// callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::text {

bool is_valid_utf8(std::string_view bytes);

// Replaces each invalid sequence with U+FFFD, one per maximal invalid
// subpart (the usual lossy decoding), so "\xF0\x9F\x98" becomes one U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8.
std::size_t count_chars(std::string_view utf8);
// The first `max_chars` scalar values.
std::string_view take_chars(std::string_view utf8, std::size_t max_chars);

// Length in UTF-16 code units (characters above U+FFFF count two).
std::size_t count_utf16(std::string_view utf8);
// The longest prefix of at most `max_units` UTF-16 units; a character whose
// pair would be split is left out whole.
std::string_view take_utf16(std::string_view utf8, std::size_t max_units);

// Unicode White_Space property.
bool is_whitespace(char32_t c);
std::string_view trim(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

// Decodes one scalar value at `pos` of valid UTF-8 and returns its byte length.
std::size_t decode(std::string_view utf8, std::size_t pos, char32_t& out);
void append_utf8(std::string& out, char32_t c);

}  // namespace quorvel::text
