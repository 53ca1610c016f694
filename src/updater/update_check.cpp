#include "updater/update_check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <strings.h>

#include <map>
#include <vector>

#include "base/log.h"
#include "config/app_config.h"
#include "platform/http/http_client.h"
#include "platform/http/url.h"
#include "updater/updater_error.h"

namespace quorvel::updater {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kOsWord = "linux";
#if defined(__aarch64__)
constexpr std::string_view kArchWord = "aarch64";
#else
constexpr std::string_view kArchWord = "x86_64";
#endif
constexpr std::string_view kBundleTypeWord = "tar";

// Without a time limit of the caller's, a check still ends: the manifest is
// small, so a minute for all of it and 15 s to connect.
constexpr auto kCheckTimeLimit = 60s;
constexpr auto kConnectTimeLimit = 15s;

struct ReleasePlatform {
  std::string url;
  std::string signature;
};

struct RemoteRelease {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Static form: the map; dynamic form: one entry for every key.
  std::optional<std::map<std::string, ReleasePlatform>> platforms;
  ReleasePlatform dynamic;
};

// The release as the debug log shows it.
std::string release_text(const RemoteRelease& release) {
  std::vector<std::string> keys;
  if (release.platforms)
    for (const auto& [key, entry] : *release.platforms) keys.push_back(key);
  return fmt::format("{{version: {}, notes: {}, pub_date: {}, platforms: {}}}",
                     version_text(release.version), release.notes ? "given" : "none",
                     release.pub_date.value_or("none"),
                     release.platforms ? fmt::format("[{}]", fmt::join(keys, ", "))
                                       : std::string("any (one url)"));
}

std::string percent_encode_version(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x2B || byte >= 0x7F)
      out += fmt::format("%{:02X}", byte);
    else
      out += c;
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string endpoint_url(std::string url, std::string_view version, std::string_view target) {
  const std::pair<std::string_view, std::string_view> values[] = {{"current_version", version},
                                                                  {"target", target},
                                                                  {"arch", kArchWord},
                                                                  {"bundle_type", kBundleTypeWord}};
  for (const auto& [name, value] : values)
    replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), value);
  for (const auto& [name, value] : values) replace_all(url, fmt::format("{{{{{}}}}}", name), value);
  return url;
}

bool is_digits(std::string_view text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) return false;
  for (std::size_t i = from; i < from + count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
Result<void> check_rfc3339(std::string_view text) {
  auto bad = [](std::string_view why) {
    return fail(fmt::format("invalid value for `pub_date`: {}", why));
  };
  if (text.size() < 20) return bad("premature end of input");
  bool shape = is_digits(text, 0, 4) && text[4] == '-' && is_digits(text, 5, 2) && text[7] == '-' &&
               is_digits(text, 8, 2) && (text[10] == 'T' || text[10] == 't' || text[10] == ' ') &&
               is_digits(text, 11, 2) && text[13] == ':' && is_digits(text, 14, 2) &&
               text[16] == ':' && is_digits(text, 17, 2);
  if (!shape) return bad("input contains invalid characters");
  auto number = [&](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  if (number(5) < 1 || number(5) > 12 || number(8) < 1 || number(8) > 31 || number(11) > 23 ||
      number(14) > 59 || number(17) > 60)
    return bad("input is out of range");
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
    if (digits == 0) return bad("input contains invalid characters");
  }
  std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") return ok();
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && is_digits(zone, 1, 2) &&
      zone[3] == ':' && is_digits(zone, 4, 2))
    return ok();
  return bad(zone.empty() ? "premature end of input" : "input contains invalid characters");
}

Result<std::string> string_member(const Json& value) {
  if (!value.is_string()) return fail(invalid_type_error(value, "a string"));
  return value.get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(QV_TRY(string_member(*found)));
}

Result<std::string> url_member(const Json& value) {
  auto text = QV_TRY(string_member(value));
  QV_TRY(http::parse_url(text));
  return text;
}

Result<ReleasePlatform> read_platform(const Json& value) {
  if (value.is_array() && value.size() == 2)
    return ReleasePlatform{QV_TRY(url_member(value[0])), QV_TRY(string_member(value[1]))};
  if (!value.is_object()) return fail(invalid_type_error(value, "struct ReleaseManifestPlatform"));
  if (!value.contains("url")) return fail(missing_field_error("url"));
  if (!value.contains("signature")) return fail(missing_field_error("signature"));
  return ReleasePlatform{QV_TRY(url_member(value["url"])),
                         QV_TRY(string_member(value["signature"]))};
}

