// The application's own log target, named once: start-up, the window shell,
// dispatch and panics log under it. The text is what the log file shows in
// its target column; searches and tests read it, so it stays as it is.
#pragma once

#include <string_view>

namespace quorvel::log {

inline constexpr std::string_view kAppLogTarget = "qib_lib";

}  // namespace quorvel::log
