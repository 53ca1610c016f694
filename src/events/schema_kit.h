// Schema forms that the event records need beyond base/json_record.h:
//   - `unit_enum`: an enumeration read from its name as a string or from a
//     map with that single key and null or {} as its value, written as the
//     name ("toolType":"web" or {"web":null}).
//   - `index_tagged`: a struct around a std::variant whose alternative is
//     chosen by a tag member (anywhere in the object, exactly once), given as
//     the alternative's name or its index, or by the first element of the
//     array form; the alternative's fields stand beside the tag (a "delta"
//     payload, a block's "blockType").
// Like the kit's schemas these are constexpr values whose reading and writing
// are pure and may run on any thread.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json_record.h"

namespace quorvel::events::schema {

// "unknown variant `x`, expected `a` or `b`" (two names) or "..., expected
// one of `a`, `b`, `c`"; like the kit, it names the variant only when it is
// a plain word, since the text comes from the input.
std::string unknown_name_message(std::string_view text, std::span<const std::string_view> names);
Error unknown_name(json::Position position, std::string_view text,
                   std::span<const std::string_view> names);
Error unknown_variant(json::Value tag, std::span<const std::string_view> names);

// The index of the alternative that `tag` names: one of `names`, or an index
// below their count ("variant index 0 <= i < N").
Result<std::size_t> variant_index(json::Value tag, std::span<const std::string_view> names);

// The value named exactly `name` (declaration order follows `names`), or the
// reader's "unknown variant" error without a position.
template <typename Enum, std::size_t N>
Result<Enum> enum_variant(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::unexpected(Error::message(unknown_name_message(name, names)));
}

template <typename Enum, std::size_t N>
struct UnitEnumSchema {
  std::array<std::string_view, N> names;
  // What a map's member value must be: "unit" or "unit variant".
  std::string_view unit;

  Result<void> read(json::Value value, Enum& out) const {
    json::Value name = value;
    if (value.is_object()) {
      if (value.size() != 1)
        return std::unexpected(json::invalid_value(value, "map with a single key"));
      json::Value unit_value = value.member_value(0);
      if (!unit_value.is_null() && !(unit_value.is_object() && unit_value.size() == 0)) {
        return std::unexpected(json::invalid_type(unit_value, unit));
      }
      return match(value.key(0), value.position(), out);
    }
    if (!name.is_string()) return std::unexpected(json::invalid_type(value, "string or map"));
    return match(name.string(), value.position(), out);
  }

  void write(json::Writer& writer, Enum value) const {
    auto index = static_cast<std::size_t>(value);
    writer.string(names[index < N ? index : N - 1]);
  }

 private:
  Result<void> match(std::string_view text, json::Position position, Enum& out) const;
};

template <typename Enum, std::size_t N>
Result<void> UnitEnumSchema<Enum, N>::match(std::string_view text, json::Position position,
                                            Enum& out) const {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) {
      out = static_cast<Enum>(i);
      return ok();
    }
  }
  return std::unexpected(unknown_name(position, text, names));
}

// `names` in the enumeration's declaration order.
template <typename Enum, std::size_t N>
constexpr UnitEnumSchema<Enum, N> unit_enum(const std::array<std::string_view, N>& names,
                                            std::string_view unit = "unit") {
  return {names, unit};
}

template <typename Owner, std::size_t N>
struct IndexTaggedSchema {
  using Variant = decltype(Owner::value);
  static_assert(std::variant_size_v<Variant> == N, "one tag for every alternative");

  // "DeltaEvent": messages say "internally tagged enum DeltaEvent" and
  // "struct variant DeltaEvent::BlockStart with 2 elements".
  std::string_view name;
  std::string_view tag_key;
  std::array<std::string_view, N> tags;
  std::array<std::string_view, N> variant_names;

  Result<void> read(json::Value value, Owner& out) const {
    if (value.is_object()) return read_members(value, out);
    if (value.is_array()) return read_elements(value, 0, out);
    return std::unexpected(json::invalid_type(value, enum_name()));
  }

  // An object that holds the tag and the alternative's fields.
  Result<void> read_members(json::Value object, Owner& out) const {
    std::size_t tag_member = 0;
    bool found = false;
    for (std::size_t m = 0; m < object.size(); ++m) {
      if (object.key(m) != tag_key) continue;
      if (found) return std::unexpected(json::duplicate_field(object.key_position(m), tag_key));
      found = true;
      tag_member = m;
    }
    if (!found) return std::unexpected(json::missing_field(object.position(), tag_key));
    std::size_t index = QV_TRY(variant_index(object.member_value(tag_member), tags));
    return read_alternative(index, object, std::nullopt, out, std::make_index_sequence<N>{});
  }

  // Elements from `first` on: the tag, then the alternative's fields.
  Result<void> read_elements(json::Value array, std::size_t first, Owner& out,
                             const json::detail::ArrayShape& = {}) const {
    if (array.size() <= first)
      return std::unexpected(json::missing_field(array.position(), tag_key));
    std::size_t index = QV_TRY(variant_index(array.element(first), tags));
    return read_alternative(index, array, first + 1, out, std::make_index_sequence<N>{});
  }

  void write(json::Writer& writer, const Owner& value) const {
    writer.begin_object();
    write_members(writer, value);
    writer.end_object();
  }

  void write_members(json::Writer& writer, const Owner& value) const {
    writer.key(tag_key);
    writer.string(tags[value.value.index()]);
    std::visit(
        [&](const auto& alternative) {
          using Alternative = std::decay_t<decltype(alternative)>;
          if constexpr (json::detail::HasSchema<Alternative>) {
            json::detail::kSchema<Alternative>.write_members(writer, alternative);
          }
        },
        value.value);
  }

 private:
  std::string enum_name() const { return fmt::format("internally tagged enum {}", name); }

  template <std::size_t... I>
  Result<void> read_alternative(std::size_t index, json::Value value,
                                std::optional<std::size_t> first, Owner& out,
                                std::index_sequence<I...>) const {
    Result<void> result;
    ((I == index && (result = read_one<I>(value, first, out), true)) || ...);
    return result;
  }

  template <std::size_t I>
  Result<void> read_one(json::Value value, std::optional<std::size_t> first, Owner& out) const {
    using Alternative = std::variant_alternative_t<I, Variant>;
    Alternative& alternative = out.value.template emplace<I>();
    const json::detail::ArrayShape shape{"struct variant", name, variant_names[I]};
    if constexpr (json::detail::HasSchema<Alternative>) {
      const auto& schema = json::detail::kSchema<Alternative>;
      if (!first) return schema.read_members(value, alternative);
      return schema.read_elements(value, *first, alternative, shape);
    } else {
      static_assert(std::is_empty_v<Alternative>, "an alternative with fields needs a schema");
      if (first && value.size() > *first) {
        return std::unexpected(json::invalid_length(value.position(), value.size() - *first,
                                                    json::detail::describe_array(shape, 0)));
      }
      return ok();
    }
  }
};

template <typename Owner, std::size_t N>
constexpr IndexTaggedSchema<Owner, N> index_tagged(
    std::string_view name, std::string_view tag_key, const std::array<std::string_view, N>& tags,
    const std::array<std::string_view, N>& variant_names) {
  return {name, tag_key, tags, variant_names};
}

}  // namespace quorvel::events::schema
