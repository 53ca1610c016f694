/*
 * Matches an enum's JSON tag, given as a name or as an index, to a position in its list of names,
 * and words the errors for tags that match nothing. The string path and the number path both yield
 * the same zero-based index.
 */
#include "events/schema_kit.h"

#include <fmt/ranges.h>

#include <algorithm>

namespace quorvel::events::schema {
namespace {

// The kit names an unknown variant only when it is a plain word, since it
// comes from the input; the same rule holds here.
bool is_plain_word(std::string_view text) {
  // Limits what input can put into a message: "allow" is quoted, while "allow-all", an empty text
  // or 65 letters are not.
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

std::string unknown_name_message(std::string_view text, std::span<const std::string_view> names) {
  std::string message = is_plain_word(text) ? fmt::format("unknown variant `{}`", text)
                                            : std::string("unknown variant");
  if (names.size() == 1) return fmt::format("{}, expected `{}`", message, names[0]);
  if (names.size() == 2)
    return fmt::format("{}, expected `{}` or `{}`", message, names[0], names[1]);
  // The separator closes one backtick pair and opens the next; the format string supplies the
  // outermost two.
  return fmt::format("{}, expected one of `{}`", message, fmt::join(names, "`, `"));
}

Error unknown_name(json::Position position, std::string_view text,
                   std::span<const std::string_view> names) {
  return json::error_at(position, unknown_name_message(text, names));
}

Error unknown_variant(json::Value tag, std::span<const std::string_view> names) {
  return unknown_name(tag.position(), tag.string(), names);
}

// With the names allow and deny, the string "deny" and the number 1 both give 1, while the number
// 2 is a range error.
Result<std::size_t> variant_index(json::Value tag, std::span<const std::string_view> names) {
  if (tag.is_string()) {
    auto found = std::find(names.begin(), names.end(), tag.string());
    if (found == names.end()) return std::unexpected(unknown_variant(tag, names));
    return static_cast<std::size_t>(found - names.begin());
  }
  if (tag.is_number() && tag.number_class() == json::NumberClass::kUnsigned) {
    // Compared before the cast, so a large value cannot be narrowed into a valid index.
    if (tag.unsigned_value() < names.size()) return static_cast<std::size_t>(tag.unsigned_value());
    return std::unexpected(
        json::invalid_value(tag, fmt::format("variant index 0 <= i < {}", names.size())));
  }
  // Positive integers too big for the unsigned class get the same range error; negative ones fall
  // through to the type error.
  if (tag.is_number() && tag.number_class() == json::NumberClass::kBigInteger &&
      tag.as_double() > 0) {
    return std::unexpected(
        json::invalid_value(tag, fmt::format("variant index 0 <= i < {}", names.size())));
  }
  return std::unexpected(json::invalid_type(tag, "variant identifier"));
}

}  // namespace quorvel::events::schema
