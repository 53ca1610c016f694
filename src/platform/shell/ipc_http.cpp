#include "platform/shell/ipc_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "base/json_reader.h"
#include "platform/shell/asset_protocol.h"

namespace quorvel::shell {
namespace {

// The key is named only when it is a plain word, since it comes from the page.
Error duplicate_key(json::Position position, std::string_view key) {
  const bool plain =
      !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
      });
  return json::error_at(position,
                        plain ? fmt::format("duplicate field `{}`", key) : "duplicate field");
}

// The value as the command layer holds it, members in the order sent. The
// reader bounds the depth, so this recursion is bounded too.
Result<Json> call_value(json::Value value) {
  switch (value.kind()) {
    case json::Kind::kNull:
      return Json(nullptr);
    case json::Kind::kBoolean:
      return Json(value.boolean());
    case json::Kind::kNumber:
      switch (value.number_class()) {
        case json::NumberClass::kUnsigned:
          return Json(value.unsigned_value());
        case json::NumberClass::kSigned:
          return Json(value.signed_value());
        case json::NumberClass::kFloat:
        case json::NumberClass::kBigInteger:
          return Json(value.as_double());
      }
      return Json(nullptr);
    case json::Kind::kString:
      return Json(std::string(value.string()));
    case json::Kind::kArray: {
      Json list = Json::array();
      auto& elements = *list.get_ptr<Json::array_t*>();
      elements.reserve(value.size());
      for (std::size_t i = 0; i < value.size(); ++i)
        elements.push_back(QV_TRY(call_value(value.element(i))));
      return list;
    }
    case json::Kind::kObject:
      break;
  }
  Json object = Json::object();
  auto& members = *object.get_ptr<Json::object_t*>();
  members.reserve(value.size());
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!seen.insert(value.key(i)).second)
      return std::unexpected(duplicate_key(value.key_position(i), value.key(i)));
    members.emplace_back(std::string(value.key(i)), QV_TRY(call_value(value.member_value(i))));
  }
  return object;
}

}  // namespace

HttpAnswer http_answer(ReplyValue reply) {
  if (reply.ok) return HttpAnswer{200, "application/json", std::move(reply.text), false};
  return HttpAnswer{400, "text/plain; charset=utf-8", std::move(reply.text), true};
}

HttpAnswer http_refusal(int status, std::string sentence) {
  return HttpAnswer{status, "text/plain; charset=utf-8", std::move(sentence), true};
}

std::optional<std::string> command_from_path(std::string_view encoded) {
  auto name = percent_decode(encoded);
  if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
  return name;
}

CallHeaders call_headers(const std::map<std::string, std::string>& headers) {
  CallHeaders kept;
  for (const auto& [name, value] : headers) {
    if (!name.starts_with("x-qv-")) kept.emplace(name, value);
  }
  return kept;
}

Result<Payload> payload_from_body(std::string_view content_type, std::string body,
                                  const std::map<std::string, std::string>& headers) {
  if (content_type.starts_with("application/octet-stream"))
    return Payload(RawBody{std::move(body), call_headers(headers)});
  if (body.empty()) return Payload(Json::object());
  // The strict reader: iterative, at most json::kMaxDepth levels, so no
  // body can exhaust the stack of the thread that reads or copies it.
  auto document = json::parse_document(body);
  if (!document) {
    if (document.error().kind() == ErrorKind::kRefused) return fail(document.error());
    return fail("The request body is not JSON.");
  }
  auto value = call_value(document->root());
  if (!value) return fail(value.error());
  return Payload(std::move(*value));
}

}  // namespace quorvel::shell
