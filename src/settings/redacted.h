// Printing settings records without their secrets: the JSON of a record with
// every key it holds shown as "…". Logging, test failures and debug output
// go through these, never through the records' writers, so a stray print
// cannot leak a key. Plain functions: call them from any thread.
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>

#include "settings/agent_providers.h"
#include "settings/app_settings.h"
#include "settings/providers.h"

namespace quorvel::settings {

inline constexpr std::string_view kRedactedSecret = "\u2026";

std::string redacted_text(const AppSettings& settings);
std::string redacted_text(const IntakeSettings& settings);
std::string redacted_text(const Provider& provider);
std::string redacted_text(const ProviderDefinition& definition);

// gtest and other stream printers.
inline std::ostream& operator<<(std::ostream& out, const AppSettings& value) {
  return out << redacted_text(value);
}
inline std::ostream& operator<<(std::ostream& out, const IntakeSettings& value) {
  return out << redacted_text(value);
}
inline std::ostream& operator<<(std::ostream& out, const Provider& value) {
  return out << redacted_text(value);
}
inline std::ostream& operator<<(std::ostream& out, const ProviderDefinition& value) {
  return out << redacted_text(value);
}

}  // namespace quorvel::settings

template <typename T>
requires std::is_same_v<T, quorvel::settings::AppSettings> ||
    std::is_same_v<T, quorvel::settings::IntakeSettings> ||
    std::is_same_v<T, quorvel::settings::Provider> ||
    std::is_same_v<T, quorvel::settings::ProviderDefinition>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& value, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(quorvel::settings::redacted_text(value),
                                                    context);
  }
};