// The positional form names the six keys in order.
Json as_object(const Json& value) {
  if (!value.is_array() || value.size() != 6) return value;
  Json object = Json::object();
  const char* keys[] = {"version", "notes", "pub_date", "platforms", "url", "signature"};
  for (std::size_t i = 0; i < 6; ++i) object[keys[i]] = value[i];
  return object;
}

Result<RemoteRelease> read_manifest(const Json& raw) {
  Json manifest = as_object(raw);
  if (!manifest.is_object()) return fail(invalid_type_error(manifest, "struct InnerRemoteRelease"));
  if (manifest.contains("version") && manifest.contains("name"))
    return fail(duplicate_field_error("version"));
  auto version_member =
      manifest.contains("version") ? manifest.find("version") : manifest.find("name");
  if (version_member == manifest.end()) return fail(missing_field_error("version"));
  RemoteRelease release;
  auto version_value = QV_TRY(string_member(*version_member));
  auto version = read_release_version(version_value);
  if (!version)
    return fail(fmt::format("unexpected version text `{}`: not a semantic version", version_value));
  release.version = *version;
  release.notes = QV_TRY(optional_string(manifest, "notes"));
  release.pub_date = QV_TRY(optional_string(manifest, "pub_date"));
  if (release.pub_date) QV_TRY_VOID(check_rfc3339(*release.pub_date));
  // The top-level address and signature are read in either form, so a bad
  // one fails a static manifest too.
  auto url = QV_TRY(optional_string(manifest, "url"));
  if (url) QV_TRY(http::parse_url(*url));
  auto signature = QV_TRY(optional_string(manifest, "signature"));
  auto platforms = manifest.find("platforms");
  if (platforms != manifest.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail(invalid_type_error(*platforms, "a map"));
    release.platforms.emplace();
    for (const auto& [key, entry] : platforms->items())
      (*release.platforms)[key] = QV_TRY(read_platform(entry));
    return release;
  }
  if (!url) return fail(std::string("the `url` field was not set on the updater response"));
  if (!signature)
    return fail(std::string("the `signature` field was not set on the updater response"));
  release.dynamic = ReleasePlatform{*url, *signature};
  return release;
}

Result<ReleasePlatform> platform_for(const RemoteRelease& release, const std::string& key) {
  if (!release.platforms) return release.dynamic;
  auto found = release.platforms->find(key);
  if (found == release.platforms->end()) return fail(platform_missing_error(key));
  return found->second;
}

Result<ReleasePlatform> choose_platform(const RemoteRelease& release,
                                        const std::optional<std::string>& target) {
  if (target) return platform_for(release, *target);
  std::vector<std::string> candidates = {
      fmt::format("{}-{}-{}", kOsWord, kArchWord, kBundleTypeWord),
      fmt::format("{}-{}", kOsWord, kArchWord)};
  for (const auto& key : candidates) {
    log::debug(kUpdaterLogTarget, "Searching for updater target '{}' in release data", key);
    if (auto found = platform_for(release, key)) return found;
  }
  return fail(no_fallback_platform_error(candidates));
}

Headers with_default_accept(Headers headers, std::string_view accept) {
  for (const auto& [name, value] : headers) {
    if (name.size() == 6 && strcasecmp(name.c_str(), "accept") == 0) return headers;
  }
  headers.emplace_back("Accept", std::string(accept));
  return headers;
}

// One endpoint's answer: a release, "no update" (204), or a failure that
// either ends the check at once or lets the next endpoint be asked.
struct Attempt {
  std::optional<RemoteRelease> release;
  std::optional<Json> raw;
  bool no_content = false;
  std::optional<Error> failure;  // remembered; the next endpoint is asked
  bool bad_status = false;
};

