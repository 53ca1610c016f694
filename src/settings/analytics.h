// Whether usage analytics are on for this run. `analytics_enabled_flag` is
// false at process start; the start-up task that reports the launch sets it
// from the stored choice, and `set_analytics_enabled` afterwards. While
// `QUORVEL_NO_ANALYTICS` is present in the environment (whatever its value)
// analytics are locked off; the user's choice is still stored.
//
// Threads: any; the flag is a single atomic, the variable is only read.
#pragma once

#include <atomic>
#include <string_view>

#include "base/json_record.h"

namespace quorvel::settings {

inline constexpr std::string_view kNoAnalyticsVariable = "QUORVEL_NO_ANALYTICS";

std::atomic<bool>& analytics_enabled_flag();

// Read afresh at every call.
bool analytics_locked();

// The flag's value for a stored choice: off while locked.
bool analytics_allowed(bool enabled);

// The reply of `get_settings` and `set_analytics_enabled`.
struct AnalyticsView {
  bool analytics_enabled = false;
  bool analytics_locked = false;
};

constexpr auto json_schema(json::For<AnalyticsView>) {
  return json::record<AnalyticsView>(
      "AnalyticsView", json::required("analyticsEnabled", &AnalyticsView::analytics_enabled),
      json::required("analyticsLocked", &AnalyticsView::analytics_locked));
}

// The view now: the flag and the variable.
AnalyticsView analytics_view();

}  // namespace quorvel::settings
