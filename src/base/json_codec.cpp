#include "base/json_codec.h"

#include <fmt/format.h>

#include "base/json_record.h"

namespace quorvel::json {

namespace {
thread_local bool quiet_input = false;
thread_local bool named_input = false;
thread_local bool named_keys = false;

bool names_input() { return named_input && !quiet_input; }
bool names_keys() { return names_input() || (named_keys && !quiet_input); }

// Control characters as escapes, the rest of the text as it is; with
// `quoted`, double quotes and backslashes escaped too.
std::string escaped(std::string_view text, bool quoted) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string floating_text(double number) {
  std::string text = fmt::format("{}", number);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

std::string_view kind_word(Value value) {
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

// The name or key met, for "unknown variant" and "unknown field": named only
// when it is a plain word, unless the input or its keys are named.
std::string met_name(std::string_view name, std::string_view what, bool dash) {
  if (names_keys()) return fmt::format("{} `{}`", what, escaped(name, false));
  const bool plain_word = !quiet_input && !name.empty() && name.size() <= 64 &&
                          std::all_of(name.begin(), name.end(), [dash](char c) {
                            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                   (c >= '0' && c <= '9') || c == '_' || (dash && c == '-');
                          });
  return plain_word ? fmt::format("{} `{}`", what, name) : std::string(what);
}

}  // namespace

NamedInput::NamedInput() : outer_(named_input) { named_input = true; }
NamedInput::~NamedInput() { named_input = outer_; }
bool naming_input() { return names_input(); }
NamedKeys::NamedKeys() : outer_(named_keys) { named_keys = true; }
NamedKeys::~NamedKeys() { named_keys = outer_; }

std::string describe(Value value) {
  if (!names_input()) return std::string(kind_word(value));
  switch (value.kind()) {
    case Kind::kBoolean:
      return fmt::format("boolean `{}`", value.boolean());
    case Kind::kNumber:
      switch (value.number_class()) {
        case NumberClass::kUnsigned:
          return fmt::format("integer `{}`", value.unsigned_value());
        case NumberClass::kSigned:
          return fmt::format("integer `{}`", value.signed_value());
        case NumberClass::kFloat:
        case NumberClass::kBigInteger:
          break;
      }
      return fmt::format("floating point `{}`", floating_text(value.as_double()));
    case Kind::kString:
      return fmt::format("string \"{}\"", escaped(value.string(), true));
    default:
      return std::string(kind_word(value));
  }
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

QuietInput::QuietInput() : outer_(quiet_input) { quiet_input = true; }
QuietInput::~QuietInput() { quiet_input = outer_; }

namespace {
std::string expected_names(std::span<const std::string_view> expected, std::string_view none) {
  if (expected.empty()) return std::string(none);
  if (expected.size() == 1) return fmt::format(", expected `{}`", expected.front());
  // Two names read "`a` or `b`" in the named form; other readers keep "one of".
  if (expected.size() == 2 && names_input())
    return fmt::format(", expected `{}` or `{}`", expected[0], expected[1]);
  return fmt::format(", expected one of `{}`", fmt::join(expected, "`, `"));
}
}  // namespace

Error unknown_variant(Position position, std::string_view variant,
                      std::span<const std::string_view> expected) {
  return error_at(position, met_name(variant, "unknown variant", false) +
                                expected_names(expected, ", there are no variants"));
}

Error unknown_field(Position position, std::string_view key,
                    std::span<const std::string_view> expected) {
  return error_at(position, met_name(key, "unknown field", true) +
                                expected_names(expected, ", there are no fields"));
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
