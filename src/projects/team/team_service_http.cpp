/*
 * Sends team-service requests through one shared client and turns the answers into JSON or
 * readable messages. Sending and body reading are separate steps, so a caller can judge the status
 * first and read the body only if needed.
 */
#include "projects/team/team_service_http.h"

#include <fmt/format.h>

#include <utility>

#include "base/json_codec.h"
#include "base/text.h"
#include "platform/http/status_text.h"

namespace quorvel::projects {

const http::Client& nimbra_http_client() {
  static const http::Client client(kTeamServiceTimeLimit);
  return client;
}

Result<http::Response> send_team_request(http::Request request) {
  // Set on this function's own copy of the request; the caller's is unchanged.
  request.keep_status_of_unread_body = true;
  return nimbra_http_client().send(request);
}

Result<nlohmann::ordered_json> read_body_limited(const http::Response& response,
                                                 std::size_t limit) {
  // Checked first, because a body that was not received whole must not be parsed as if it were.
  if (response.body_failure) return fail(*response.body_failure);
  // The limit itself is allowed: with 16,384, a body of 16,384 bytes passes and one of 16,385
  // fails.
  if (response.body.size() > limit)
    return fail(Error::refused(std::string(http::kResponseTooLarge)));
  json::QuietInput quiet;
  auto value = json::read<nlohmann::ordered_json>(response.body);
  if (!value) return fail(value.error().text());
  return value;
}

std::string access_lost_message(const nlohmann::ordered_json& value, std::string_view fallback) {
  if (!value.is_object()) return std::string(fallback);
  const auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return std::string(fallback);
  const auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::string(fallback);
  const std::string trimmed(text::trim(message->get_ref<const std::string&>()));
  if (trimmed.empty() || trimmed == "Not found.") return std::string(fallback);
  // Compared after trimming but otherwise exactly, including case and the full stop; other wording
  // is returned as the service sent it.
  if (trimmed == "Vault not found." || trimmed == "Organization not found.") {
    return std::string(kAccessLost);
  }
  return trimmed;
}

std::string status_with_reason(long status) {
  return http::status_with_phrase(status, "<unknown status code>");
}

}  // namespace quorvel::projects
