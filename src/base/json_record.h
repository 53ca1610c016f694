// Schemas for stored records: each record type declares its fields once,
// next to its definition, and gets a strict reader and an exact writer.
//
//   struct Subagent { std::string id; std::optional<std::string> label; };
//   constexpr auto json_schema(json::For<Subagent>) {
//     return json::record<Subagent>("Subagent",
//                                   json::required("id", &Subagent::id),
//                                   json::optional("label", &Subagent::label));
//   }
//
// Field kinds:
//   required(key, &T::m)   must be present ("missing field `key`").
//   optional(key, &T::m)   std::optional member: absent or null is none;
//                          written as null when none, or left out with
//                          `.omit_when_none()`.
//   defaulted(key, &T::m)  absent keeps the member's initial value (its
//                          default member initializer); null is refused
//                          unless the member's own type accepts it.
//   nullable(key, &T::m)   std::optional member that must be present;
//                          null is none.
// `.word_size()` names an unsigned member a word-size count ("usize") in its
// errors, where its width alone would say "u64".
// `.omit_when_default()` leaves a member out of the written form while it
// equals a value-initialised one. `.object_only()` keeps a trailing member
// out of the array form (a key added after the form was fixed);
// `.required_in_array_form()` keeps an optional member from being left off
// the array form's end, though the object form may leave its key out.
//
// Reading a record from an object: members come in any order, keys compare
// exactly, unknown members are skipped (refused after
// `.refusing_unknown_fields()`), a known key given twice fails
// ("duplicate field `key`"), and then the first missing required field in
// declaration order is reported. A record may also be given as an array of
// its fields in declaration order ("invalid length 1, expected struct X with
// 2 elements" when too short, the length being the place of the first
// missing field, or too long); defaulted fields may be left off its end,
// optional ones too after `.trailing_optional_may_be_left_off()`,
// `.long_arrays_expect_fewer_elements()` names a too long array "invalid
// length N, expected fewer elements in array" (as a parsed value reads), and
// `.without_array_form()` refuses arrays. Records are written as objects with
// their fields in declaration order.
//
// Tagged variants (a std::variant of records) are objects whose tag member
// ("type", say) may stand anywhere among the others, exactly once, and must
// be a string; or arrays whose first element is the tag, followed by the
// alternative's fields in order. An alternative that is an empty struct
// needs no schema of its own; a `fallback` alternative takes every tag
// that is not listed, and keeps nothing of the value. Written as an object
// with the tag first, then the alternative's fields.
//
// String enums map a C++ enum to fixed strings.
//
// Schemas are constexpr values; reading and writing are pure and may run on
// any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json_codec.h"

namespace quorvel::json {

enum class Presence { kRequired, kOptional, kDefaulted };

namespace detail {

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// How an array form is named in length errors:
// "{kind} {owner}::{name} with {fields} elements", the owner left out when
// empty.
struct ArrayShape {
  std::string_view kind;
  std::string_view owner;
  std::string_view name;
};
std::string describe_array(const ArrayShape& shape, std::size_t fields);
// "{kind} {name}", e.g. "struct Subagent".
std::string describe_named(std::string_view kind, std::string_view name);

}  // namespace detail

template <typename Record, typename Member>
struct Field {
  using RecordType = Record;
  using MemberType = Member;

  std::string_view key;
  Member Record::*member;
  Presence presence;
  bool omit_none = false;
  // Set by omit_when_default, so that only such members need operator==.
  bool (*is_default)(const Member&) = nullptr;
  bool in_array = true;
  bool array_required = false;
  // The kind an integer member's errors name, when not its width's.
  std::string_view number_kind = {};

  constexpr Field omit_when_none() const {
    static_assert(detail::kIsOptional<Member>, "omit_when_none needs a std::optional member");
    Field field = *this;
    field.omit_none = true;
    return field;
  }
  constexpr Field object_only() const {
    Field field = *this;
    field.in_array = false;
    return field;
  }
  constexpr Field required_in_array_form() const {
    static_assert(detail::kIsOptional<Member>, "only an optional member may be left off");
    Field field = *this;
    field.array_required = true;
    return field;
  }
  constexpr Field word_size() const {
    static_assert(std::is_same_v<Member, std::uint64_t> || std::is_same_v<Member, std::size_t>,
                  "a word-size count needs an unsigned member of a machine word's width");
    Field field = *this;
    field.number_kind = "usize";
    return field;
  }
  constexpr Field omit_when_default() const {
    static_assert(std::equality_comparable<Member>, "omit_when_default needs a comparable member");
    Field field = *this;
    field.is_default = [](const Member& value) { return value == Member{}; };
    return field;
  }

