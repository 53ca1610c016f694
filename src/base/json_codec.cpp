#include "base/json_codec.h"

#include <fmt/format.h>

#include "base/json_record.h"

namespace quorvel::json {

std::string_view describe(Value value) {
  switch (value.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kNumber:
      return value.number_class() == NumberClass::kFloat ? "floating point" : "integer";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      break;
  }
  return "map";
}

Error invalid_type(Value value, std::string_view expected) {
  return error_at(value.position(),
                  fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Error invalid_value(Value value, std::string_view expected) {
  return error_at(value.position(),
                  fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

Error invalid_length(Position position, std::size_t length, std::string_view expected) {
  return error_at(position, fmt::format("invalid length {}, expected {}", length, expected));
}

Error missing_field(Position position, std::string_view key) {
  return error_at(position, fmt::format("missing field `{}`", key));
}

Error duplicate_field(Position position, std::string_view key) {
  return error_at(position, fmt::format("duplicate field `{}`", key));
}

namespace {
thread_local bool quiet_input = false;
}  // namespace

QuietInput::QuietInput() : outer_(quiet_input) { quiet_input = true; }
QuietInput::~QuietInput() { quiet_input = outer_; }

Error unknown_variant(Position position, std::string_view variant,
                      std::span<const std::string_view> expected) {
  const bool plain_word = !quiet_input && !variant.empty() && variant.size() <= 64 &&
                          std::all_of(variant.begin(), variant.end(), [](char c) {
                            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                   (c >= '0' && c <= '9') || c == '_';
                          });
  std::string message =
      plain_word ? fmt::format("unknown variant `{}`", variant) : "unknown variant";
  if (expected.empty()) {
    message += ", there are no variants";
  } else if (expected.size() == 1) {
    message += fmt::format(", expected `{}`", expected.front());
  } else {
    message += fmt::format(", expected one of `{}`", fmt::join(expected, "`, `"));
  }
  return error_at(position, message);
}

namespace detail {

std::string describe_array(const ArrayShape& shape, std::size_t fields) {
  const std::string_view plural = fields == 1 ? "" : "s";
  if (shape.owner.empty()) {
    return fmt::format("{} {} with {} element{}", shape.kind, shape.name, fields, plural);
  }
  return fmt::format("{} {}::{} with {} element{}", shape.kind, shape.owner, shape.name, fields,
                     plural);
}

std::string describe_named(std::string_view kind, std::string_view name) {
  return fmt::format("{} {}", kind, name);
}

Result<void> with_document(std::string_view text, Result<void> (*decode)(Value, void*),
                           void* context) {
  thread_local Document cached;
  thread_local bool busy = false;
  if (busy) {  // a decoder that reads another text while decoding this one
    Document own;
    QV_TRY_VOID(own.parse(text));
    return decode(own.root(), context);
  }
  busy = true;
  struct Release {
    ~Release() {
      busy = false;
      // One huge text should not pin its memory to the thread.
      cached.trim(std::size_t{1} << 20);
    }
  } release;
  QV_TRY_VOID(cached.parse(text));
  return decode(cached.root(), context);
}

}  // namespace detail
}  // namespace quorvel::json
