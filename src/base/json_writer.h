// JSON writers with an exact byte form.
//
// Compact form: no white space outside strings. Strings are escaped as JSON
// requires and no further: \" and \\; U+0008, U+0009, U+000A, U+000C, U+000D
// as \b \t \n \f \r; any other byte below 0x20 as \u00XX in lower-case hex;
// everything else, "/" and non-ASCII included, as its UTF-8 bytes. A string
// holding invalid UTF-8 is written with each invalid sequence replaced by
// U+FFFD, so every line written reads back. Integers are plain decimal;
// doubles are the shortest text that reads back to the same value, whole
// values with ".0" (2 -> "2.0"), NaN and infinities as null.
// Pretty form: the same tokens, two spaces of indent per level, ": " after
// keys, empty containers as "{}" and "[]".
//
// `Writer` appends to a string the caller owns; it assumes calls in a valid
// JSON order (a key before each object member). Writing never fails and
// never recurses on the C stack, whatever the depth of a value. A Writer made
// over a tree builds that tree instead of text: the value its text form
// would read back as (NaN and infinities null, invalid UTF-8 repaired), so a
// record can become part of a larger value without text in between. A Writer
// is used by one thread; the free functions may be called from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::json {

enum class Style { kCompact, kPretty };

// Appends `text` as a JSON string literal, quotes included.
void append_quoted(std::string& out, std::string_view text);
// Appends the shortest round-trip form of `value` ("2.0", "0.1", "1e21"; null
// for NaN and infinities).
void append_double(std::string& out, double value);

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::kCompact) : out_(&out), style_(style) {}
  // Builds `tree` (replacing what it held) instead of writing text.
  explicit Writer(nlohmann::ordered_json& tree) : tree_(&tree) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void floating(double value);
  void string(std::string_view value);
  // A whole value; objects in their stored member order.
  void value(const nlohmann::ordered_json& value);
  // A free value: the members of every object in ascending byte order of keys.
  void sorted_value(const nlohmann::ordered_json& value);

  Style style() const { return style_; }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void write_tree(const nlohmann::ordered_json& value, bool sort_keys);
  // Tree form: where the next value goes, and opening a container there.
  nlohmann::ordered_json& tree_slot();
  void open_in_tree(nlohmann::ordered_json container);

  std::string* out_ = nullptr;                 // text form
  nlohmann::ordered_json* tree_ = nullptr;     // tree form
  std::vector<nlohmann::ordered_json*> open_;  // tree form: the containers open
  std::string pending_key_;                    // tree form: the member's key
  Style style_ = Style::kCompact;
  int depth_ = 0;
  // A value or member has been written at this level and the next needs ",".
  bool need_comma_ = false;
  bool after_key_ = false;
};

// Convenience forms of Writer over nlohmann::ordered_json.
std::string write_compact(const nlohmann::ordered_json& value);
std::string write_pretty(const nlohmann::ordered_json& value);
// Compact, with every object's members in ascending byte order of keys.
std::string write_sorted(const nlohmann::ordered_json& value);

}  // namespace quorvel::json
