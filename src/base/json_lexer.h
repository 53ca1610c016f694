// The lexical pieces of JSON shared by the strict reader (base/json_reader.h)
// and the scanners that check a text without building it (the agent's line
// summary): escapes, \u escapes with surrogate pairs, and number literals.
// Internal to the JSON layer. Each function reads from `p`, moves it past
// what it accepted, and on a fault leaves it on the offending byte (or at
// `end`), so that a caller can say where. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/json_utf8.h"

namespace quorvel::json::detail {

using Byte = unsigned char;

enum class LexFault : std::uint8_t {
  kNone,
  kEndOfInput,
  kInvalidEscape,
  kLoneTrailingSurrogate,  // reported at the backslash
  kLoneLeadingSurrogate,   // reported at the backslash
  kInvalidNumber,
};

// Four hexadecimal digits.
inline LexFault lex_hex4(const Byte*& p, const Byte* end, std::uint32_t& code) {
  code = 0;
  for (int k = 0; k < 4; ++k) {
    if (p == end) return LexFault::kEndOfInput;
    const Byte c = *p;
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return LexFault::kInvalidEscape;
    }
    code = code * 16 + digit;
    ++p;
  }
  return LexFault::kNone;
}

// `code` as UTF-8 through `emit(Byte)`.
template <typename Emit>
void emit_utf8(std::uint32_t code, Emit&& emit) {
  if (code < 0x80) {
    emit(static_cast<Byte>(code));
  } else if (code < 0x800) {
    emit(static_cast<Byte>(0xC0 | (code >> 6)));
    emit(static_cast<Byte>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    emit(static_cast<Byte>(0xE0 | (code >> 12)));
    emit(static_cast<Byte>(0x80 | ((code >> 6) & 0x3F)));
    emit(static_cast<Byte>(0x80 | (code & 0x3F)));
  } else {
    emit(static_cast<Byte>(0xF0 | (code >> 18)));
    emit(static_cast<Byte>(0x80 | ((code >> 12) & 0x3F)));
    emit(static_cast<Byte>(0x80 | ((code >> 6) & 0x3F)));
    emit(static_cast<Byte>(0x80 | (code & 0x3F)));
  }
}

// One escape with `p` on its backslash: the decoded character (a surrogate
// pair is one) goes out through `emit(Byte)`. The decoded form is never
// longer than the escape, so a caller may write it over the text it reads.
template <typename Emit>
LexFault lex_escape(const Byte*& p, const Byte* end, Emit&& emit) {
  ++p;
  if (p == end) return LexFault::kEndOfInput;
  Byte decoded;
  switch (*p) {
    case '"':
    case '\\':
    case '/':
      decoded = *p;
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u': {
      ++p;
      std::uint32_t code = 0;
      if (auto fault = lex_hex4(p, end, code); fault != LexFault::kNone) return fault;
      if (code >= 0xDC00 && code <= 0xDFFF) return LexFault::kLoneTrailingSurrogate;
      if (code >= 0xD800 && code <= 0xDBFF) {
        if (p == end || (p[0] == '\\' && p + 1 == end)) return LexFault::kEndOfInput;
        if (p[0] != '\\' || p[1] != 'u') return LexFault::kLoneLeadingSurrogate;
        p += 2;
        std::uint32_t low = 0;
        if (auto fault = lex_hex4(p, end, low); fault != LexFault::kNone) return fault;
        if (low < 0xDC00 || low > 0xDFFF) return LexFault::kLoneLeadingSurrogate;
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      }
      emit_utf8(code, emit);
      return LexFault::kNone;
    }
    default:
      return LexFault::kInvalidEscape;
  }
  emit(decoded);
  ++p;
  return LexFault::kNone;
}

// What a number literal said, for the reader to classify.
struct NumberLexeme {
  bool negative = false;
  // The integer part while it fits 64 bits; `overflow` once it does not.
  std::uint64_t magnitude = 0;
  bool overflow = false;
  int integer_digits = 0;  // significant digits before the point
  bool is_float = false;   // a fraction or an exponent
  int fraction_zeros = 0;  // zeros before the first significant digit, for 0.000ddd
  long exponent = 0;       // capped near a million either way
};

// A number literal with `p` on its first byte ("-" or a digit).
inline LexFault lex_number(const Byte*& p, const Byte* end, NumberLexeme& number) {
  const auto is_digit = [](Byte c) { return c >= '0' && c <= '9'; };
  number = NumberLexeme{};
  number.negative = *p == '-';
  if (number.negative && ++p == end) return LexFault::kEndOfInput;
  if (*p == '0') {
    ++p;
    if (p != end && is_digit(*p)) return LexFault::kInvalidNumber;
  } else if (is_digit(*p)) {
    for (; p != end && is_digit(*p); ++p) {
      const unsigned digit = *p - '0';
      if (number.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        number.overflow = true;
      } else if (!number.overflow) {
        number.magnitude = number.magnitude * 10 + digit;
      }
      ++number.integer_digits;
    }
  } else {
    return LexFault::kInvalidNumber;
  }
  bool significant = number.integer_digits > 0;
  if (p != end && *p == '.') {
    number.is_float = true;
    if (++p == end) return LexFault::kEndOfInput;
    if (!is_digit(*p)) return LexFault::kInvalidNumber;
    for (; p != end && is_digit(*p); ++p) {
      if (!significant && *p == '0') {
        ++number.fraction_zeros;
      } else {
        significant = true;
      }
    }
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    number.is_float = true;
    if (++p == end) return LexFault::kEndOfInput;
    bool negative_exponent = false;
    if (*p == '+' || *p == '-') {
      negative_exponent = *p == '-';
      if (++p == end) return LexFault::kEndOfInput;
    }
    if (!is_digit(*p)) return LexFault::kInvalidNumber;
    for (; p != end && is_digit(*p); ++p) {
      if (number.exponent < 1'000'000) number.exponent = number.exponent * 10 + (*p - '0');
    }
    if (negative_exponent) number.exponent = -number.exponent;
  }
  return LexFault::kNone;
}

}  // namespace quorvel::json::detail
