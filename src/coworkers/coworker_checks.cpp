/*
 * Checks what the interface hands over before it is sent, and gives back the cleaned body or the
 * sentence of the first broken rule. The public functions share the small JSON readers at the top,
 * which turn a missing or wrongly typed value into a blank instead of throwing. Checks run in a
 * fixed order and stop at the first failure, so reordering them changes which sentence the user
 * sees. Nothing is kept between calls.
 */
#include "coworkers/coworker_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>

#include "base/text.h"
#include "platform/http/url.h"

namespace quorvel::coworkers {
namespace {

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

// The value in double quotes, its quotes and backslashes escaped.
std::string quoted(const Json& value) {
  std::string out = "\"";
  for (const char c : text_of(value)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A whole number, a very large one held at the top of the range; none for
// anything else (fractions and exponents included).
std::optional<std::int64_t> whole_number(const Json& value) {
  // The unsigned case comes first because is_number_integer is true for it too, and reading 2^63
  // as signed would wrap to a negative number that passes an upper limit. Here it becomes
  // INT64_MAX, while 24.0 gives none.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Takes any rule name and checks only the word: {"editFiles":"maybe"} fails naming editFiles and
// "maybe", and a value that is not text is shown as empty quotes.
Result<void> check_rules(const Json& rules) {
  if (!rules.is_object()) return fail("rules are an object");
  for (const auto& [key, value] : rules.items()) {
    const std::string word = text_of(value);
    if (!value.is_string() || (word != "allow" && word != "ask" && word != "block"))
      return fail(fmt::format("A rule is allow, ask or block; {} was {}.", key, quoted(value)));
  }
  return ok();
}

Result<void> check_check_in(const Json& check_in) {
  if (!check_in.is_object()) return ok();
  if (auto hours = check_in.find("everyHours"); hours != check_in.end()) {
    const auto n = whole_number(*hours);
    // Fractions fail too: 1 and 24 pass, while 0, 25 and 1.5 do not.
    if (!n || *n < 1 || *n > 24) return fail(std::string(kCheckInHours));
  }
  if (auto most = check_in.find("maxPerDay"); most != check_in.end()) {
    if (const auto n = whole_number(*most); n && *n > 24) return fail(std::string(kCheckInsPerDay));
  }
  return ok();
}

bool is_blank(const Json* value) {
  return value == nullptr || !value->is_string() || text::trim(value->get<std::string>()).empty();
}

// The pointer reaches into the object and may dangle once the object changes, so callers finish
// filling it first.
const Json* member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Fields of a text split at runs of Unicode white space.
std::size_t field_count(std::string_view text) {
  std::size_t count = 0;
  bool in_field = false;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    // A step of at least one byte keeps the loop moving even if decode reports no length.
    pos += std::max<std::size_t>(1, text::decode(text, pos, c));
    const bool space = text::is_whitespace(c);
    // Counted on entering a field, so runs of spaces add nothing: "0  9 * * 1" gives 5.
    if (!space && !in_field) ++count;
    in_field = !space;
  }
  return count;
}

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return text;
}

}  // namespace

Result<Json> validate_coworker_patch(const Json& patch) {
  if (!patch.is_object()) return fail(std::string(kNothingToChange));
  // Looked at in byte order of the keys, so the first fault is the same
  // whatever order the interface wrote them in.
  std::map<std::string, const Json*> members;
  // The pointers lead into patch, which outlives the map. With the name "x" and a job of 2,001
  // characters, the job is reported even when the name was written first, because "job" sorts
  // before "name".
  for (const auto& [key, value] : patch.items()) members[key] = &value;
  Json out = Json::object();
  for (const auto& [key, value] : members) {
    if (key == "job") {
      std::string job = trimmed(text_of(*value));
      if (text::count_chars(job) > 2000) return fail(std::string(kJobLength));
      out[key] = std::move(job);
    } else if (key == "name") {
      std::string name = trimmed(text_of(*value));
      const auto length = text::count_chars(name);
      if (length < 2 || length > 40) return fail(std::string(kNameLength));
      out[key] = std::move(name);
    } else if (key == "rules") {
      QV_TRY_VOID(check_rules(*value));
      out[key] = *value;
    } else if (key == "paused") {
      if (!value->is_boolean()) return fail("paused is true or false");
      out[key] = *value;
    } else if (key == "checkIn") {
      QV_TRY_VOID(check_check_in(*value));
      out[key] = *value;
    } else {
      return fail(fmt::format("{} is not something a coworker has.", key));
    }
  }
  // The interface's order is kept for what is sent.
  Json ordered = Json::object();
  // Every key of patch is in out by now, since an unknown one has already returned, so this lookup
  // never adds a null.
  for (const auto& [key, value] : patch.items()) ordered[key] = out[key];
  return ordered;
}

Result<std::string> validate_coworker_message(std::string_view text) {
  std::string message = trimmed(text);
  if (message.empty()) return fail(std::string(kEmptyMessage));
  if (text::count_chars(message) > 20'000) return fail(std::string(kLongMessage));
  return message;
}

Result<Json> validate_coworker_routine(const Json& value, bool partial) {
  Json body = Json::object();
  if (value.is_object()) {
    // Only these keys are carried over; others are dropped without an error, unlike in a patch,
    // and a value that is no object leaves the body empty.
    for (const char* key : {"name", "prompt", "cron", "at", "enabled", "watch"})
      if (const Json* given = member(value, key)) body[key] = *given;
  }
  if (!partial) {
    if (is_blank(member(body, "name")) || is_blank(member(body, "prompt")))
      return fail(std::string(kRoutineNeedsName));
    // Equal answers mean that both are blank or both are given; exactly one must be set.
    if (is_blank(member(body, "cron")) == is_blank(member(body, "at")))
      return fail(std::string(kRoutineWhen));
  }
  // Runs for updates too, but only when a cron text is given. It counts the fields and does not
  // look at their content.
  if (const Json* cron = member(body, "cron");
      !is_blank(cron) && field_count(cron->get<std::string>()) != 5)
    return fail(std::string(kCronFields));
  if (const Json* watch = member(body, "watch"); watch && watch->is_object()) {
    if (const Json* url = member(*watch, "url"); url && url->is_string()) {
      auto parsed = http::parse_url(url->get<std::string>());
      if (!parsed) return fail(Error::with_cause(std::string(kWatchNotUrl), parsed.error()));
      if (parsed->scheme != "http" && parsed->scheme != "https")
        return fail(std::string(kWatchScheme));
    }
  }
  return body;
}

Result<std::string> validate_secret_name(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The size counts bytes, which are the same as characters for any name that passes, since only
  // ASCII gets through.
  if (name.empty() || name.size() > 64 || !letter(name.front()))
    return fail(std::string(kSecretName));
  for (const char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-')
      return fail(std::string(kSecretName));
  return std::string(name);
}

Result<std::string> secret_origin(std::string_view text) {
  const auto given = text::trim(text);
  auto parsed = given.empty() ? Result<http::UrlParts>(fail(std::string(kOriginNotUrl)))
                              : http::parse_url(given);
  if (!parsed) return fail(std::string(kOriginNotUrl));
  if (parsed->scheme != "https" || parsed->has_user || parsed->has_password || parsed->host.empty())
    return fail(std::string(kOriginNotHttps));
  std::string origin = "https://" + ascii_lower(parsed->host);
  if (parsed->port && *parsed->port != "443") origin += ":" + *parsed->port;
  return origin;
}

Result<SecretPut> validate_secret_put(std::string_view name, std::string_view origin,
                                      std::string_view scheme,
                                      const std::optional<std::string>& header, std::string value) {
  SecretPut put;
  put.name = QV_TRY(validate_secret_name(text::trim(name)));
  put.origin = QV_TRY(secret_origin(origin));
  if (scheme != "bearer" && scheme != "basic" && scheme != "header")
    return fail(std::string(kSecretScheme));
  put.scheme = std::string(scheme);
  if (header) {
    std::string named = trimmed(*header);
    if (!named.empty()) put.header = std::move(named);
  }
  if (put.scheme == "header" && !put.header) return fail(std::string(kSecretHeader));
  // Measured without the outer white space, yet the value is passed on exactly as given.
  if (text::count_chars(text::trim(value)) < 8) return fail(std::string(kSecretShort));
  put.value = std::move(value);
  return put;
}

}  // namespace quorvel::coworkers
