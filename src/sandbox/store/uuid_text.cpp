/*
 * Turns UUID text into sixteen bytes and back. `parse_uuid` picks the form by length, strips the
 * braces or the URN prefix and hands the remaining 32 or 36 characters to `parse_body`, which
 * decodes them digit by digit. `format_uuid` goes the other way and writes a single spelling.
 * Nothing is kept between calls.
 */
#include "sandbox/store/uuid_text.h"

#include <fmt/format.h>

namespace quorvel::sandbox {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `digits` is the 32- or 36-character body; `offset` is where it starts in
// the caller's text, so that positions in errors count from there.
Result<UuidBytes> parse_body(std::string_view digits, std::size_t offset) {
  const bool hyphenated = digits.size() == 36;
  UuidBytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Hyphens belong after digits 8, 12, 16 and 20. In a 32-character body a hyphen goes to
    // `hex_value` instead and fails as an invalid character.
    const bool dash_place = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    const char c = digits[i];
    if (dash_place) {
      if (c != '-')
        return fail(fmt::format("invalid UUID: expected a hyphen at {}", offset + i + 1));
      continue;
    }
    const int value = hex_value(c);
    if (value < 0) {
      return fail(fmt::format("invalid UUID: invalid character at {}, expected [0-9a-fA-F]",
                              offset + i + 1));
    }
    // An even nibble fills the high half of its byte, an odd one the low half: "a7" gives 0xa0,
    // then 0xa7. Both body lengths hold exactly 32 digits, so the index stops at 15.
    bytes[nibble / 2] =
        static_cast<std::uint8_t>(bytes[nibble / 2] | (value << (nibble % 2 ? 0 : 4)));
    ++nibble;
  }
  return bytes;
}

}  // namespace

Result<UuidBytes> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32:
    case 36:
      return parse_body(text, 0);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return fail("invalid UUID: a 38-character form must be enclosed in braces");
      }
      return parse_body(text.substr(1, 36), 1);
    case 45:
      if (!text.starts_with(kUrnPrefix)) {
        return fail("invalid UUID: a 45-character form must begin with \"urn:uuid:\"");
      }
      // The prefix has 9 characters, which leaves a 36-character body; an error at its first digit
      // is reported as position 10.
      return parse_body(text.substr(kUrnPrefix.size()), kUrnPrefix.size());
    default:
      return fail(fmt::format("invalid UUID length: expected 32, 36, 38 or 45 characters, found {}",
                              text.size()));
  }
}

std::string format_uuid(const UuidBytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

}  // namespace quorvel::sandbox
