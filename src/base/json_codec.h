// Reading typed values out of a parsed JSON tree, and writing them back.
//
// `read<T>(text)` parses a whole text and decodes it as T; `write(value)`
// gives its compact text, `to_tree(value)` the tree that text reads back as,
// without writing the text. What a type means in JSON comes from, in order:
//   - a schema found by argument-dependent lookup, `json_schema(json::For<T>)`
//     (records, tagged variants, string enums: see base/json_record.h);
//   - a pair of functions found the same way,
//     `Result<void> json_read(json::Value, T&)` and `void json_write(json::Writer&, const T&)`;
//   - the built-in codecs below: bool; integers, range-checked by width
//     ("u32", "i64", ...; a record's field may be named "usize" instead,
//     see base/json_record.h); double and float (null reads as NaN, the form NaN
//     is written in); std::string; std::optional (null is none);
//     std::vector; std::map with string keys (the last of repeated keys
//     wins); nlohmann::ordered_json as a free value (objects ordered by key,
//     the last duplicate kept, written in key order); `Ignored`.
//
// Errors name the fault and carry the position of the value concerned,
// "invalid type: string, expected u64 at line 1 column 9", and never quote
// the input. Everything here is a pure function of its arguments and may be
// called from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace quorvel::json {

// The tag through which a type's schema is looked up.
template <typename T>
struct For {};

// A value that is accepted whatever it holds and not kept (written as null).
struct Ignored {};

// The error texts, each with the position appended.
// What the value is, for "invalid type" and "invalid value": "null",
// "boolean", "integer", "floating point", "string", "sequence" or "map";
// while a `NamedInput` is alive, with the value itself ("integer `5`",
// "string \"7\"", "boolean `false`", "floating point `2.5`").
std::string describe(Value value);
Error invalid_type(Value value, std::string_view expected);
Error invalid_value(Value value, std::string_view expected);
Error invalid_length(Position position, std::size_t length, std::string_view expected);
Error missing_field(Position position, std::string_view key);
Error duplicate_field(Position position, std::string_view key);
// "unknown variant `x`, expected one of `a`, `b`"; the variant is named only
// when it is a plain word ([A-Za-z0-9_], 1 to 64 characters), since it
// comes from the input, and never while a `QuietInput` is alive.
Error unknown_variant(Position position, std::string_view variant,
                      std::span<const std::string_view> expected);
// "unknown field `x`, expected one of `a`, `b`", the key named as a variant is.
Error unknown_field(Position position, std::string_view key,
                    std::span<const std::string_view> expected);

template <typename T>
struct Codec;

namespace detail {

void json_schema() = delete;  // makes the unqualified calls below look up by argument only
void json_read() = delete;
void json_write() = delete;

template <typename T>
concept HasSchema = requires {
  json_schema(For<T>{});
};

template <typename T>
concept HasCustomCodec = requires(Value value, T& out, Writer& writer, const T& in) {
  { json_read(value, out) } -> std::same_as<Result<void>>;
  json_write(writer, in);
};

template <typename T>
inline constexpr auto kSchema = json_schema(For<T>{});

// Parses into a per-thread document that is reused from call to call.
Result<void> with_document(std::string_view text, Result<void> (*decode)(Value, void*),
                           void* context);

}  // namespace detail

// Decodes `value` into `out`. `out` should be freshly made: members that
// the JSON leaves out keep the values they had.
template <typename T>
Result<void> read_value(Value value, T& out) {
  if constexpr (detail::HasSchema<T>) {
    return detail::kSchema<T>.read(value, out);
  } else if constexpr (detail::HasCustomCodec<T>) {
    return json_read(value, out);
  } else {
    return Codec<T>::read(value, out);
  }
}

// While alive on a thread, no reading error on that thread names a word of
// the input: for files that hold keys, where a damaged token can be part of
// one and errors reach the log and the interface.
class QuietInput {
 public:
  QuietInput();
  ~QuietInput();
  QuietInput(const QuietInput&) = delete;
  QuietInput& operator=(const QuietInput&) = delete;

 private:
  bool outer_;
};

// While alive on a thread (and no `QuietInput` is), reading errors on that
// thread carry the value met and name any variant or key met, escaping only
// control characters: for the program's own stored records, read back from
// its own files, whose faults are looked into rather than kept quiet. An
// integer outside both 64-bit ranges then counts as a floating-point number.
class NamedInput {
 public:
  NamedInput();
  ~NamedInput();
  NamedInput(const NamedInput&) = delete;
  NamedInput& operator=(const NamedInput&) = delete;

 private:
  bool outer_;
};
bool naming_input();

// While alive on a thread (and no `QuietInput` is), "unknown field" and
// "unknown variant" name the key or word met whatever it holds, control
// characters escaped; values met stay undescribed: for records whose reading
// must name the key it refuses, wherever they come from (a model's reply, an
// interface's argument). Nests.
class NamedKeys {
 public:
  NamedKeys();
  ~NamedKeys();
  NamedKeys(const NamedKeys&) = delete;
  NamedKeys& operator=(const NamedKeys&) = delete;

 private:
  bool outer_;
};

template <typename T>
void write_value(Writer& writer, const T& value) {
  if constexpr (detail::HasSchema<T>) {
    detail::kSchema<T>.write(writer, value);
  } else if constexpr (detail::HasCustomCodec<T>) {
    json_write(writer, value);
  } else {
    Codec<T>::write(writer, value);
  }
}

