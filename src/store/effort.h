// `Effort`: how hard a model reasons, one of the words "low", "medium",
// "high", "xhigh", "max", "ultra", ordered as listed (the enum's order is that
// order). The session index stores it and provider models list the efforts
// they accept with it. A plain value: use it from any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "base/json_codec.h"
#include "base/result.h"

namespace quorvel::store {

enum class Effort { kLow, kMedium, kHigh, kXhigh, kMax, kUltra };
inline constexpr std::array<std::string_view, 6> kEffortNames = {"low",   "medium", "high",
                                                                 "xhigh", "max",    "ultra"};

std::string_view effort_name(Effort effort);
// The effort a word names, or none when it is not one of the six.
std::optional<Effort> effort_from_word(std::string_view word);

Result<void> json_read(json::Value value, Effort& out);
void json_write(json::Writer& writer, Effort value);

}  // namespace quorvel::store
