// Argument readers of the interface's commands.
//
// Each command declares its arguments once, as a list of readers made by the
// functions of `arg` below: `arg::text("path")`, `arg::optional_u64("cursor")`,
// `arg::state<TerminalState>("state")` ... The command's handler reads them in
// list order from the call (`CallArguments`) and stops at the first failure,
// whose sentence is the reply:
//   "command {} missing required key {}"
//   "invalid args `{}` for command `{}`: {}"  (the last hole describes the
//       mismatch, e.g. "invalid type: integer `5`, expected a string"; the
//       contents of a string from the call are never repeated)
//   "command {} expected a value for key {} but the IPC call used a bytes payload"
//   "state not managed for field `{}` on command `{}`. You must call `.manage()` ..."
// An optional argument is absent when its key is missing or null. Members that
// no argument names are ignored.
//
// Readers are small constant values; reading touches only the call it is
// given, so any thread may read any call it owns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"
#include "base/result.h"
#include "platform/arguments/argument_values.h"
#include "platform/shell/shell.h"

namespace quorvel::command {

// The parts of a call that arguments are read from. `payload` is not const
// because the raw-body reader moves the bytes out of it.
struct CallArguments {
  std::string_view command;
  shell::Payload& payload;
  shell::App* app = nullptr;
  const shell::WebView* webview = nullptr;  // the calling page; null when there is none
  const shell::CallHeaders* headers = nullptr;
};

// Texts of the reading failures of calls, kept here once; the others are
// in argument_values.h.
std::string bytes_payload_error(std::string_view command, std::string_view key);
std::string unmanaged_state_error(std::string_view key, std::string_view command);

namespace arg {

// The member named `key`, or null when the payload has none (a JSON payload
// that is not an object has no members); fails when the call carried bytes.
Result<const Json*> find_member(const CallArguments& call, std::string_view key);

template <typename Converter>
struct Required {
  using Value = typename Converter::Value;
  std::string_view key;
  Converter converter{};

  Result<Value> read(CallArguments& call) const {
    auto member = find_member(call, key);
    if (!member) return fail(member.error());
    return required_value(*member, call.command, key, converter);
  }
  ArgumentInfo info() const { return describe(key, converter, false); }
};

// Absent when the key is missing or its value is null.
template <typename Converter>
struct Optional {
  using Value = std::optional<typename Converter::Value>;
  std::string_view key;
  Converter converter{};