// Reads one whole JSON text as T.
template <typename T>
Result<T> read(std::string_view text) {
  T value{};
  QV_TRY_VOID(detail::with_document(
      text, [](Value root, void* out) { return read_value(root, *static_cast<T*>(out)); }, &value));
  return value;
}

template <typename T>
void append(std::string& out, const T& value, Style style = Style::kCompact) {
  Writer writer(out, style);
  write_value(writer, value);
}

template <typename T>
std::string write(const T& value, Style style = Style::kCompact) {
  std::string out;
  append(out, value, style);
  return out;
}

// The value as a tree, built straight from its fields with no text between:
// what `write(value)` reads back as, members in the written order. For a
// record that is one part of a larger reply.
template <typename T>
nlohmann::ordered_json to_tree(const T& value) {
  nlohmann::ordered_json tree;
  Writer writer(tree);
  write_value(writer, value);
  return tree;
}

// Built-in codecs.

template <>
struct Codec<bool> {
  static Result<void> read(Value value, bool& out) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    out = value.boolean();
    return ok();
  }
  static void write(Writer& writer, bool value) { writer.boolean(value); }
};

template <>
struct Codec<std::string> {
  static Result<void> read(Value value, std::string& out) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    out.assign(value.string());
    return ok();
  }
  static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
  static constexpr std::string_view name() {
    constexpr std::string_view kNames[] = {"u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64"};
    constexpr int kWidth = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return kNames[kWidth + (std::is_signed_v<T> ? 4 : 0)];
  }
  static Result<void> read(Value value, T& out) { return read(value, out, name()); }
  // As above, the errors naming the number's kind as `kind` says (a count
  // of machine words is no "u64", though it has that width here).
  static Result<void> read(Value value, T& out, std::string_view kind) {
    if (!value.is_number()) return std::unexpected(invalid_type(value, kind));
    switch (value.number_class()) {
      case NumberClass::kUnsigned:
        if (value.unsigned_value() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return std::unexpected(invalid_value(value, kind));
        }
        out = static_cast<T>(value.unsigned_value());
        return ok();
      case NumberClass::kSigned:
        if (!std::in_range<T>(value.signed_value())) {
          return std::unexpected(invalid_value(value, kind));
        }
        out = static_cast<T>(value.signed_value());
        return ok();
      case NumberClass::kBigInteger:
        if (naming_input()) break;
        return std::unexpected(invalid_value(value, kind));
      case NumberClass::kFloat:
        break;
    }
    return std::unexpected(invalid_type(value, kind));
  }
  static void write(Writer& writer, T value) {
    if constexpr (std::is_signed_v<T>) {
      writer.signed_integer(value);
    } else {
      writer.unsigned_integer(value);
    }
  }
};

template <std::floating_point T>
struct Codec<T> {
  static Result<void> read(Value value, T& out) {
    // NaN and infinities are written as null; reading them back as NaN keeps
    // such a record readable.
    if (value.is_null()) {
      out = std::numeric_limits<T>::quiet_NaN();
      return ok();
    }
    if (!value.is_number()) {
      return std::unexpected(invalid_type(value, sizeof(T) == sizeof(float) ? "f32" : "f64"));
    }
    out = static_cast<T>(value.as_double());
    return ok();
  }
  static void write(Writer& writer, T value) { writer.floating(static_cast<double>(value)); }
};

template <>
struct Codec<nlohmann::ordered_json> {
  static Result<void> read(Value value, nlohmann::ordered_json& out) {
    out = value.to_free_value();
    return ok();
  }
  static void write(Writer& writer, const nlohmann::ordered_json& value) {
    writer.sorted_value(value);
  }
};

template <>
struct Codec<Ignored> {
  static Result<void> read(Value, Ignored&) { return ok(); }
  static void write(Writer& writer, const Ignored&) { writer.null(); }
};

template <typename T>
struct Codec<std::optional<T>> {
  static Result<void> read(Value value, std::optional<T>& out) {
    if (value.is_null()) {
      out.reset();
      return ok();
    }
    return read_value(value, out.emplace());
  }
  static void write(Writer& writer, const std::optional<T>& value) {
    if (value) {
      write_value(writer, *value);
    } else {
      writer.null();
    }
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static Result<void> read(Value value, std::vector<T>& out) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    const std::size_t count = value.size();
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      T element{};
      QV_TRY_VOID(read_value(value.element(i), element));
      out.push_back(std::move(element));
    }
    return ok();
  }
  static void write(Writer& writer, const std::vector<T>& value) {
    writer.begin_array();
    for (const auto& element : value) write_value(writer, element);
    writer.end_array();
  }
};

template <typename T, typename Compare>
struct Codec<std::map<std::string, T, Compare>> {
  using Map = std::map<std::string, T, Compare>;
  static Result<void> read(Value value, Map& out) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
    out.clear();
    const std::size_t count = value.size();
    for (std::size_t i = 0; i < count; ++i) {
      T element{};
      QV_TRY_VOID(read_value(value.member_value(i), element));
      out.insert_or_assign(std::string(value.key(i)), std::move(element));
    }
    return ok();
  }
  static void write(Writer& writer, const Map& value) {
    writer.begin_object();
    for (const auto& [key, element] : value) {
      writer.key(key);
      write_value(writer, element);
    }
    writer.end_object();
  }
};

}  // namespace quorvel::json
