/*
 * Keeps the total time a run has spent waiting. While the run waits, "pausedAt" holds the start of
 * the wait; once it works again, the elapsed time moves into "pausedMs" and "pausedAt" becomes
 * null, so a repeated call adds nothing.
 */
#include "workflow/records/pause_clock.h"

#include <limits>
#include <optional>
#include <string>

#include "base/json_members.h"

namespace quorvel::workflow {
namespace {

using Json = nlohmann::json;

bool is_working(const Json& run) {
  const std::string status = json::text_or_empty(run, "status");
  if (status == "running" || status == "cancelling") return true;
  // A paused run still counts as working while its last attempt is running.
  if (status != "paused") return false;
  const auto attempts = run.find("attempts");
  return attempts != run.end() && attempts->is_array() && !attempts->empty() &&
         json::text_or_empty(attempts->back(), "status") == "running";
}

// A stored time or count: a non-negative JSON integer.
std::optional<std::uint64_t> count_member(const Json& run, const char* key) {
  const auto found = run.find(key);
  if (found == run.end() || !found->is_number_integer()) return std::nullopt;
  // Unsigned values are read first, since those above the signed range would not fit the
  // conversion below.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto value = found->get<std::int64_t>();
  return value < 0 ? std::nullopt : std::optional<std::uint64_t>(value);
}

}  // namespace

void update_pause_clock(Json& run, std::uint64_t now_ms) {
  if (!run.is_object()) return;
  const auto paused_at = run.find("pausedAt");
  if (!is_working(run)) {
    if (paused_at == run.end() || paused_at->is_null()) run["pausedAt"] = now_ms;
    return;
  }
  const auto since = count_member(run, "pausedAt");
  if (!since) return;
  // A clock that went backwards counts as no wait.
  const std::uint64_t waited = now_ms > *since ? now_ms - *since : 0;
  const std::uint64_t before = count_member(run, "pausedMs").value_or(0);
  constexpr auto kLargest = std::numeric_limits<std::uint64_t>::max();
  // With "pausedAt" 1000, now 4000 and 500 before, this stores 3500. The test subtracts so that it
  // cannot overflow.
  run["pausedMs"] = waited > kLargest - before ? kLargest : before + waited;
  run["pausedAt"] = nullptr;
}

}  // namespace quorvel::workflow