  Result<Value> read(CallArguments& call) const {
    auto member = find_member(call, key);
    if (!member) return fail(member.error());
    return optional_value(*member, call.command, key, converter);
  }
  ArgumentInfo info() const { return describe(key, converter, true); }
};

// A record argument decoded with its type's own reader, as strictly as its
// stored form is read: unknown keys skipped, wrong types and widths refused
// with the invalid-argument text naming the reader's mismatch. The argument
// is first checked as `record(key)` is.
//
// A record type that stores texts declares their limits with a free function
// `check_argument_limits(const T&) -> Result<void>` beside its reader; its
// refusal is answered as it stands.
template <typename T>
Result<T> decode_record(const Json& value, std::string_view key, std::string_view command) {
  auto record = json::read<T>(json::write_compact(value));
  if (!record) return fail(invalid_argument_error(key, command, record.error().text()));
  if constexpr (requires { check_argument_limits(*record); }) {
    if (auto checked = check_argument_limits(*record); !checked) return fail(checked.error());
  }
  return record;
}

template <typename T>
struct TypedRecord {
  using Value = T;
  std::string_view key;
  Result<Value> read(CallArguments& call) const {
    auto value = Required<RecordValue>{key}.read(call);
    if (!value) return fail(value.error());
    return decode_record<T>(*value, key, call.command);
  }
  ArgumentInfo info() const { return argument_info(key, ArgumentKind::kRecord); }
};

// Absent when the key is missing or its value is null.
template <typename T>
struct OptionalTypedRecord {
  using Value = std::optional<T>;
  std::string_view key;
  Result<Value> read(CallArguments& call) const {
    auto value = Optional<RecordValue>{key}.read(call);
    if (!value) return fail(value.error());
    if (!*value) return Value{};
    auto record = decode_record<T>(**value, key, call.command);
    if (!record) return fail(record.error());
    return Value{std::move(*record)};
  }
  ArgumentInfo info() const { return argument_info(key, ArgumentKind::kRecord, true); }
};

// Any JSON value, null included, handed on unchanged.
struct AnyJson {
  using Value = Json;
  std::string_view key;
  Result<Value> read(CallArguments& call) const;
  ArgumentInfo info() const { return argument_info(key, ArgumentKind::kAnyJson); }
};

// A channel the calling page created, named by "__CHANNEL__:N"; the command
// sends its later messages through it.
struct ChannelArgument {
  using Value = shell::Channel;
  std::string_view key;
  Result<Value> read(CallArguments& call) const;
  ArgumentInfo info() const { return argument_info(key, ArgumentKind::kChannel); }
};

// A managed state from the application's registry; the key only names it in
// the failure text.
template <typename T>
struct State {
  using Value = std::shared_ptr<T>;
  std::string_view key;
  Result<Value> read(CallArguments& call) const {
    std::shared_ptr<T> value = call.app ? call.app->template try_state<T>() : nullptr;
    if (!value) return fail(unmanaged_state_error(key, call.command));
    return value;
  }
  ArgumentInfo info() const { return argument_info(key, ArgumentKind::kManagedState); }
};

// A managed state whose type belongs to an area that is not built yet: it
// holds the argument's place in the list and reads as nothing.
struct UnbuiltState {
  using Value = std::nullptr_t;
  std::string_view key;
  Result<Value> read(CallArguments&) const { return nullptr; }
  ArgumentInfo info() const { return argument_info(key, ArgumentKind::kManagedState); }
};

// The raw body and its headers, moved out of the call; nothing when the call
// carried JSON. The two raw-body commands word their own failures.
struct RawBody {
  using Value = std::optional<shell::RawBody>;
  Result<Value> read(CallArguments& call) const;
  ArgumentInfo info() const { return argument_info({}, ArgumentKind::kRawBody); }
};

// The request header `name` (lower-case) of a call of either form; nothing
// when the call has none.
struct Header {
  using Value = std::optional<std::string>;
  std::string_view name;
  Result<Value> read(CallArguments& call) const;
  ArgumentInfo info() const { return argument_info({}, ArgumentKind::kRawBody); }
};

// The application the call came through (never null).
struct AppHandle {
  using Value = shell::App*;
  Result<Value> read(CallArguments& call) const;
  ArgumentInfo info() const { return argument_info({}, ArgumentKind::kAppHandle); }
};

// The label of the window whose page made the call; a call from no window
// is refused before the body runs.
struct CallingWindow {
  using Value = std::string;
  Result<Value> read(CallArguments& call) const;
  ArgumentInfo info() const { return argument_info({}, ArgumentKind::kCallingWindow); }
};

constexpr Required<TextValue> text(std::string_view key) { return {key}; }
constexpr Optional<TextValue> optional_text(std::string_view key) { return {key}; }
constexpr Required<YesNoValue> yes_no(std::string_view key) { return {key}; }
constexpr Optional<YesNoValue> optional_yes_no(std::string_view key) { return {key}; }
constexpr Required<UnsignedValue<std::uint16_t>> u16(std::string_view key) { return {key}; }
constexpr Required<UnsignedValue<std::uint32_t>> u32(std::string_view key) { return {key}; }
constexpr Required<UnsignedValue<std::uint64_t>> u64(std::string_view key) { return {key}; }
constexpr Optional<UnsignedValue<std::uint16_t>> optional_u16(std::string_view key) {
  return {key};
}
constexpr Optional<UnsignedValue<std::uint32_t>> optional_u32(std::string_view key) {
  return {key};
}
constexpr Optional<UnsignedValue<std::uint64_t>> optional_u64(std::string_view key) {
  return {key};
}
// Texts a command stores, within their area's limits.
constexpr Required<LimitedTextValue> text(std::string_view key, TextLimit limit) {
  return {key, LimitedTextValue{limit}};
}
constexpr Optional<LimitedTextValue> optional_text(std::string_view key, TextLimit limit) {
  return {key, LimitedTextValue{limit}};
}
constexpr Required<TextListValue> texts(std::string_view key) { return {key}; }
// Texts the command checks itself (see `SelfCheckedTextValue`).
constexpr Required<SelfCheckedTextValue> self_checked_text(std::string_view key) { return {key}; }
constexpr Required<SelfCheckedTextListValue> self_checked_texts(std::string_view key) {
  return {key};
}
constexpr Optional<TextListValue> optional_texts(std::string_view key) { return {key}; }
constexpr Required<ChoiceValue> choice(std::string_view key,
                                       std::span<const std::string_view> words) {
  return {key, ChoiceValue{words}};
}
constexpr Required<RecordValue> record(std::string_view key) { return {key}; }
constexpr Optional<RecordValue> optional_record(std::string_view key) { return {key}; }
template <typename T>
constexpr TypedRecord<T> typed_record(std::string_view key) {
  return {key};
}
template <typename T>
constexpr OptionalTypedRecord<T> optional_typed_record(std::string_view key) {
  return {key};
}
constexpr AnyJson any(std::string_view key) { return {key}; }
constexpr ChannelArgument channel(std::string_view key) { return {key}; }
template <typename T>
constexpr State<T> state(std::string_view key) {
  return {key};
}
constexpr UnbuiltState unbuilt_state(std::string_view key) { return {key}; }
constexpr RawBody raw_body() { return {}; }
constexpr Header header(std::string_view name) { return {name}; }
constexpr AppHandle app() { return {}; }
constexpr CallingWindow calling_window() { return {}; }

}  // namespace arg
}  // namespace quorvel::command
