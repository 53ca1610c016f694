// The streamed delta lines as `pi` prints them, read without the general
// reader: most lines of a long answer are one of
//   {"type":"message_update","usage":{...},"assistantMessageEvent":
//    {"type":"text_delta","contentIndex":0,"delta":"..."}}
// (or "thinking_delta", "toolcall_delta"), and two full reads of each
// (the line summary, then the event) cost the host more than the rest of
// the delta's way. Only that exact form is taken: no white space, the
// members in that order, "usage" (which may be left out) an object of
// numbers, booleans, nulls and such objects under plain keys, a delta
// without "\u" escapes or control characters. Every other line gets none
// and goes the general way, so a line taken here reads as the general
// reader would read it. A pure function: call from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "harness/pi/pi_event.h"

namespace quorvel::pi {

std::optional<PiEvent> read_streamed_delta(std::string_view line);

}  // namespace quorvel::pi
