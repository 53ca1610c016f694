// The one sender of requests to the cloud sandbox service: it picks the
// credential (the task's token for the task's own calls, the workspace key
// otherwise), sends an optional JSON body within the caller's time limit,
// renews a refused task token once and sends again, and gives the status,
// the JSON body (null when empty or not JSON) and the Retry-After hint.
// The layers above it turn statuses into one-sentence errors.
//
// Threads: any; every call blocks the caller for the exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.h"
#include "platform/http/http_client.h"
#include "sandbox/cloudflare/cloud_client.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kNoAnswer = "The cloud sandbox did not answer";
inline constexpr std::string_view kTaskCredentialRefused =
    "The cloud sandbox refused this task's own credential";
inline constexpr std::string_view kWorkspaceKeyRefused =
    "The cloud sandbox refused this workspace's zuf key";
// Bodies longer than this, like bodies cut off, are read as empty.
inline constexpr std::size_t kCloudBodyLimit = 8 << 20;

struct CloudResponse {
  std::optional<std::chrono::seconds> retry_after;
  nlohmann::ordered_json body;
  std::uint16_t status = 0;
};

struct StatusAndBody {
  std::uint16_t status = 0;
  nlohmann::ordered_json body;
};

// A request that was sent and got no answer (the service may have acted on
// it): "The cloud sandbox did not answer", the transport failure its cause.
struct CloudUnanswered {
  Error error;
};
using CloudAnswer = std::variant<CloudResponse, CloudUnanswered>;

// The answer, or the exchange that got none; fails only when nothing could
// be sent (a credential that yields no token) or the task's token was
// refused twice.
Result<CloudAnswer> ask_cloud_sandbox(std::chrono::milliseconds time_limit, std::string_view method,
                                      const CloudSandboxClient& client, std::string_view path,
                                      const nlohmann::ordered_json* body = nullptr);

// `ask_cloud_sandbox` with an unanswered exchange as its failure.
Result<CloudResponse> send_to_cloud_sandbox(std::chrono::milliseconds time_limit,
                                            std::string_view method,
                                            const CloudSandboxClient& client, std::string_view path,
                                            const nlohmann::ordered_json* body = nullptr);
Result<StatusAndBody> send_for_status(std::chrono::milliseconds time_limit, std::string_view method,
                                      const CloudSandboxClient& client, std::string_view path,
                                      const nlohmann::ordered_json* body = nullptr);
// The body of a 2xx answer; any other status is its error sentence.
Result<nlohmann::ordered_json> send_checked(std::chrono::milliseconds time_limit,
                                            std::string_view method,
                                            const CloudSandboxClient& client, std::string_view path,
                                            const nlohmann::ordered_json* body = nullptr);
// `send_checked` within the client's request time limit.
Result<nlohmann::ordered_json> send_cloud_request(const CloudSandboxClient& client,
                                                  std::string_view method, std::string_view path,
                                                  std::optional<nlohmann::ordered_json> body = {});

// None for 2xx; 401 is the workspace key's refusal; else the body's
// "error" string, else "The cloud sandbox answered HTTP {status}".
std::optional<Error> cloud_sandbox_status_error(std::uint16_t status,
                                                const nlohmann::ordered_json& body);

// "retry-after" as a positive whole number of seconds ("+" allowed).
std::optional<std::chrono::seconds> retry_after_delay(const http::Response& response);

// The time limit, the body limit and a JSON body with its content type.
void prepare_cloud_request(http::Request& request, std::chrono::milliseconds time_limit,
                           const nlohmann::ordered_json* body);
// One exchange on the client's HTTP client; a transport failure is
// "The cloud sandbox did not answer" with it as the cause.
Result<http::Response> exchange_with_cloud(const CloudSandboxClient& client,
                                           const http::Request& request);

// The body as JSON, or null when it is empty or not JSON. A key an object
// gives twice is kept as a second member (lookups find the first), so that
// a record read from the value's text refuses it with "duplicate field"
// where the record reads it, and nothing else of the body is lost.
nlohmann::ordered_json parse_cloud_body(std::string_view body);

}  // namespace quorvel::sandbox
