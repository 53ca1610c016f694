// `parse_pi_line`: the first, cheap read of every line `pi` prints. It looks
// at six keys of the line ("type", "toolCallId", "toolName", "message",
// "sentBy", "entryId") and, inside an object "message", at "role",
// "toolCallId" and "isError"; everything else is checked as JSON and skipped
// without being built, however large. The summary says what the line is and
// whether it can be passed over without a full read (`skippable`): the ends
// of turns and runs, the start and end of messages that are not the
// assistant's, and the updates of ordinary running tools.
//
// The line must be valid JSON as the strict reader (base/json_reader.h)
// takes it: one object, JSON white space around it, at most 127 levels of
// nesting, strings of valid UTF-8 with valid escapes. A pure function: call
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::pi {

struct WireSummary {
  // "entryId" when it is an integer literal of 0 or more that fits 64 bits
  // (no fraction, no exponent); a cloud stream's position.
  std::optional<std::uint64_t> entry_id;
  std::optional<std::string> type;
  // The "role" of an object "message"; none without one.
  std::optional<std::string> role;
  bool skippable = false;
  bool operator==(const WireSummary&) const = default;
};

// None when the line is not read: empty or white space only, not an object,
// not valid JSON, text after the object, "type", "toolCallId" or "toolName"
// neither a string nor null, a message whose "role" or "toolCallId" is not a
// string or whose "isError" is not a boolean, a read key given twice, or
// nesting too deep.
std::optional<WireSummary> parse_pi_line(std::string_view line);

}  // namespace quorvel::pi