  Result<void> read(Value value, Record& out) const {
    if constexpr (std::is_integral_v<Member> && !std::is_same_v<Member, bool>) {
      if (!number_kind.empty()) return Codec<Member>::read(value, out.*member, number_kind);
    }
    return read_value(value, out.*member);
  }

  bool written(const Record& record) const {
    if constexpr (detail::kIsOptional<Member>) {
      if (omit_none && !(record.*member)) return false;
    }
    return !(is_default && is_default(record.*member));
  }
};

template <typename Record, typename Member>
constexpr Field<Record, Member> required(std::string_view key, Member Record::*member) {
  return {key, member, Presence::kRequired};
}

template <typename Record, typename Member>
constexpr Field<Record, Member> optional(std::string_view key, Member Record::*member) {
  static_assert(detail::kIsOptional<Member>, "an optional field needs a std::optional member");
  return {key, member, Presence::kOptional};
}

template <typename Record, typename Member>
constexpr Field<Record, Member> defaulted(std::string_view key, Member Record::*member) {
  return {key, member, Presence::kDefaulted};
}

template <typename Record, typename Member>
constexpr Field<Record, Member> nullable(std::string_view key, Member Record::*member) {
  static_assert(detail::kIsOptional<Member>, "a nullable field needs a std::optional member");
  return {key, member, Presence::kRequired};
}

template <typename T, typename... Fields>
struct RecordSchema {
  std::string_view name;
  std::tuple<Fields...> fields;
  bool accepts_array = true;
  bool optional_may_be_left_off = false;
  bool long_arrays_expect_fewer = false;
  bool refuses_unknown_fields = false;

  constexpr RecordSchema without_array_form() const {
    RecordSchema schema = *this;
    schema.accepts_array = false;
    return schema;
  }
  constexpr RecordSchema trailing_optional_may_be_left_off() const {
    RecordSchema schema = *this;
    schema.optional_may_be_left_off = true;
    return schema;
  }
  constexpr RecordSchema long_arrays_expect_fewer_elements() const {
    RecordSchema schema = *this;
    schema.long_arrays_expect_fewer = true;
    return schema;
  }
  // A key outside the record's list is "unknown field", met in the order of
  // the object's members like any other fault, instead of being skipped.
  constexpr RecordSchema refusing_unknown_fields() const {
    RecordSchema schema = *this;
    schema.refuses_unknown_fields = true;
    return schema;
  }
  // The array form of a record read back from a stored, parsed value: both
  // of the above.
  constexpr RecordSchema stored_array_form() const {
    return trailing_optional_may_be_left_off().long_arrays_expect_fewer_elements();
  }

  Result<void> read(Value value, T& out) const {
    if (value.is_object()) return read_members(value, out);
    if (value.is_array() && accepts_array)
      return read_elements(value, 0, out, {"struct", {}, name});
    return std::unexpected(invalid_type(value, detail::describe_named("struct", name)));
  }

  // The members of an object, by key.
  Result<void> read_members(Value object, T& out) const {
    return read_members(object, out, std::index_sequence_for<Fields...>{});
  }

  // The elements of an array from `first` on, one per field in order.
  Result<void> read_elements(Value array, std::size_t first, T& out,
                             const detail::ArrayShape& shape) const {
    return read_elements(array, first, out, shape, std::index_sequence_for<Fields...>{});
  }

  void write(Writer& writer, const T& value) const {
    writer.begin_object();
    write_members(writer, value);
    writer.end_object();
  }

  void write_members(Writer& writer, const T& value) const {
    std::apply(
        [&](const auto&... field) {
          ((field.written(value)
                ? (writer.key(field.key), write_value(writer, value.*(field.member)))
                : void()),
           ...);
        },
        fields);
  }

 private:
  template <std::size_t... I>
  Result<void> read_members(Value object, T& out, std::index_sequence<I...>) const {
    bool seen[sizeof...(I) + 1] = {};
    const std::size_t count = object.size();
    for (std::size_t m = 0; m < count; ++m) {
      const std::string_view key = object.key(m);
      Result<void> result;
      const bool known =
          ((std::get<I>(fields).key == key && (result = take<I>(object, m, out, seen[I]), true)) ||
           ...);
      if (known && !result) return result;
      if (!known && refuses_unknown_fields) {
        constexpr std::size_t kCount = sizeof...(I);
        const std::array<std::string_view, kCount> keys = {std::get<I>(fields).key...};
        return std::unexpected(unknown_field(object.key_position(m), key, keys));
      }
    }
    (void)out;
    Result<void> result;
    ((seen[I] || std::get<I>(fields).presence != Presence::kRequired ||
      (result = std::unexpected(missing_field(object.position(), std::get<I>(fields).key)),
       false)) &&
     ...);
    return result;
  }

