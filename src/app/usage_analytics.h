// The usage-analytics client: one named event, without properties, posted
// to the collector at "analyticsUrl" in the settings (the built-in service
// when absent). Callers decide whether analytics are on; this only sends.
//
// Threads: any; `send_usage_event` blocks its thread for at most the
// request's time limit.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::app {

inline constexpr std::string_view kBuiltInAnalyticsUrl = "https://eu.aptabase.com";
inline constexpr std::string_view kAnalyticsAppKey = "A-EU-4170093618";
inline constexpr std::string_view kAnalyticsEventPath = "/api/v0/event";

// The collector's event address for `base_url`: https, or http to a
// loopback host only; no user, password, query or fragment.
Result<std::string> analytics_event_url(std::string_view base_url);

// The event's JSON body as the collector reads it.
std::string usage_event_body(std::string_view event, std::string_view session_id);

// Posts `event` to `base_url`'s collector. An answer outside 2xx, an address
// refused by `analytics_event_url` or a transport failure is an error.
Result<void> send_usage_event(std::string_view base_url, std::string_view event);

// The settings' collector, or the built-in one.
std::string configured_analytics_url();

}  // namespace quorvel::app
