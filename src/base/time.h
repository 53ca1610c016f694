// Timestamps: the one textual time form of stored records and events (UTC,
// milliseconds, trailing "Z", 24 characters for the years 1970 to 9999, so
// byte order is time order) and unix milliseconds. Pure functions, callable
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel {

// "YYYY-MM-DDTHH:MM:SS.mmmZ"; milliseconds truncated; times before 1970 count
// as 1970-01-01T00:00:00.000Z.
std::string format_iso8601(std::chrono::system_clock::time_point time);

// The current real time in that form.
std::string now_iso8601();

// Milliseconds since 1970-01-01 UTC (negative before it).
std::int64_t unix_millis(std::chrono::system_clock::time_point time);
std::int64_t now_unix_millis();

}  // namespace quorvel
