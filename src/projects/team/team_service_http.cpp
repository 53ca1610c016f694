#include "projects/team/team_service_http.h"

#include <fmt/format.h>

#include <utility>

#include "base/json_codec.h"
#include "base/text.h"

namespace quorvel::projects {

const http::Client& nimbra_http_client() {
  static const http::Client client(kTeamServiceTimeLimit);
  return client;
}

Result<nlohmann::ordered_json> read_body_limited(const http::Response& response,
                                                 std::size_t limit) {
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
  if (trimmed == "Vault not found." || trimmed == "Organization not found.") {
    return std::string(kAccessLost);
  }
  return trimmed;
}

std::string status_with_reason(long status) {
  static const std::pair<long, std::string_view> kPhrases[] = {
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {404, "Not Found"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {421, "Misdirected Request"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
      {403, "Forbidden"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Payload Too Large"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace quorvel::projects