Result<Attempt> ask_endpoint(const Updater& updater, const std::string& endpoint,
                             const Headers& headers) {
  auto target = updater.settings.target.value_or(std::string(kOsWord));
  auto url = endpoint_url(
      endpoint, percent_encode_version(version_text(updater.settings.current_version)), target);
  const http::UrlParts parts = QV_TRY(http::parse_url(url));
  log::debug(kUpdaterLogTarget, "checking for updates {}", url);
  http::Client client(updater.settings.time_limit.value_or(kCheckTimeLimit), kConnectTimeLimit);
  http::Request request;
  request.url = url;
  request.headers = headers;
  request.headers.emplace_back("User-Agent", updater_user_agent());
  request.body_limit = kManifestLimit;
  // A body that cannot be read is the decoding failure of a 2xx answer; for
  // any other status the status decides.
  request.keep_status_of_unread_body = true;
  if (updater.settings.trust_file) request.trust_file = updater.settings.trust_file->string();
  if (updater.settings.proxy) {
    log::debug(kUpdaterLogTarget, "using proxy {}", *updater.settings.proxy);
    request.proxy = updater.settings.proxy;
  }
  Attempt attempt;
  auto response = client.send(request);
  if (!response) {
    log::error(kUpdaterLogTarget, "failed to check for updates: {}", response.error().text());
    attempt.failure = http::never_reached(response.error())
                          ? Error::with_cause(unreachable_feed_text(parts.host), response.error())
                          : response.error();
    return attempt;
  }
  if (response->status < 200 || response->status > 299) {
    log::error(kUpdaterLogTarget, "update endpoint did not respond with a successful status code");
    attempt.bad_status = true;
    return attempt;
  }
  if (response->status == 204) {
    log::debug(kUpdaterLogTarget, "update endpoint returned 204 No Content");
    attempt.no_content = true;
    return attempt;
  }
  if (response->body_failure)
    return fail(Error::with_cause("error decoding response body", *response->body_failure));
  Json raw = Json::parse(response->body, nullptr, false);
  if (raw.is_discarded())
    return fail(std::string("error decoding response body: the answer is not JSON"));
  log::debug(kUpdaterLogTarget, "update response: {}", raw.dump());
  auto release = read_manifest(raw);
  if (!release) {
    log::error(kUpdaterLogTarget, "failed to deserialize update response: {}",
               release.error().text());
    attempt.failure = release.error();
    return attempt;
  }
  log::debug(kUpdaterLogTarget, "parsed release response {}", release_text(*release));
  attempt.release = std::move(*release);
  attempt.raw = std::move(raw);
  return attempt;
}

}  // namespace

std::string rfc3339_text(std::string_view time) {
  std::string text(time.substr(0, 19));
  text[10] = 'T';
  std::size_t at = 19;
  if (at < time.size() && time[at] == '.') {
    std::size_t end = at + 1;
    while (end < time.size() && time[end] >= '0' && time[end] <= '9') ++end;
    auto fraction = std::string(time.substr(at + 1, end - at - 1));
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    at = end;
  }
  auto zone = time.substr(at);
  text += zone == "Z" || zone == "z" || zone == "+00:00" || zone == "-00:00" ? std::string("Z")
                                                                             : std::string(zone);
  return text;
}

std::string updater_user_agent() { return fmt::format("quorvel-updater/{}", config::kVersion); }

bool versions_differ(const Version& current, const Version& release) {
  return !(current == release);
}

Result<Updater> build_updater(UpdaterBuilder builder) {
  Updater updater;
  updater.endpoints = builder.endpoints.value_or(builder.config.endpoints);
  if (updater.endpoints.empty()) return fail(std::string(kNoEndpointsText));
  updater.settings = std::move(builder);
  return updater;
}

Result<std::optional<Update>> check_for_update(const Updater& updater) {
  Headers headers = with_default_accept(updater.settings.headers, "application/json");
  std::optional<Error> last_failure;
  std::optional<Attempt> kept;
  for (const auto& endpoint : updater.endpoints) {
    auto attempt = QV_TRY(ask_endpoint(updater, endpoint, headers));
    if (attempt.no_content) return std::optional<Update>();
    if (attempt.failure) last_failure = attempt.failure;
    if (attempt.release) {
      last_failure.reset();
      kept = std::move(attempt);
      break;
    }
  }
  if (last_failure) return fail(*last_failure);
  if (!kept) return fail(std::string(kNoValidReleaseText));
  const RemoteRelease& release = *kept->release;
  const Version& current = updater.settings.current_version;
  bool is_update = updater.settings.comparator
                       ? updater.settings.comparator(current, release.version)
                       : compare_versions(release.version, current) > 0;
  if (!is_update) return std::optional<Update>();
  auto platform = QV_TRY(choose_platform(release, updater.settings.target));
  Update update;
  update.current_version = version_text(current);
  update.version = version_text(release.version);
  update.date = release.pub_date;
  update.body = release.notes;
  update.download_url = platform.url;
  update.signature = platform.signature;
  update.raw_json = std::move(*kept->raw);
  update.target = updater.settings.target.value_or(std::string(kOsWord));
  update.config = updater.settings.config;
  update.headers = updater.settings.headers;
  // The check's limit is not the download's: a download sets its own.
  update.proxy = updater.settings.proxy;
  update.trust_file = updater.settings.trust_file;
  return std::optional<Update>(std::move(update));
}

}  // namespace quorvel::updater
