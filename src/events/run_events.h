// Events about the running of a session rather than its conversation:
// "api_retry", "error" (with its `ErrorSource`), "execution_trace" (one
// workflow executor record, kept whole), "sandbox_rewind_requested" (a rewound
// prompt a sandbox's agent has still to apply) and "model_request_started".
// Plain values: copy and move freely, use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "events/json_value.h"
#include "events/schema_kit.h"

namespace quorvel::events {

enum class ErrorSource { Harness, Parser, Process };
inline constexpr std::array<std::string_view, 3> kErrorSourceNames = {"harness", "parser",
                                                                      "process"};

constexpr auto json_schema(json::For<ErrorSource>) {
  return schema::unit_enum<ErrorSource>(kErrorSourceNames);
}

struct SandboxRewindRequest {
  std::string request_id;
  std::optional<std::string> client_message_id;
  std::optional<std::string> text;
  // How many user messages of the log have exactly this text, this one included.
  std::uint64_t occurrence = 0;
  bool operator==(const SandboxRewindRequest&) const = default;
};

constexpr auto json_schema(json::For<SandboxRewindRequest>) {
  using Request = SandboxRewindRequest;
  return json::record<Request>(
      "SandboxRewindRequest", json::required("requestId", &Request::request_id),
      json::optional("clientMessageId", &Request::client_message_id).omit_when_none(),
      json::optional("text", &Request::text).omit_when_none(),
      json::required("occurrence", &Request::occurrence));
}

namespace payload {

struct ModelRequestStarted {
  bool operator==(const ModelRequestStarted&) const = default;
};

struct ApiRetry {
  std::uint32_t attempt = 0;
  std::uint32_t max_retries = 0;
  std::optional<std::uint32_t> status;
  std::optional<std::string> reason;
  bool operator==(const ApiRetry&) const = default;
};

// Named after its tag; qualify as `payload::Error` beside quorvel::Error.
struct Error {
  ErrorSource source = ErrorSource::Harness;
  std::string message;
  // The agent no longer runs for the session because of this error.
  bool fatal = false;
  bool operator==(const Error&) const = default;
};

struct ExecutionTrace {
  std::string execution_id;
  // The driver's record, kept whole; null is a value.
  JsonValue data;
  bool operator==(const ExecutionTrace&) const = default;
};

constexpr auto json_schema(json::For<ApiRetry>) {
  return json::record<ApiRetry>("ApiRetry", json::required("attempt", &ApiRetry::attempt),
                                json::required("maxRetries", &ApiRetry::max_retries),
                                json::optional("status", &ApiRetry::status),
                                json::optional("reason", &ApiRetry::reason));
}

constexpr auto json_schema(json::For<Error>) {
  return json::record<Error>("Error", json::required("source", &Error::source),
                             json::required("message", &Error::message),
                             json::defaulted("fatal", &Error::fatal));
}

constexpr auto json_schema(json::For<ExecutionTrace>) {
  return json::record<ExecutionTrace>("ExecutionTrace",
                                      json::required("executionId", &ExecutionTrace::execution_id),
                                      json::required("data", &ExecutionTrace::data));
}

using SandboxRewindRequested = SandboxRewindRequest;

}  // namespace payload
}  // namespace quorvel::events
