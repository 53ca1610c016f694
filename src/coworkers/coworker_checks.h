// What the interface sends for a coworker, checked before anything reaches
// the service: a coworker's patch, a routine, a message, a secret's name,
// origin, scheme, header and value. Each check answers the body to send or
// the one sentence of the first rule broken.
//
// Threads: any; pure.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::coworkers {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kNothingToChange = "Nothing to change.";
inline constexpr std::string_view kNameLength = "A coworker's name is 2 to 40 characters.";
inline constexpr std::string_view kJobLength = "A coworker's job is at most 2,000 characters.";
inline constexpr std::string_view kCheckInHours = "A check-in comes every 1 to 24 hours.";
inline constexpr std::string_view kCheckInsPerDay = "At most 24 check-ins a day.";
inline constexpr std::string_view kEmptyMessage = "Write something to send.";
inline constexpr std::string_view kLongMessage = "A message is at most 20,000 characters.";
inline constexpr std::string_view kRoutineNeedsName = "A routine needs a name and what to do.";
inline constexpr std::string_view kRoutineWhen =
    "A routine runs either on a schedule (cron) or once at a time, not both and not neither.";
inline constexpr std::string_view kCronFields =
    "A schedule is five cron fields, in UTC: minute hour day month weekday.";
inline constexpr std::string_view kWatchNotUrl = "The watched address is not a URL.";
inline constexpr std::string_view kWatchScheme =
    "A routine watches a web page, by its http(s) address.";
inline constexpr std::string_view kSecretName =
    "A secret's name is letters, digits, _ and -, starting with a letter.";
inline constexpr std::string_view kOriginNotUrl = "The origin is not a URL.";
inline constexpr std::string_view kOriginNotHttps =
    "A secret is used only over HTTPS, at an origin like https://api.example.com.";
inline constexpr std::string_view kSecretScheme =
    "A secret is sent as a bearer token, basic auth, or a header you name.";
inline constexpr std::string_view kSecretHeader = "Name the header the secret goes in.";
inline constexpr std::string_view kSecretShort = "A secret is at least 8 characters.";

// A create or update patch: keys among checkIn, job, name, paused, rules,
// looked at in that order; name and job trimmed, the rest copied.
Result<Json> validate_coworker_patch(const Json& patch);

// The trimmed message, within 1 to 20,000 characters.
Result<std::string> validate_coworker_message(std::string_view text);

// The routine body: name, prompt, cron, at, enabled and watch as given;
// `partial` (an update) skips the name, prompt and when checks.
Result<Json> validate_coworker_routine(const Json& value, bool partial);

// The name unchanged when it keeps the rule.
Result<std::string> validate_secret_name(std::string_view name);
// "https://{host}[:{port}]" of an HTTPS address without user information.
Result<std::string> secret_origin(std::string_view text);

struct SecretPut {
  std::string name;
  std::string origin;
  std::string scheme;
  std::optional<std::string> header;
  std::string value;
};
// The store body's parts, every rule checked in its order (the id is
// checked after these by the command).
Result<SecretPut> validate_secret_put(std::string_view name, std::string_view origin,
                                      std::string_view scheme,
                                      const std::optional<std::string>& header, std::string value);

}  // namespace quorvel::coworkers
