/*
 * Keeps one process-wide flag apart from the environment lock, and reports the two side by side
 * without masking the flag.
 */
#include "settings/analytics.h"

#include <cstdlib>
#include <string>

namespace quorvel::settings {

std::atomic<bool>& analytics_enabled_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

bool analytics_locked() {
  // An empty value still locks: only an absent variable gives null.
  return std::getenv(std::string(kNoAnalyticsVariable).c_str()) != nullptr;
}

bool analytics_allowed(bool enabled) { return enabled && !analytics_locked(); }

AnalyticsView analytics_view() {
  return {analytics_enabled_flag().load(std::memory_order_relaxed), analytics_locked()};
}

}  // namespace quorvel::settings
