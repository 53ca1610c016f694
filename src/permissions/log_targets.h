// The permission area's log targets, each named once. The texts are what the log
// file shows in its target column; searches and tests read them, so they
// stay as they are.
#pragma once

#include <string_view>

namespace quorvel::permissions {

inline constexpr std::string_view kPermissionsLogTarget = "qib_lib::permissions";

}  // namespace quorvel::permissions
