// Turning one JSON argument into its kind: the converters, the checks of
// short texts and the failure sentences of the interface's command
// arguments, shared by the command kit (platform/command/arguments.h, which
// reads them out of a call) and the window shell's own plugin commands
// (which read them out of a plain JSON object). It sits below both, so the
// shell needs nothing of the kit.
//
// A converter turns one present, non-null value into its kind or describes
// the mismatch; `required_member` and `optional_member` add the key's
// presence and the sentence around the mismatch:
//   "command {} missing required key {}"
//   "invalid args `{}` for command `{}`: {}"  (the contents of a string from
//       the page are never repeated)
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::command {

using Json = nlohmann::ordered_json;

// What a command's argument list looks like, for tests and tools.
enum class ArgumentKind {
  kText,
  kYesNo,
  kUnsigned,
  kTextList,
  kChoice,
  kRecord,
  kAnyJson,
  kChannel,
  kManagedState,
  kRawBody,
  kAppHandle,
  kCallingWindow,
};

struct ArgumentInfo {
  std::string_view key;  // empty for the raw body, the app handle and the calling window
  ArgumentKind kind;
  bool optional = false;
  unsigned bits = 0;                        // unsigned numbers: 16, 32 or 64
  std::span<const std::string_view> words;  // choices
};

constexpr ArgumentInfo argument_info(std::string_view key, ArgumentKind kind,
                                     bool optional = false) {
  return ArgumentInfo{key, kind, optional, 0, {}};
}

// Texts of the reading failures, kept here once.
std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_argument_error(std::string_view key, std::string_view command,
                                   std::string_view mismatch);

// The mismatches "invalid type: {what came}, expected {}" and "invalid
// value: ...", naming a string from the page by its type only.
std::unexpected<Error> invalid_type(const Json& json, std::string_view expected);
std::unexpected<Error> invalid_value(const Json& json, std::string_view expected);

namespace arg {

// Value converters: each turns one present, non-null JSON value into its kind
// or describes the mismatch (the third hole of the invalid-argument text).
struct TextValue {
  using Value = std::string;
  static constexpr ArgumentKind kKind = ArgumentKind::kText;
  Result<Value> convert(const Json& json) const;
};

struct YesNoValue {
  using Value = bool;
  static constexpr ArgumentKind kKind = ArgumentKind::kYesNo;
  Result<Value> convert(const Json& json) const;
};

// A non-negative integer within `bits` (16, 32 or 64); fractions, negative
// and wider numbers are refused.
Result<std::uint64_t> convert_unsigned(const Json& json, unsigned bits);

template <typename UInt>
struct UnsignedValue {
  using Value = UInt;
  static constexpr ArgumentKind kKind = ArgumentKind::kUnsigned;
  static constexpr unsigned kBits = sizeof(UInt) * 8;
  Result<Value> convert(const Json& json) const {
    auto number = convert_unsigned(json, kBits);
    if (!number) return fail(number.error());
    return static_cast<UInt>(*number);
  }
};

struct TextListValue {
  using Value = std::vector<std::string>;
  static constexpr ArgumentKind kKind = ArgumentKind::kTextList;
  Result<Value> convert(const Json& json) const;
};

// One of a fixed set of words; the value views the matching word of the set.
struct ChoiceValue {
  using Value = std::string_view;
  static constexpr ArgumentKind kKind = ArgumentKind::kChoice;
  std::span<const std::string_view> words;
  Result<Value> convert(const Json& json) const;
};

// A JSON object, or the array of its members' values in order; the command's
// own record reader takes it from there.
struct RecordValue {
  using Value = Json;
  static constexpr ArgumentKind kKind = ArgumentKind::kRecord;
  Result<Value> convert(const Json& json) const;
};

// Limits on what a command stores: a text's most bytes, a list's most
// entries. Each names what it limits ("A provider name"), and the refusal is
// a sentence of its own, answered as it stands (not as an invalid argument):
//   "{what} can be at most {max} bytes long."
//   "{what} can hold at most {max} entries."
// Each area keeps its limits in one place; they are chosen so that no file
// the area writes grows past what its reader accepts.
struct TextLimit {
  std::string_view what;
  std::size_t max_bytes;
};
struct ListLimit {
  std::string_view what;
  std::size_t max_entries;
};
std::string too_long_sentence(const TextLimit& limit);
std::string too_many_sentence(const ListLimit& limit);
Result<void> check_limit(std::string_view text, const TextLimit& limit);
Result<void> check_limit(std::span<const std::string> texts, const ListLimit& entries,
                         const TextLimit& each);
Result<void> check_limit(std::size_t entries, const ListLimit& limit);

// A text within its limit.
struct LimitedTextValue {
  using Value = std::string;
  static constexpr ArgumentKind kKind = ArgumentKind::kText;
  TextLimit limit;
  Result<Value> convert(const Json& json) const { return TextValue{}.convert(json); }
  Result<void> check(const Value& value) const { return check_limit(value, limit); }
};

template <typename Converter>
ArgumentInfo describe(std::string_view key, const Converter& converter, bool optional) {
  ArgumentInfo info = argument_info(key, Converter::kKind, optional);
  if constexpr (Converter::kKind == ArgumentKind::kUnsigned) info.bits = Converter::kBits;
  if constexpr (Converter::kKind == ArgumentKind::kChoice) info.words = converter.words;
  return info;
}

// The rules for the texts of short fields, chosen by key: a key naming a
// path, file, folder or branch ("path", "cwd", "projectPath", "branch" ...)
// takes at most `kMaxPathBytes`, a name or id ("name", "displayName", "id",
// "sessionId" ...) at most `kMaxNameBytes`; neither may hold a NUL, which the
// system would cut the text at. Lists apply the rule of their key to every
// element ("paths"), records to their members by the members' keys, to any
// depth. The mismatch is described for the invalid-argument text.
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxNameBytes = 1024;
Result<void> check_short_fields(std::string_view key, const Json& value);

// A text, or a list of texts, that its command checks itself, NULs
// included, with a sentence of its own: the rules of short fields are left
// to it.
struct SelfCheckedTextValue : TextValue {
  static constexpr bool kSelfChecked = true;
};
struct SelfCheckedTextListValue : TextListValue {
  static constexpr bool kSelfChecked = true;
};

template <typename Converter>
inline constexpr bool kChecksShortFields = (Converter::kKind == ArgumentKind::kText ||
                                            Converter::kKind == ArgumentKind::kTextList ||
                                            Converter::kKind == ArgumentKind::kRecord) &&
                                           !requires {
  Converter::kSelfChecked;
};

// `member` (null when the key is missing) read as the argument `key` of
// `command`: a missing one is refused.
template <typename Converter>
Result<typename Converter::Value> required_value(const Json* member, std::string_view command,
                                                 std::string_view key,
                                                 const Converter& converter = {}) {
  if (member == nullptr) return fail(missing_key_error(command, key));
  auto value = converter.convert(*member);
  if (!value) return fail(invalid_argument_error(key, command, value.error().text()));
  // A converter with limits refuses with their own sentence, before the
  // looser rules of short fields.
  if constexpr (requires { converter.check(*value); }) {
    if (auto checked = converter.check(*value); !checked) return fail(checked.error());
  }
  if constexpr (kChecksShortFields<Converter>) {
    if (auto checked = check_short_fields(key, *member); !checked) {
      return fail(invalid_argument_error(key, command, checked.error().text()));
    }
  }
  return value;
}

// The same, absent when the key is missing or its value is null.
template <typename Converter>
Result<std::optional<typename Converter::Value>> optional_value(const Json* member,
                                                                std::string_view command,
                                                                std::string_view key,
                                                                const Converter& converter = {}) {
  using Value = std::optional<typename Converter::Value>;
  if (member == nullptr || member->is_null()) return Value{};
  auto value = required_value(member, command, key, converter);
  if (!value) return fail(value.error());
  return Value{std::move(*value)};
}

// The member `key` of `args`, or null when there is none (a value that is
// not an object has no members).
const Json* member_of(const Json& args, std::string_view key);

template <typename Converter>
Result<typename Converter::Value> required_member(const Json& args, std::string_view command,
                                                  std::string_view key,
                                                  const Converter& converter = {}) {
  return required_value(member_of(args, key), command, key, converter);
}

template <typename Converter>
Result<std::optional<typename Converter::Value>> optional_member(const Json& args,
                                                                 std::string_view command,
                                                                 std::string_view key,
                                                                 const Converter& converter = {}) {
  return optional_value(member_of(args, key), command, key, converter);
}

// The optional members of one object read in turn, the first failure kept:
// for a handler that reads several and answers once. After a failure every
// read gives nothing.
class OptionalMembers {
 public:
  OptionalMembers(const Json& args, std::string_view command) : args_(args), command_(command) {}

  template <typename Converter>
  std::optional<typename Converter::Value> get(std::string_view key,
                                               const Converter& converter = {}) {
    if (error_) return std::nullopt;
    auto value = optional_member(args_, command_, key, converter);
    if (!value) {
      error_ = value.error().text();
      return std::nullopt;
    }
    return std::move(*value);
  }
  std::optional<std::string> text(std::string_view key) { return get(key, TextValue{}); }
  std::optional<bool> yes_no(std::string_view key) { return get(key, YesNoValue{}); }

  // The sentence of the first failure, if there was one.
  const std::optional<std::string>& error() const { return error_; }

 private:
  const Json& args_;
  std::string_view command_;
  std::optional<std::string> error_;
};

}  // namespace arg
}  // namespace quorvel::command
