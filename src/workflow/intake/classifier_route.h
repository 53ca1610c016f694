// The routes of one classifier reading and the request to the decision
// model's primary route: the workspace's classifier endpoint or Workers AI
// with the user's own token. Credentials go only to https addresses, or to
// http on a loopback host; an address with a user name, a password or a
// query is refused before anything is sent.
//
// Threads: a backend is cheap to copy and owned by the reading that built
// it; `ask_classifier_model` blocks the calling thread (at most two
// attempts, each bounded by the caller's limit).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "platform/http/http_client.h"
#include "workflow/intake/judge.h"

namespace quorvel::workflow::intake {

class DecisionCacheStatus;

inline constexpr std::string_view kUnsafeClassifierUrl =
    "The classifier address must use HTTPS (HTTP only on this machine) and carry no credentials "
    "or query.";
inline constexpr std::string_view kWorkersAiBase = "https://api.cloudflare.com/client/v4";

struct PrimaryRoute {
  enum class Kind { OwnToken, Workspace };
  Kind kind = Kind::OwnToken;
  std::string url;
  std::string bearer;
  std::string model{kModelWord};
  std::string vault = {};  // workspace endpoint only
};

struct CacheBinding {
  std::string scope;
  std::uint64_t epoch = 0;
};

struct ChatFallback {
  enum class Api { AnthropicMessages, OpenAiCompletions };
  std::string base_url;  // without trailing "/"
  std::string api_key;
  std::string model;  // the id after the first "/"
  std::string name;   // the whole "provider/model"
  Api api = Api::AnthropicMessages;
};

struct ClassifierBackend {
  std::optional<PrimaryRoute> primary;
  std::optional<CacheBinding> cache_binding;
  std::optional<ChatFallback> fallback;
  std::shared_ptr<const http::Client> client;            // own token and fallback
  std::shared_ptr<const http::Client> workspace_client;  // workspace endpoint
  std::shared_ptr<DecisionCacheStatus> cache;
  // Waits between attempts and measures the asks; the system's when none.
  std::shared_ptr<const Clock> clock;
};

// The backend's clock, or the system's when it has none.
const Clock& classifier_clock(const ClassifierBackend& backend);

// https with any host, or http with localhost, 127.0.0.1 or [::1]; no user
// name, password or query.
Result<void> check_credential_url(std::string_view url);

// "{base}/accounts/{account}/ai/run/@cf/cloudflare/juvo", every trailing "/"
// of the base (the public one when none) removed.
std::string own_token_url(const std::optional<std::string>& base_url, std::string_view account_id);

// "503 Service Unavailable", or "<code> <unknown status code>".
std::string status_text(long status);

// One group to the primary route. The reply is marked "juvo", calibrated.
Result<Json> ask_classifier_model(const ClassifierBackend& backend, const PrimaryRoute& route,
                                  const Json& state, const Json& questions,
                                  std::chrono::milliseconds time_limit);

}  // namespace quorvel::workflow::intake
