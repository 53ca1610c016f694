/*
 * Merges an interface update into the stored intake section and turns a section into the JSON the
 * interface shows. A change does the merge inside change_settings, keeps a copy of the result,
 * stops the decision cache if the new section calls for it, and builds its reply from that copy. A
 * plain read builds the same view from the current settings.
 */
#include "settings/intake_settings.h"

#include "base/text.h"
#include "settings/limits.h"

namespace quorvel::settings {
namespace {

using shell::Json;

// Trimmed; blank is none.
std::optional<std::string> cleaned(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Json text_or_null(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Result<void> check_argument_limits(const IntakeSettingsUpdate& update) {
  // Holds pointers, so no text is copied; the first one over its limit decides the error. Lengths
  // are taken as sent, before any trimming: a model id of 250 letters and ten trailing spaces
  // counts as 260 and is refused.
  const std::pair<const std::optional<std::string>*, TextLimit> fields[] = {
      {&update.api_key, kApiKeyLimit},      {&update.account_id, kAccountIdLimit},
      {&update.base_url, kBaseUrlLimit},    {&update.model, kModelIdLimit},
      {&update.route_model, kModelIdLimit}, {&update.fallback_model, kModelIdLimit},
  };
  for (const auto& [value, limit] : fields) {
    if (*value) QV_TRY_VOID(command::arg::check_limit(**value, limit));
  }
  return ok();
}

IntakeSettings apply_intake_update(const std::optional<IntakeSettings>& stored,
                                   const IntakeSettingsUpdate& update) {
  const IntakeSettings before = stored.value_or(IntakeSettings{});
  IntakeSettings after;
  after.enabled = update.enabled;
  // No key in the update keeps the stored one; a blank key removes it.
  after.api_key = update.api_key ? cleaned(update.api_key) : before.api_key;
  // Unlike the key, these texts are replaced outright: one left out of the update is cleared.
  after.account_id = cleaned(update.account_id);
  after.base_url = cleaned(update.base_url);
  after.model = std::string(kIntakeModel);
  after.route_model = cleaned(update.route_model);
  after.fallback_model = cleaned(update.fallback_model);
  // Presence decides, not truth: a sent false is stored, and only an absent flag keeps the earlier
  // value.
  after.bypass_guard = update.bypass_guard.value_or(before.bypass_guard);
  after.cache_enabled = update.cache_enabled.value_or(before.cache_enabled);
  return after;
}

Json intake_settings_view(const IntakeSettings& settings, const IntakeDecisionCache* cache) {
  // One snapshot feeds all four cache fields, so they describe the same moment.
  const DecisionCacheSnapshot status = cache ? cache->snapshot() : DecisionCacheSnapshot{};
  Json view = Json::object();
  view["enabled"] = settings.enabled;
  // Goes through cleaned so that a stored key of blanks alone counts as no key.
  view["hasOwnKey"] = cleaned(settings.api_key).has_value();
  view["shippedKeyPresent"] = false;
  view["accountId"] = text_or_null(settings.account_id);
  view["baseUrl"] = text_or_null(settings.base_url);
  view["model"] = kIntakeModel;
  view["routeModel"] = text_or_null(settings.route_model);
  view["fallbackModel"] = text_or_null(settings.fallback_model);
  view["bypassGuard"] = settings.bypass_guard;
  view["cacheEnabled"] = settings.cache_enabled;
  Json part = Json::object();
  part["state"] = status.state;
  part["hits"] = status.hits;
  part["misses"] = status.misses;
  part["error"] = text_or_null(status.error);
  view["cache"] = std::move(part);
  return view;
}

Json get_intake_settings(const IntakeDecisionCache* cache) {
  return intake_settings_view(read_app_settings().intake.value_or(IntakeSettings{}), cache);
}

Result<Json> set_intake_settings(const IntakeSettingsUpdate& update, IntakeDecisionCache* cache) {
  // Declared outside the callback because the cache decision and the reply need the merged section
  // after the settings lock is gone.
  IntakeSettings section;
  QV_TRY_VOID(change_settings([&](AppSettings& s) {
    section = apply_intake_update(s.intake, update);
    s.intake = section;
  }));
  // Stopped after the settings lock is released, whether or not the file changed.
  if (cache && (!section.enabled || !section.cache_enabled)) cache->stop();
  // The cache is read after the stop above, so the reply reflects it.
  return intake_settings_view(section, cache);
}

}  // namespace quorvel::settings
