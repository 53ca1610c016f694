// The one HTTP client of every team-service request, the limited reading of
// its answers' bodies, and the wording of its error answers.
//
// Threads: any; the client is shared and `send` blocks the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/http/http_client.h"

namespace quorvel::projects {

inline constexpr std::string_view kAccessLost =
    "This computer no longer has access to the workspace. An owner changed or removed this "
    "member's "
    "access. Ask an owner to restore it, then sign in again.";
inline constexpr std::chrono::seconds kTeamServiceTimeLimit{25};
inline constexpr std::size_t kErrorBodyLimit = 16'384;
inline constexpr std::size_t kSuccessBodyLimit = 65'536;

// Created on first use; 25 s per request unless the request sets its own.
const http::Client& nimbra_http_client();

// Sends through that client. A body that cannot be read whole (over the
// request's `body_limit`, or cut off after the head) is no failure here: the
// status decides, and `read_body_limited` reports the body's fault to a
// reader that needs the body.
Result<http::Response> send_team_request(http::Request request);

// The body as one JSON document: over `limit` bytes fails with
// "The server response exceeded the allowed size."; a body the client could
// not read whole with its reason; a syntax error (an empty body too) with
// "{message} at line L column C".
Result<nlohmann::ordered_json> read_body_limited(const http::Response& response, std::size_t limit);

// The trimmed "error.message" of an error answer; the access-lost sentence
// for "Vault not found." and "Organization not found."; `fallback` when the
// message is missing, blank or "Not found.".
std::string access_lost_message(const nlohmann::ordered_json& value, std::string_view fallback);

// "500 Internal Server Error": the number and its standard reason phrase,
// "<unknown status code>" for a code without one.
std::string status_with_reason(long status);

}  // namespace quorvel::projects
