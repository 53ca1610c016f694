// The strict JSON reader.
//
// `parse_document` reads one JSON text into a `Document`: a compact tree that
// keeps what stored records need and nlohmann::json drops: the line and
// column of every value, object members in their order with duplicates kept,
// and the exact class of every number (unsigned, signed, floating, or an
// integer too large for 64 bits). Parsing is iterative, so hostile nesting
// costs no C stack; arrays and objects nest at most 127 levels deep (the
// outer value is the first level). After the value only JSON white space
// (space, tab, line feed, carriage return) may follow.
//
// Every failure is one sentence with its position appended, in the form
// "{message} at line {line} column {column}". Lines count from 1; the column
// is the 1-based byte column of the offending byte, or at the end of input
// the number of bytes on the last line. Messages never quote the input.
//
// A `Document` owns a copy of the text; `Value`s point into it and stay valid
// while it lives and is not moved from or reparsed. Documents are not shared
// between threads while being parsed; reading a parsed one from several
// threads is fine. The free functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::json {

inline constexpr std::size_t kMaxDepth = 127;

enum class Kind : std::uint8_t { kNull, kBoolean, kNumber, kString, kArray, kObject };

// How a number was written. `kBigInteger` is an integer literal outside the
// range of both std::int64_t and std::uint64_t; it is kept as the nearest
// double, and integer fields refuse it instead of rounding it.
enum class NumberClass : std::uint8_t { kUnsigned, kSigned, kFloat, kBigInteger };

struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// "{message} at line {line} column {column}".
Error error_at(Position position, std::string_view message);

namespace detail {

struct Span {
  std::uint32_t first;
  std::uint32_t count;
};

struct Node {
  Kind kind = Kind::kNull;
  NumberClass number_class = NumberClass::kUnsigned;
  bool boolean = false;
  Position position;
  union {
    std::uint64_t unsigned_value;
    std::int64_t signed_value;
    double float_value;
    // Strings: a span of the document's text. Containers: the index of the
    // first child and the number of children (two per object member: key
    // then value).
    Span span;
  };
  Node() : unsigned_value(0) {}
};

class Parser;

}  // namespace detail

class Document;
class Value;

// A read-only view of one value of a Document. Cheap to copy.
class Value {
 public:
  Kind kind() const { return node_->kind; }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_boolean() const { return kind() == Kind::kBoolean; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }
  Position position() const { return node_->position; }

  bool boolean() const { return node_->boolean; }
  NumberClass number_class() const { return node_->number_class; }
  // Valid for kUnsigned, kSigned and kFloat/kBigInteger respectively.
  std::uint64_t unsigned_value() const { return node_->unsigned_value; }
  std::int64_t signed_value() const { return node_->signed_value; }
  // Any number as a double (integers converted).
  double as_double() const;
  // The unescaped string (kString).
  std::string_view string() const;

  // Elements of an array, members of an object.
  std::size_t size() const;
  Value element(std::size_t index) const;
  std::string_view key(std::size_t index) const;
  Position key_position(std::size_t index) const;
  Value member_value(std::size_t index) const;
  // The first member with this key, if any.
  bool find(std::string_view key, Value& out) const;

  // As a free value: a tree whose objects hold their members in ascending
  // byte order of keys, the last of repeated keys kept. Big integers become
  // doubles (nlohmann::json has no wider integer).
  nlohmann::ordered_json to_free_value() const;

 private:
  friend class Document;
  Value(const Document* document, const detail::Node* node) : document_(document), node_(node) {}
  const Document* document_;
  const detail::Node* node_;
};

class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Replaces the content with `text` parsed; the buffers are reused.
  Result<void> parse(std::string_view text);
  // The top value; only after a successful parse.
  Value root() const { return Value(this, &nodes_[root_]); }
  // Frees the buffers (and the content) when they hold more than `keep_bytes`.
  void trim(std::size_t keep_bytes);

 private:
  friend class Value;
  friend class detail::Parser;
  std::string text_;
  std::vector<detail::Node> nodes_;
  std::uint32_t root_ = 0;
};

Result<Document> parse_document(std::string_view text);

}  // namespace quorvel::json
