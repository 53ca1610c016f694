/*
 * Turns single JSON values into C++ values and words the reason when one does not fit. The
 * templates of the header drive it: `member_of` finds the value, a converter's `convert` checks
 * its type, a limit is applied if the converter has one, and `check_short_fields` then tests texts
 * by the name of their key. Most failures here are only the mismatch, which the header wraps with
 * key and command through `invalid_argument_error`; the limit sentences are answered unwrapped.
 * Nothing is kept between calls.
 */
#include "platform/arguments/argument_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace quorvel::command {
namespace {

// How the mismatch names the value it got. Strings are named by their type
// only: their contents come from the page and stay out of error texts.
std::string unexpected(const Json& json) {
  // Booleans and numbers are quoted with their value, while strings, lists and objects give only
  // their type. Thus -3 read as a 16-bit number ends as "invalid value: integer `-3`, expected
  // u16".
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

}  // namespace

// Returning the bare error instead of a `Result` lets converters of every value type return it
// directly.
std::unexpected<Error> invalid_type(const Json& json, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", unexpected(json), expected));
}

std::unexpected<Error> invalid_value(const Json& json, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", unexpected(json), expected));
}

namespace {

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

namespace arg {

namespace {

enum class FieldKind { kOther, kPath, kName };

bool ends_with_word(std::string_view key, std::string_view word) {
  // "path" itself, or a camelCase key whose last word is "Path".
  if (key == word) return true;
  // A key no longer than the word cannot hold it as a last word, and the subtraction below would
  // wrap around for a shorter one.
  if (key.size() <= word.size()) return false;
  std::string_view tail = key.substr(key.size() - word.size());
  // Only the capitalised form matches, so "projectPath" ends with the word "path" but "filepath"
  // does not, and "valid" is not taken for an id. The arithmetic needs `word` to begin with a
  // lowercase ASCII letter.
  return tail[0] == static_cast<char>(word[0] - 'a' + 'A') && tail.substr(1) == word.substr(1);
}

// The last word of the key decides: "branchNames" loses its "s" and is a name, although it begins
// with "branch".
FieldKind field_kind(std::string_view key) {
  // Plural keys ("paths", "branchNames") name lists of the same things.
  if (key.size() > 1 && key.back() == 's' && !ends_with_word(key, "cwds")) key.remove_suffix(1);
  for (std::string_view word :
       {"path", "cwd", "dir", "directory", "folder", "file", "root", "branch", "worktree"}) {
    if (ends_with_word(key, word)) return FieldKind::kPath;
  }
  for (std::string_view word : {"name", "id", "handle"}) {
    if (ends_with_word(key, word)) return FieldKind::kName;
  }
  return FieldKind::kOther;
}

// Guards which member names may be repeated in an error text, since they come from the page just
// as the values do. The cast is needed because `isalnum` is undefined for negative `char` values.
bool plain_word(std::string_view key) {
  return !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// Lengths are bytes, not characters, and the cap itself still passes: under "projectPath" 4096
// bytes are accepted and 4097 refused. Texts under other keys are checked for neither length nor
// NUL.
Result<void> check_text(FieldKind kind, const std::string& text) {
  if (kind == FieldKind::kOther) return ok();
  const std::size_t cap = kind == FieldKind::kPath ? kMaxPathBytes : kMaxNameBytes;
  if (text.size() > cap) {
    return fail(
        fmt::format("invalid length {}, expected a text of at most {} bytes", text.size(), cap));
  }
  if (text.find('\0') != std::string::npos) {
    return fail("invalid value: a text holding a NUL character, expected one without");
  }
  return ok();
}

// The request body is at most 127 levels deep, so this recursion is bounded.
Result<void> check_value(std::string_view key, const Json& value) {
  if (value.is_string()) return check_text(field_kind(key), value.get_ref<const std::string&>());
  if (value.is_array()) {
    // Elements keep the key of their list, through nested lists too, whereas the members of an
    // object are judged by their own keys.
    for (const auto& element : value) QV_TRY_VOID(check_value(key, element));
    return ok();
  }
  if (!value.is_object()) return ok();
  for (const auto& [member, inner] : value.items()) {
    // Each level adds its name on the way out, so a bad path inside "repo" reads "field `repo`:
    // field `path`: invalid length ...". A member whose name is not a plain word adds nothing, but
    // the levels around it still do.
    if (auto checked = check_value(member, inner); !checked) {
      if (!plain_word(member)) return checked;
      return fail(fmt::format("field `{}`: {}", member, checked.error().text()));
    }
  }
  return ok();
}

}  // namespace

Result<void> check_short_fields(std::string_view key, const Json& value) {
  return check_value(key, value);
}

std::string too_long_sentence(const TextLimit& limit) {
  return fmt::format("{} can be at most {} bytes long.", limit.what, limit.max_bytes);
}

std::string too_many_sentence(const ListLimit& limit) {
  return fmt::format("{} can hold at most {} entries.", limit.what, limit.max_entries);
}

Result<void> check_limit(std::string_view text, const TextLimit& limit) {
  if (text.size() > limit.max_bytes) return fail(too_long_sentence(limit));
  return ok();
}

Result<void> check_limit(std::size_t entries, const ListLimit& limit) {
  if (entries > limit.max_entries) return fail(too_many_sentence(limit));
  return ok();
}

// The count is tested first, so a list with too many entries is refused without walking its texts.
// After that the first text over its limit decides the answer.
Result<void> check_limit(std::span<const std::string> texts, const ListLimit& entries,
                         const TextLimit& each) {
  QV_TRY_VOID(check_limit(texts.size(), entries));
  for (const auto& text : texts) QV_TRY_VOID(check_limit(text, each));
  return ok();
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
  // `is_number_integer` is also true for unsigned values, so this test has to come before the one
  // that treats an integer as negative.
  if (json.is_number_unsigned()) {
    const auto value = json.get<std::uint64_t>();
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. For 16 bits the limit
    // is 65536 - 1 = 65535, and 65536 is refused as an invalid value.
    const std::uint64_t max =
        bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
    if (value > max) return invalid_value(json, expected);
    return value;
  }
  // The parser keeps non-negative integers unsigned, so a signed one is below zero.
  if (json.is_number_integer()) return invalid_value(json, expected);
  // Fractions end here as a wrong type, and so does 2.0, which the parser stores as floating
  // point.
  return invalid_type(json, expected);
}

// One element that is not a string refuses the whole list, null included; the mismatch names the
// element's type but not its position. An empty array gives an empty list.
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

// Returns the word from the set and not `given`, whose text belongs to the JSON value and may be
// gone before the result is used. Matching is exact, including case.
Result<std::string_view> ChoiceValue::convert(const Json& json) const {
  if (!json.is_string()) return invalid_type(json, expected_words(words));
  const auto& given = json.get_ref<const std::string&>();
  for (std::string_view word : words) {
    if (word == given) return word;
  }
  return fail(fmt::format("unknown variant, expected {}", expected_words(words)));
}

// An array passes as well, as the record's values in order, although the mismatch speaks only of a
// map.
Result<Json> RecordValue::convert(const Json& json) const {
  if (!json.is_object() && !json.is_array()) return invalid_type(json, "a map");
  return json;
}

// The pointer leads into `args` and lasts only as long as that object is alive and unchanged. A
// member holding JSON null still gives a pointer: `optional_value` reads it as absent, while
// `required_value` passes it to the converter.
const Json* member_of(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

}  // namespace arg
}  // namespace quorvel::command
