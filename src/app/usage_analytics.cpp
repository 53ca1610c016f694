/*
 * Sends one named event to the collector over HTTP and turns each way it can fail into an error
 * for the caller. `send_usage_event` first has the address checked and completed, then builds the
 * JSON body and posts it through a client shared by all calls. The session id is made once and
 * reused until the process ends.
 */
#include "app/usage_analytics.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/time.h"
#include "config/app_config.h"
#include "platform/http/http_client.h"
#include "platform/http/url.h"
#include "settings/app_settings.h"

namespace quorvel::app {
namespace {

constexpr auto kSendTimeLimit = std::chrono::seconds(5);

bool is_loopback(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// One session per process: the collector counts starts, not users.
const std::string& process_session_id() {
  // Made on the first call; initialisation of a function-local static is thread-safe, so
  // concurrent first senders get the same id.
  static const std::string id = uuid_v4();
  return id;
}

}  // namespace

Result<std::string> analytics_event_url(std::string_view base_url) {
  auto parts = http::parse_url(base_url);
  if (!parts) return fail(fmt::format("analytics address \"{}\" is not a URL", base_url));
  if (parts->has_user || parts->has_password || parts->has_query || parts->has_fragment) {
    return fail(fmt::format("analytics address \"{}\" carries credentials, a query or a fragment",
                            base_url));
  }
  const bool secure = parts->scheme == "https";
  if (!secure && !(parts->scheme == "http" && is_loopback(parts->host))) {
    return fail(fmt::format("analytics address \"{}\" must use https", base_url));
  }
  // Trailing slashes go first because the event path starts with one: "/base//" becomes
  // "/base/api/v0/event", and "/" alone becomes "/api/v0/event".
  std::string path = parts->path;
  while (path.ends_with('/')) path.pop_back();
  parts->path = path + std::string(kAnalyticsEventPath);
  return http::compose_url(*parts);
}

std::string usage_event_body(std::string_view event, std::string_view session_id) {
  // The ordered JSON type keeps the keys as written here. "props" is an explicit empty object, so
  // it is written as {} and not as null.
  nlohmann::ordered_json body = {
      {"timestamp", now_iso8601()},
      {"sessionId", session_id},
      {"eventName", event},
      {"systemProps",
       {{"isDebug", false},
        {"locale", "en"},
        {"osName", "Linux"},
        {"osVersion", ""},
        {"appVersion", config::kVersion},
        {"sdkVersion", fmt::format("quorvel@{}", config::kVersion)}}},
      {"props", nlohmann::ordered_json::object()},
  };
  return body.dump();
}

Result<void> send_usage_event(std::string_view base_url, std::string_view event) {
  auto url = QV_TRY(analytics_event_url(base_url));
  // Built on the first send and reused afterwards, with the time limit fixed at that point.
  static const http::Client client(kSendTimeLimit);
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"},
                     {"App-Key", std::string(kAnalyticsAppKey)}};
  request.body = usage_event_body(event, process_session_id());
  request.body_limit = 64 * 1024;
  auto answer = client.send(request);
  if (!answer)
    return fail(Error::with_cause(fmt::format("could not send \"{}\"", event), answer.error()));
  // Redirects count as failures too if they arrive here: 204 passes, 302 does not.
  if (answer->status < 200 || answer->status >= 300) {
    return fail(
        fmt::format("the analytics service answered \"{}\" with status {}", event, answer->status));
  }
  return ok();
}

// Any value present in the settings wins, even an empty one; only an absent value selects the
// built-in address.
std::string configured_analytics_url() {
  auto configured = settings::read_app_settings().analytics_url;
  return configured ? *configured : std::string(kBuiltInAnalyticsUrl);
}

}  // namespace quorvel::app
