// Identifiers: random (version 4) and time-ordered (version 7) UUIDs in their
// 36-character lower-case hyphenated form, drawn from the system's random
// source, and the session-identifier rule that guards file names. All
// functions may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel {

std::string uuid_v4();

// Time-ordered: ids made later in this process compare greater as text, even
// within one millisecond.
std::string uuid_v7();
// The version-7 form for a given unix millisecond (for tests and imports).
std::string uuid_v7_at(std::uint64_t unix_millis);

// 36 characters in the 8-4-4-4-12 hexadecimal form, in either case.
bool is_uuid_text(std::string_view text);

// The refusal text of `check_session_id`.
inline constexpr std::string_view kInvalidTaskIdentity = "Invalid task identity";

// A session identifier is 1 to 128 bytes of [A-Za-z0-9_-]; anything else is
// refused before any path is built from it.
bool is_valid_session_id(std::string_view id);
Result<void> check_session_id(std::string_view id);

// Fills `out` from the system's random source (getrandom).
void random_bytes(void* out, std::size_t size);

}  // namespace quorvel
