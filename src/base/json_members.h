// Reading one member of an nlohmann JSON object (`nlohmann::json` or
// `nlohmann::ordered_json`) where a missing member, a member of another type
// and a value that is not an object all mean "no text". Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::json {

// The member `key` of `object`, or null.
template <typename Object>
const Object* find_member(const Object& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The string member `key` of `object`, or none.
template <typename Object>
std::optional<std::string> text_member(const Object& object, std::string_view key) {
  const Object* found = find_member(object, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->template get<std::string>();
}

// As `text_member`, with the empty text for none.
template <typename Object>
std::string text_or_empty(const Object& object, std::string_view key) {
  return text_member(object, key).value_or(std::string());
}

}  // namespace quorvel::json
