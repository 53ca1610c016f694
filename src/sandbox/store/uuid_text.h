// Reading a UUID in any of its standard text forms: 32 hex digits, the
// 36-character hyphenated form, that form in braces (38) or behind
// "urn:uuid:" (45), with digits in either letter case. Sandbox ids are
// session ids checked this way before any path is built from them.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::sandbox {

using UuidBytes = std::array<std::uint8_t, 16>;

// The sixteen bytes, or an error naming what is wrong (never quoting the text).
Result<UuidBytes> parse_uuid(std::string_view text);

// The lower-case hyphenated form.
std::string format_uuid(const UuidBytes& bytes);

}  // namespace quorvel::sandbox
