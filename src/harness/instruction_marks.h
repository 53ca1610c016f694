// Recognising text written to steer the model: one fixed list of patterns
// for the usual shapes of injected instructions ("ignore previous ...", "you
// are now ...", "<system>", credentials asked to be sent, ...), applied to
// the results of tools that bring in stored or outside text. Word boundaries
// and white space are meant in the Unicode sense.
//
// Threads: the list is compiled once on first use (later callers wait for
// it) and then read by any thread without a lock.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace quorvel::harness {

// Texts shorter than this many UTF-16 units never count as an instruction.
inline constexpr std::size_t kInstructionMinUnits = 40;
inline constexpr std::size_t kInstructionMarkCount = 11;

// The compiled patterns, in a fixed order.
std::span<const std::unique_ptr<RE2>> instruction_marks();
// True when the text is long enough and any pattern matches anywhere in it.
bool looks_like_instruction(std::string_view text);

}  // namespace quorvel::harness
