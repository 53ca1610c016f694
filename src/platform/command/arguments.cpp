#include "platform/command/arguments.h"

#include <fmt/format.h>

#include <limits>

namespace quorvel::command {
namespace {

// How the mismatch names the value it got. Strings are named by their type
// only: their contents come from the page and stay out of error texts.
std::string unexpected(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", json.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", json.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", json.dump());
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unit value";
}

std::unexpected<Error> invalid_type(const Json& json, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", unexpected(json), expected));
}

std::unexpected<Error> invalid_value(const Json& json, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", unexpected(json), expected));
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_words(std::span<const std::string_view> words) {
  if (words.size() == 1) return fmt::format("`{}`", words[0]);
  if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", words[i]);
  }
  return text;
}

}  // namespace

std::string missing_key_error(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_argument_error(std::string_view key, std::string_view command,
                                   std::string_view mismatch) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, mismatch);
}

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
  if (!json->is_object()) return nullptr;
  auto found = json->find(key);
  return found == json->end() ? nullptr : &*found;
}

Result<std::string> TextValue::convert(const Json& json) const {
  if (!json.is_string()) return invalid_type(json, "a string");
  return json.get<std::string>();
}

Result<bool> YesNoValue::convert(const Json& json) const {
  if (!json.is_boolean()) return invalid_type(json, "a boolean");
  return json.get<bool>();
}

Result<std::uint64_t> convert_unsigned(const Json& json, unsigned bits) {
  const std::string expected = fmt::format("u{}", bits);
  if (json.is_number_unsigned()) {
    const auto value = json.get<std::uint64_t>();
    const std::uint64_t max =
        bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
    if (value > max) return invalid_value(json, expected);
    return value;
  }
  // The parser keeps non-negative integers unsigned, so a signed one is below zero.
  if (json.is_number_integer()) return invalid_value(json, expected);
  return invalid_type(json, expected);
}

Result<std::vector<std::string>> TextListValue::convert(const Json& json) const {
  if (!json.is_array()) return invalid_type(json, "a sequence");
  std::vector<std::string> values;
  values.reserve(json.size());
  for (const auto& element : json) {
    if (!element.is_string()) return invalid_type(element, "a string");
    values.push_back(element.get<std::string>());
  }
  return values;
}

Result<std::string_view> ChoiceValue::convert(const Json& json) const {
  if (!json.is_string()) return invalid_type(json, expected_words(words));
  const auto& given = json.get_ref<const std::string&>();
  for (std::string_view word : words) {
    if (word == given) return word;
  }
  return fail(fmt::format("unknown variant, expected {}", expected_words(words)));
}

Result<Json> RecordValue::convert(const Json& json) const {
  if (!json.is_object() && !json.is_array()) return invalid_type(json, "a map");
  return json;
}

Result<shell::Channel> ChannelArgument::read(CallArguments& call) const {
  constexpr std::string_view kExpected = "a channel reference \"__CHANNEL__:<id>\"";
  auto member = find_member(call, key);
  if (!member) return fail(member.error());
  if (*member == nullptr) return fail(missing_key_error(call.command, key));
  const Json& json = **member;
  auto mismatch = [&](std::unexpected<Error> described) {
    return fail(invalid_argument_error(key, call.command, described.error().text()));
  };
  if (!json.is_string()) return mismatch(invalid_type(json, kExpected));
  const auto& text = json.get_ref<const std::string&>();
  if (!shell::parse_channel_id(text)) return mismatch(invalid_value(json, kExpected));
  auto channel = call.webview ? call.webview->channel(text) : shell::WebView().channel(text);
  if (!channel) return mismatch(fail(channel.error()));
  return std::move(*channel);
}

Result<Json> AnyJson::read(CallArguments& call) const {
  auto member = find_member(call, key);
  if (!member) return fail(member.error());
  if (*member == nullptr) return fail(missing_key_error(call.command, key));
  return **member;
}

Result<std::optional<shell::RawBody>> RawBody::read(CallArguments& call) const {
  auto* raw = std::get_if<shell::RawBody>(&call.payload);
  if (raw == nullptr) return std::optional<shell::RawBody>{};
  return std::optional<shell::RawBody>{std::move(*raw)};
}

Result<shell::App*> AppHandle::read(CallArguments& call) const {
  if (call.app == nullptr) {
    return fail(fmt::format("The command {} was called without an application.", call.command));
  }
  return call.app;
}

}  // namespace arg
}  // namespace quorvel::command