  template <std::size_t I>
  Result<void> take(Value object, std::size_t member, T& out, bool& seen) const {
    const auto& field = std::get<I>(fields);
    if (seen) return std::unexpected(duplicate_field(object.key_position(member), field.key));
    seen = true;
    return field.read(object.member_value(member), out);
  }

  template <std::size_t... I>
  Result<void> read_elements(Value array, std::size_t first, T& out,
                             const detail::ArrayShape& shape, std::index_sequence<I...>) const {
    const std::size_t length = array.size() - first;
    const std::size_t in_array = (std::size_t{std::get<I>(fields).in_array} + ... + 0);
    const auto too_short = [&](std::size_t place) {
      return std::unexpected(
          invalid_length(array.position(), place, detail::describe_array(shape, in_array)));
    };
    if (length > in_array) {
      if (long_arrays_expect_fewer) {
        return std::unexpected(invalid_length(array.position(), length, "fewer elements in array"));
      }
      return too_short(length);
    }
    Result<void> result;
    ((!std::get<I>(fields).in_array ||
      (I < length
           ? (result = std::get<I>(fields).read(array.element(first + I), out), result.has_value())
           : (may_leave_off(std::get<I>(fields)) || (result = too_short(I), false)))) &&
     ...);
    (void)out;
    return result;
  }

  template <typename F>
  constexpr bool may_leave_off(const F& field) const {
    return field.presence == Presence::kDefaulted ||
           (field.presence == Presence::kOptional && optional_may_be_left_off &&
            !field.array_required);
  }
};

template <typename T, typename... Fields>
constexpr RecordSchema<T, Fields...> record(std::string_view name, Fields... fields) {
  static_assert((std::is_base_of_v<typename Fields::RecordType, T> && ...),
                "every field must belong to the record");
  return {name, std::tuple<Fields...>(fields...)};
}

template <typename Alternative>
struct Case {
  using Type = Alternative;
  std::string_view tag;
  std::string_view name;  // as in "struct variant Owner::Name with 2 elements"
  bool fallback = false;
};

template <typename Alternative>
constexpr Case<Alternative> alternative(std::string_view tag, std::string_view name) {
  return {tag, name, false};
}

// Taken for every tag that no other case lists; written with `tag`.
template <typename Alternative>
constexpr Case<Alternative> fallback(std::string_view tag, std::string_view name) {
  static_assert(std::is_empty_v<Alternative>, "a fallback keeps nothing: it must be empty");
  return {tag, name, true};
}

template <typename Variant, typename... Cases>
struct TaggedSchema {
  std::string_view name;
  std::string_view tag_key;
  std::tuple<Cases...> cases;

  Result<void> read(Value value, Variant& out) const {
    if (value.is_object()) {
      std::size_t tag_index = 0;
      bool found = false;
      const std::size_t count = value.size();
      for (std::size_t m = 0; m < count; ++m) {
        if (value.key(m) != tag_key) continue;
        if (found) return std::unexpected(duplicate_field(value.key_position(m), tag_key));
        found = true;
        tag_index = m;
      }
      if (!found) return std::unexpected(missing_field(value.position(), tag_key));
      return select(value.member_value(tag_index), value, out, false);
    }
    if (value.is_array()) {
      if (value.size() == 0) {
        return std::unexpected(invalid_length(
            value.position(), 0, detail::describe_named("internally tagged enum", name)));
      }
      return select(value.element(0), value, out, true);
    }
    return std::unexpected(
        invalid_type(value, detail::describe_named("internally tagged enum", name)));
  }

  void write(Writer& writer, const Variant& value) const {
    std::visit(
        [&](const auto& alternative) {
          using Alternative = std::decay_t<decltype(alternative)>;
          writer.begin_object();
          writer.key(tag_key);
          writer.string(std::get<Case<Alternative>>(cases).tag);
          if constexpr (detail::HasSchema<Alternative>) {
            detail::kSchema<Alternative>.write_members(writer, alternative);
          }
          writer.end_object();
        },
        value);
  }

