#include "settings/redacted.h"

#include "base/json_codec.h"

namespace quorvel::settings {
namespace {

template <typename Secret>
void hide(Secret& secret) {
  if constexpr (std::is_same_v<Secret, std::string>) {
    if (!secret.empty()) secret = std::string(kRedactedSecret);
  } else if (secret) {
    *secret = std::string(kRedactedSecret);
  }
}

IntakeSettings without_secrets(IntakeSettings settings) {
  hide(settings.api_key);
  return settings;
}

}  // namespace

std::string redacted_text(const AppSettings& settings) {
  AppSettings copy = settings;
  if (copy.intake) copy.intake = without_secrets(*copy.intake);
  return settings_text(copy);
}

std::string redacted_text(const IntakeSettings& settings) {
  return json::write(without_secrets(settings));
}

std::string redacted_text(const Provider& provider) {
  Provider copy = provider;
  hide(copy.api_key);
  return json::write(copy);
}

std::string redacted_text(const ProviderDefinition& definition) {
  ProviderDefinition copy = definition;
  hide(copy.api_key);
  return json::write(copy);
}

}  // namespace quorvel::settings
