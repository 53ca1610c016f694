/*
 * Turns the updater's JSON section into a `Config`, or into the first error met. Keys go through
 * `field_of`, which maps both spellings to one name; that name drives the duplicate test and the
 * choice of reader, so later code compares first spellings only. `read_windows` repeats the
 * pattern for the nested object. Wrong types fail while the keys are walked; the checks that need
 * the whole section come after the walk.
 */
#include "updater/updater_config.h"

#include <fmt/format.h>

#include <array>
#include <set>

#include "platform/http/url.h"
#include "updater/updater_error.h"

namespace quorvel::updater {
namespace {

using Json = nlohmann::ordered_json;

// The field a key names (its first spelling), or empty for an unknown key.
std::string_view field_of(std::string_view key,
                          std::span<const std::array<std::string_view, 2>> fields) {
  for (const auto& spellings : fields) {
    // An empty second spelling marks a key with one form. Without the emptiness test a key of ""
    // would match `endpoints`. The returned view points at a string literal, so callers may keep
    // it in their `seen` sets.
    if (key == spellings[0] || (!spellings[1].empty() && key == spellings[1])) return spellings[0];
  }
  return {};
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type_error(value, "a boolean"));
  return value.get<bool>();
}

Result<std::vector<std::string>> read_strings(const Json& value) {
  if (!value.is_array()) return fail(invalid_type_error(value, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return fail(invalid_type_error(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

constexpr std::array<std::array<std::string_view, 2>, 2> kWindowsFields = {{
    {"installerArgs", "installer-args"},
    {"installMode", "install-mode"},
}};

Result<WindowsConfig> read_windows(const Json& value) {
  if (!value.is_object()) return fail(invalid_type_error(value, "struct WindowsConfig"));
  WindowsConfig windows;
  std::set<std::string_view> seen;
  for (const auto& [key, member] : value.items()) {
    auto field = field_of(key, kWindowsFields);
    if (field.empty()) continue;
    // `seen` holds first spellings, so "installMode" followed by "install-mode" fails as a
    // duplicate of `installMode`, even if both values agree.
    if (!seen.insert(field).second) return fail(duplicate_field_error(field));
    if (field == "installerArgs") {
      windows.installer_args = QV_TRY(read_strings(member));
      continue;
    }
    if (!member.is_string()) return fail(invalid_type_error(member, "a string"));
    auto mode = member.get<std::string>();
    // The match is exact and case-sensitive: "Quiet" fails. Without the key the struct's default
    // stays.
    if (mode != "basicUi" && mode != "quiet" && mode != "passive")
      return fail(
          fmt::format("unknown variant `{}`, expected one of `basicUi`, `quiet`, `passive`", mode));
    windows.install_mode = mode;
  }
  return windows;
}

constexpr std::array<std::array<std::string_view, 2>, 8> kFields = {{
    {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"},
    {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs"},
    {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames"},
    {"endpoints", ""},
    {"pubkey", ""},
    {"requireSignedVersion", "require-signed-version"},
    {"allowDowngrades", "allow-downgrades"},
    {"windows", ""},
}};

// Expects a first spelling from `kFields`. A name without a branch of its own is read as a
// boolean, so a new field of another type needs its branch above that point.
Result<void> read_field(Config& config, std::string_view field, const Json& value) {
  if (field == "endpoints") {
    config.endpoints = QV_TRY(read_strings(value));
    // Only tests that each address parses; the scheme has to wait until the insecure-transport
    // flag is known.
    for (const auto& url : config.endpoints) QV_TRY(http::parse_url(url));
    return ok();
  }
  if (field == "pubkey") {
    if (!value.is_string()) return fail(invalid_type_error(value, "a string"));
    config.pubkey = value.get<std::string>();
    return ok();
  }
  if (field == "windows") {
    // An empty object still sets `windows`, with the struct's defaults; only an absent key leaves
    // it unset.
    config.windows = QV_TRY(read_windows(value));
    return ok();
  }
  bool flag = QV_TRY(read_bool(value));
  if (field == "dangerousInsecureTransportProtocol")
    config.dangerous_insecure_transport_protocol = flag;
  if (field == "dangerousAcceptInvalidCerts") config.dangerous_accept_invalid_certs = flag;
  if (field == "dangerousAcceptInvalidHostnames") config.dangerous_accept_invalid_hostnames = flag;
  if (field == "requireSignedVersion") config.require_signed_version = flag;
  if (field == "allowDowngrades") config.allow_downgrades = flag;
  return ok();
}

}  // namespace

Result<void> check_endpoint_scheme(const Config& config, std::string_view url) {
  if (config.dangerous_insecure_transport_protocol) return ok();
  auto parts = QV_TRY(http::parse_url(url));
  if (parts.scheme != "https") return fail(std::string(kInsecureEndpointText));
  return ok();
}

Result<Config> read_updater_config(const Json& section) {
  if (!section.is_object()) return fail(invalid_type_error(section, "struct Config"));
  Config config;
  std::set<std::string_view> seen;
  for (const auto& [key, value] : section.items()) {
    auto field = field_of(key, kFields);
    if (field.empty()) continue;
    if (!seen.insert(field).second) return fail(duplicate_field_error(field));
    QV_TRY_VOID(read_field(config, field, value));
  }
  // `seen` tells an absent key from one given as an empty string, which `config.pubkey` alone
  // could not.
  if (!seen.contains("pubkey")) return fail(missing_field_error("pubkey"));
  // Runs after the loop because keys come in document order: with `endpoints` first and the
  // insecure-transport flag second, an earlier test would refuse an http address the section
  // allows.
  for (const auto& url : config.endpoints) QV_TRY_VOID(check_endpoint_scheme(config, url));
  return config;
}

}  // namespace quorvel::updater
