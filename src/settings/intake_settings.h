// The intake classifier's settings as the interface sees and changes them:
// `IntakeSettingsView` shows every setting of the "intake" section except the
// user's API key (only whether one is set) together with the state of the
// classifier's decision cache; `IntakeSettingsUpdate` is what the interface
// sends back. Turning the classifier or its cache off stops the decision
// cache at once.
//
// The decision cache belongs to the workflow intake; it is reached through
// `IntakeDecisionCache`, whose lock is never held while the settings lock is.
//
// Threads: any worker thread; `set_intake_settings` blocks on the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_record.h"
#include "base/result.h"
#include "platform/shell/shell.h"
#include "settings/app_settings.h"

namespace quorvel::settings {

// The model every change stores and every view shows.
inline constexpr std::string_view kIntakeModel = "juvo";

// A copy of the decision cache's status.
struct DecisionCacheSnapshot {
  std::string state = "idle";  // "idle", "ready" or "unavailable"
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::optional<std::string> error;
};

// What these settings need of the workflow intake's decision cache.
class IntakeDecisionCache {
 public:
  virtual ~IntakeDecisionCache() = default;
  // Taken under the status lock.
  virtual DecisionCacheSnapshot snapshot() const = 0;
  // In one step under the status lock: aborts an opening under way, bumps the
  // generation so its result is dropped, drops the open cache, clears the
  // retry time and failure count, and sets the state to "idle" with no error.
  // The hit and miss counts stay.
  virtual void stop() = 0;
};

struct IntakeSettingsUpdate {
  bool enabled = true;
  std::optional<std::string> api_key;
  std::optional<std::string> account_id;
  std::optional<std::string> base_url;
  std::optional<std::string> model;  // accepted and not used
  std::optional<std::string> route_model;
  std::optional<std::string> fallback_model;
  std::optional<bool> bypass_guard;
  std::optional<bool> cache_enabled;
};

constexpr auto json_schema(json::For<IntakeSettingsUpdate>) {
  using T = IntakeSettingsUpdate;
  return json::record<T>(
             "IntakeSettingsUpdate", json::required("enabled", &T::enabled),
             json::optional("apiKey", &T::api_key), json::optional("accountId", &T::account_id),
             json::optional("baseUrl", &T::base_url), json::optional("model", &T::model),
             json::optional("routeModel", &T::route_model),
             json::optional("fallbackModel", &T::fallback_model),
             json::optional("bypassGuard", &T::bypass_guard),
             json::optional("cacheEnabled", &T::cache_enabled))
      .without_array_form();
}

// The update's texts within the limits of settings/limits.h, each refused
// with its own sentence (read with the argument).
Result<void> check_argument_limits(const IntakeSettingsUpdate& update);

// The section the update makes of the stored one (the defaults when absent).
IntakeSettings apply_intake_update(const std::optional<IntakeSettings>& stored,
                                   const IntakeSettingsUpdate& update);

// The view as JSON, keys in the interface's order; never carries the key.
// Without a cache the cache part reads as never opened.
shell::Json intake_settings_view(const IntakeSettings& settings, const IntakeDecisionCache* cache);

// The view of the current settings, read forgivingly; never fails.
shell::Json get_intake_settings(const IntakeDecisionCache* cache);

// Changes the section through `change_settings`; fails with its failure (the
// page is shown the outermost sentence), and then stops nothing. Otherwise stops the cache when the
// new section turns the classifier or its cache off, written or not.
Result<shell::Json> set_intake_settings(const IntakeSettingsUpdate& update,
                                        IntakeDecisionCache* cache);

}  // namespace quorvel::settings
