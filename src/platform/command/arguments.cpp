/*
 * Finds a command's arguments in a call and turns each into a value or the failure that carries
 * the reply sentence. Readers that take a JSON key go through `find_member`, which hands back a
 * pointer into the payload, so nothing is copied until a reader picks its value. The header,
 * raw-body, application and window readers look at the call itself and never fail over a missing
 * key.
 */
#include "platform/command/arguments.h"

#include <fmt/format.h>

namespace quorvel::command {

std::string bytes_payload_error(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string unmanaged_state_error(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command);
}

namespace arg {

Result<const Json*> find_member(const CallArguments& call, std::string_view key) {
  const auto* json = std::get_if<Json>(&call.payload);
  if (json == nullptr) return fail(bytes_payload_error(call.command, key));
  return member_of(*json, key);
}

Result<shell::Channel> ChannelArgument::read(CallArguments& call) const {
  constexpr std::string_view kExpected = "a channel reference \"__CHANNEL__:<id>\"";
  auto member = find_member(call, key);
  if (!member) return fail(member.error());
  // The result has two layers: an error for a bytes payload, and a null pointer for a missing key.
  // Both must be ruled out before `**member`.
  if (*member == nullptr) return fail(missing_key_error(call.command, key));
  const Json& json = **member;
  auto mismatch = [&](std::unexpected<Error> described) {
    return fail(invalid_argument_error(key, call.command, described.error().text()));
  };
  if (!json.is_string()) return mismatch(invalid_type(json, kExpected));
  const auto& text = json.get_ref<const std::string&>();
  if (!shell::parse_channel_id(text)) return mismatch(invalid_value(json, kExpected));
  // A call without a page asks a default-constructed WebView instead; an error from either becomes
  // the tail of the invalid-argument text.
  auto channel = call.webview ? call.webview->channel(text) : shell::WebView().channel(text);
  if (!channel) return mismatch(fail(channel.error()));
  return std::move(*channel);
}

Result<Json> AnyJson::read(CallArguments& call) const {
  auto member = find_member(call, key);
  if (!member) return fail(member.error());
  if (*member == nullptr) return fail(missing_key_error(call.command, key));
  // A member whose value is null still has a non-null pointer, so it is copied out like any other
  // value.
  return **member;
}

Result<std::optional<std::string>> Header::read(CallArguments& call) const {
  const std::string key(name);
  const shell::CallHeaders* headers = call.headers;
  // The headers of a bytes payload win over `call.headers`, even when both are present.
  if (auto* raw = std::get_if<shell::RawBody>(&call.payload)) headers = &raw->headers;
  if (headers == nullptr) return std::optional<std::string>{};
  auto found = headers->find(key);
  if (found == headers->end()) return std::optional<std::string>{};
  return std::optional<std::string>{found->second};
}

Result<std::optional<shell::RawBody>> RawBody::read(CallArguments& call) const {
  auto* raw = std::get_if<shell::RawBody>(&call.payload);
  if (raw == nullptr) return std::optional<shell::RawBody>{};
  // The payload still holds a RawBody after the move, but an emptied-out one, so a header reader
  // belongs before this one in a command's list.
  return std::optional<shell::RawBody>{std::move(*raw)};
}

Result<shell::App*> AppHandle::read(CallArguments& call) const {
  if (call.app == nullptr) {
    return fail(fmt::format("The command {} was called without an application.", call.command));
  }
  return call.app;
}

Result<std::string> CallingWindow::read(CallArguments& call) const {
  // `make_command` passes the address of the call's webview, so for a call with arguments the
  // second test is the one that detects a missing window.
  if (call.webview == nullptr || !*call.webview) {
    return fail(fmt::format("The command {} must be called from a window.", call.command));
  }
  return call.webview->window_label();
}

}  // namespace arg
}  // namespace quorvel::command
