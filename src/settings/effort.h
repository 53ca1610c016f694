// `Effort`: how hard a model reasons, one of the words "low", "medium",
// "high", "xhigh", "max", "ultra", ordered as listed (the enum's order is that
// order). Provider models list the efforts they accept with it. A plain
// value: use it from any thread.
#pragma once

#include <string_view>

#include "base/json_record.h"

namespace quorvel::settings {

enum class Effort { kLow, kMedium, kHigh, kXhigh, kMax, kUltra };

constexpr auto json_schema(json::For<Effort>) {
  return json::string_enum<Effort>("Effort", {{Effort::kLow, "low"},
                                              {Effort::kMedium, "medium"},
                                              {Effort::kHigh, "high"},
                                              {Effort::kXhigh, "xhigh"},
                                              {Effort::kMax, "max"},
                                              {Effort::kUltra, "ultra"}});
}

}  // namespace quorvel::settings