 private:
  Result<void> select(Value tag, Value value, Variant& out, bool array) const {
    if (!tag.is_string()) return std::unexpected(invalid_type(tag, "variant identifier"));
    const std::string_view text = tag.string();
    Result<void> result;
    const bool listed = std::apply(
        [&](const auto&... c) {
          return (
              (!c.fallback && c.tag == text && (result = read_case(c, value, out, array), true)) ||
              ...);
        },
        cases);
    if (listed) return result;
    const bool fell_back = std::apply(
        [&](const auto&... c) {
          return ((c.fallback &&
                   (out.template emplace<typename std::decay_t<decltype(c)>::Type>(), true)) ||
                  ...);
        },
        cases);
    if (fell_back) return ok();
    std::array<std::string_view, sizeof...(Cases)> tags;
    std::apply([&](const auto&... c) { tags = {c.tag...}; }, cases);
    return std::unexpected(unknown_variant(tag.position(), text, tags));
  }

  template <typename C>
  Result<void> read_case(const C& c, Value value, Variant& out, bool array) const {
    using Alternative = typename C::Type;
    Alternative& alternative = out.template emplace<Alternative>();
    const detail::ArrayShape shape{"struct variant", name, c.name};
    if constexpr (detail::HasSchema<Alternative>) {
      const auto& schema = detail::kSchema<Alternative>;
      if (!array) return schema.read_members(value, alternative);
      return schema.read_elements(value, 1, alternative, shape);
    } else {
      static_assert(std::is_empty_v<Alternative>,
                    "a variant alternative with fields needs a record schema");
      (void)alternative;
      if (array && value.size() > 1) {
        return std::unexpected(
            invalid_length(value.position(), value.size() - 1, detail::describe_array(shape, 0)));
      }
      return ok();
    }
  }
};

template <typename Variant, typename... Cases>
constexpr TaggedSchema<Variant, Cases...> tagged(std::string_view name, std::string_view tag_key,
                                                 Cases... cases) {
  static_assert(sizeof...(Cases) == std::variant_size_v<Variant>,
                "one case for every alternative of the variant");
  static_assert(
      (std::is_constructible_v<Variant, std::in_place_type_t<typename Cases::Type>> && ...),
      "every case must be an alternative of the variant");
  return {name, tag_key, std::tuple<Cases...>(cases...)};
}

template <typename Enum, std::size_t N>
struct EnumSchema {
  std::string_view name;
  std::array<std::pair<Enum, std::string_view>, N> values;
  bool accepts_unit_map = false;

  // Also reads a name given as an object of one member, the name as its key
  // and null as its value ({"paused": null}); anything but a string or an
  // object then "expected string or map".
  constexpr EnumSchema with_unit_map_form() const {
    EnumSchema schema = *this;
    schema.accepts_unit_map = true;
    return schema;
  }

  Result<void> read(Value value, Enum& out) const {
    if (accepts_unit_map && value.is_object()) {
      if (value.size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
      QV_TRY_VOID(match(value.key(0), value.key_position(0), out));
      if (!value.member_value(0).is_null())
        return std::unexpected(invalid_type(value.member_value(0), "unit"));
      return ok();
    }
    if (!value.is_string()) {
      return std::unexpected(invalid_type(
          value, accepts_unit_map ? "string or map" : detail::describe_named("enum", name)));
    }
    return match(value.string(), value.position(), out);
  }

  void write(Writer& writer, Enum value) const {
    for (const auto& [item, text] : values) {
      if (item == value) {
        writer.string(text);
        return;
      }
    }
    writer.null();  // a value outside the table: there is no text for it
  }

 private:
  Result<void> match(std::string_view text, Position position, Enum& out) const {
    for (const auto& [item, name_text] : values) {
      if (name_text == text) {
        out = item;
        return ok();
      }
    }
    std::array<std::string_view, N> names;
    for (std::size_t i = 0; i < N; ++i) names[i] = values[i].second;
    return std::unexpected(unknown_variant(position, text, names));
  }
};

template <typename Enum, std::size_t N>
constexpr EnumSchema<Enum, N> string_enum(std::string_view name,
                                          const std::pair<Enum, std::string_view> (&values)[N]) {
  EnumSchema<Enum, N> schema{name, {}};
  for (std::size_t i = 0; i < N; ++i) schema.values[i] = values[i];
  return schema;
}

}  // namespace quorvel::json
