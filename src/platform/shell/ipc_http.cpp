#include "platform/shell/ipc_http.h"

#include "platform/shell/asset_protocol.h"

namespace quorvel::shell {

HttpAnswer http_answer(const ReplyValue& reply) {
  if (reply.ok) return HttpAnswer{200, "application/json", reply.text, false};
  return HttpAnswer{400, "text/plain; charset=utf-8", reply.text, true};
}

HttpAnswer http_refusal(int status, std::string sentence) {
  return HttpAnswer{status, "text/plain; charset=utf-8", std::move(sentence), true};
}

std::optional<std::string> command_from_path(std::string_view encoded) {
  auto name = percent_decode(encoded);
  if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
  return name;
}

Result<Payload> payload_from_body(std::string_view content_type, std::string body,
                                  const std::map<std::string, std::string>& headers) {
  if (content_type.starts_with("application/octet-stream")) {
    RawBody raw{std::move(body), {}};
    for (const auto& [name, value] : headers) {
      if (!name.starts_with("x-qv-")) raw.headers.emplace(name, value);
    }
    return Payload(std::move(raw));
  }
  if (body.empty()) return Payload(Json::object());
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) return fail("The request body is not JSON.");
  return Payload(std::move(value));
}

}  // namespace quorvel::shell
