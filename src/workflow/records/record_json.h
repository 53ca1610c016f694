// Pieces the workflow records share on top of base/json_record.h: a finite
// number, the refusal of keys a closed record does not know, and the
// two-element lists some records keep.
//
// Pure values and functions; any thread.
#pragma once

#include <cmath>
#include <span>
#include <string>
#include <string_view>

#include "base/json_codec.h"
#include "base/json_position.h"
#include "base/json_record.h"

namespace quorvel::json {

// A free JSON value whose objects are kept in key order, so that equal
// values compare equal however their members were ordered when made.
template <>
struct Codec<nlohmann::json> {
  static Result<void> read(Value value, nlohmann::json& out) {
    out = nlohmann::json(value.to_free_value());
    return ok();
  }
  static void write(Writer& writer, const nlohmann::json& value) {
    writer.sorted_value(nlohmann::ordered_json(value));
  }
};

}  // namespace quorvel::json

namespace quorvel::workflow {

// A reading held as a double that must be finite: null or any other
// non-number is refused on reading, and a writer of a record that holds a
// non-finite one fails rather than write null in its place.
struct FiniteNumber {
  double value = 0;
  FiniteNumber() = default;
  FiniteNumber(double number) : value(number) {}  // NOLINT: a reading is its number
  operator double() const { return value; }       // NOLINT
  bool finite() const { return std::isfinite(value); }
  friend bool operator==(const FiniteNumber&, const FiniteNumber&) = default;
};
Result<void> json_read(json::Value value, FiniteNumber& out);
void json_write(json::Writer& writer, const FiniteNumber& value);

// A two-element list of texts, such as an added test's [path, text].
struct TextPair {
  std::string first;
  std::string second;
  friend bool operator==(const TextPair&, const TextPair&) = default;
};
Result<void> json_read(json::Value value, TextPair& out);
void json_write(json::Writer& writer, const TextPair& value);

// While one lives on a thread, the records read there are the members of a
// stored run, read back from its parsed value: an array form with elements
// past its last field is "invalid length N, expected fewer elements in
// array" in every record, and errors carry the values and names met
// (json::NamedInput). Readers of texts (definitions files, commands) keep
// naming the record instead.
class StoredRunReading {
 public:
  StoredRunReading();
  ~StoredRunReading();
  StoredRunReading(const StoredRunReading&) = delete;
  StoredRunReading& operator=(const StoredRunReading&) = delete;

 private:
  bool outer_;
  json::NamedInput named_;
};
bool reading_stored_run();

// A read error as the user sees it: the reader's sentence without the
// " at line L column C" its text form appends.
using json::without_position;

}  // namespace quorvel::workflow
