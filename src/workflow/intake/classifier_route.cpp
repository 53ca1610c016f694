/*
 * Sends one group of questions to the primary route and turns the HTTP reply into a marked JSON
 * answer or an error. The address is checked before any request is built, and the same check is
 * offered to the code that chooses routes. A request is tried at most twice, and between the tries
 * the thread sleeps on the backend's clock, so a manual clock can drive the wait.
 */
#include "workflow/intake/classifier_route.h"

#include <fmt/format.h>

#include <limits>

#include "base/ids.h"
#include "platform/http/status_text.h"
#include "platform/http/url.h"

namespace quorvel::workflow::intake {
namespace {

// Through the clock's own pause, which a manual clock's jumps wake (a wait
// on a condition nobody notifies would never end on one).
void wait_for(const ClassifierBackend& backend, std::chrono::milliseconds pause) {
  if (pause.count() <= 0) return;
  sleep_through(classifier_clock(backend), pause);
}

// Whole seconds, digits with an optional leading "+"; anything else is absent.
// A wait past the counter's range stays a long one.
std::optional<std::uint64_t> retry_after_seconds(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  // One plus sign is dropped, so "+5" reads as 5, while "++5" and "+" alone are absent.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test runs before the multiplication, so the sum can't wrap around. Once the value has
    // reached the maximum, further digits keep it there.
    seconds = seconds > (kMost - digit) / 10 ? kMost : seconds * 10 + digit;
  }
  return seconds;
}

}  // namespace

// The reference points into the backend's own clock when it has one, so it mustn't outlive that
// clock.
const Clock& classifier_clock(const ClassifierBackend& backend) {
  if (backend.clock) return *backend.clock;
  return *SystemClock::instance();
}

// An address that can't be parsed gets the same error text as a forbidden one, and the text
// doesn't repeat the address, which might hold a password.
Result<void> check_credential_url(std::string_view url) {
  const auto parts = http::parse_url(url);
  if (!parts) return fail(std::string(kUnsafeClassifierUrl));
  const bool loopback =
      parts->host == "localhost" || parts->host == "127.0.0.1" || parts->host == "[::1]";
  // Plain http passes only when the host is one of the three loopback spellings above, compared
  // literally; another name that resolves to this machine is refused.
  const bool scheme_ok = parts->scheme == "https" || (parts->scheme == "http" && loopback);
  if (!scheme_ok || parts->has_user || parts->has_password || parts->has_query)
    return fail(std::string(kUnsafeClassifierUrl));
  return ok();
}

std::string own_token_url(const std::optional<std::string>& base_url, std::string_view account_id) {
  std::string base = base_url ? *base_url : std::string(kWorkersAiBase);
  while (base.ends_with('/')) base.pop_back();
  return fmt::format("{}/accounts/{}/ai/run/@cf/cloudflare/{}", base, account_id, kModelWord);
}

std::string status_text(long status) {
  return http::status_with_phrase(status, "<unknown status code>");
}

Result<Json> ask_classifier_model(const ClassifierBackend& backend, const PrimaryRoute& route,
                                  const Json& state, const Json& questions,
                                  std::chrono::milliseconds time_limit) {
  // Checked again at the point of sending, since a route is a plain struct that can be filled
  // without passing the chooser.
  if (auto safe = check_credential_url(route.url); !safe) return fail(safe.error());
  const bool workspace = route.kind == PrimaryRoute::Kind::Workspace;
  const auto& client =
      workspace && backend.workspace_client ? backend.workspace_client : backend.client;
  if (!client) return fail("no HTTP client for the classifier");
  // Serialised once, outside the loop, so both attempts carry identical bytes.
  const std::string body = compact(build_classifier_request(route.model, state, questions));
  std::string idempotency_key = workspace ? uuid_v4() : std::string();
  // The second pass can't continue: both continue statements require attempt 1, so it ends in a
  // return.
  for (int attempt = 1;; ++attempt) {
    http::Request request;
    request.method = "POST";
    request.url = route.url;
    request.headers = {{"Authorization", "Bearer " + route.bearer},
                       {"Content-Type", "application/json"}};
    if (workspace) {
      request.headers.emplace_back("x-quorvel-vault", route.vault);
      request.headers.emplace_back("idempotency-key", idempotency_key);
    }
    request.body = body;
    request.time_limit = time_limit;
    auto response = client->send(request);
    if (!response) {
      // No reply arrived, so the workspace can't be known to have missed the request. The retry
      // keeps the idempotency key, which lets the receiver recognise a repeat.
      if (attempt == 1) {
        wait_for(backend, std::chrono::milliseconds(300));
        continue;
      }
      return fail(response.error().text());
    }
    // Parsing doesn't throw; a body that isn't JSON becomes null and shows as "null" in the error
    // texts below.
    const Json reply = Json::parse(response->body, nullptr, false);
    const Json read = reply.is_discarded() ? Json() : reply;
    const long status = response->status;
    if (status >= 200 && status <= 299) {
      Json taken = read;
      // The answers may sit inside a "result" envelope or at the top level, and both shapes are
      // accepted. Success without an "answers" object is still a failure, and isn't retried.
      if (read.is_object() && read.contains("result") && read["result"].is_object())
        taken = read["result"];
      if (taken.is_object() && taken.contains("answers") && taken["answers"].is_object()) {
        taken["backend"] = kBackendPrimary;
        taken["calibrated"] = true;
        return taken;
      }
      return fail(fmt::format("no answers in {}", compact(taken)));
    }
    if (status == 429 || (status >= 500 && status <= 599)) {
      // The header's date form isn't understood and counts as absent, which leads to the short
      // default pause.
      const auto retry_after = retry_after_seconds(response->header("Retry-After"));
      // A long wait is handed to the caller instead of blocking the thread: "30" fails at once
      // with "retry after 30s", while "0" and "1" go on to the retry.
      if (retry_after && *retry_after > 1) {
        return fail(fmt::format("HTTP {}, retry after {}s: {}", status_text(status), *retry_after,
                                compact(read)));
      }
      // The server did answer this time, so the next attempt goes out as a new request under a new
      // key.
      if (workspace) idempotency_key = uuid_v4();
      if (attempt == 1) {
        // The value is 0 or 1 here, so the multiplication can't overflow: 1 waits 1000 ms, 0
        // doesn't wait, and no header waits 300 ms.
        wait_for(backend, retry_after
                              ? std::chrono::milliseconds(static_cast<long>(*retry_after) * 1000)
                              : std::chrono::milliseconds(300));
        continue;
      }
    }
    return fail(fmt::format("HTTP {}: {}", status_text(status), compact(read)));
  }
}

}  // namespace quorvel::workflow::intake
