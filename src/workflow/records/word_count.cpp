/*
 * Reads and writes a count of std::size_t width, named "usize" in errors. The number's class
 * decides the outcome: an unsigned value in range is stored, and anything else is refused with out
 * left untouched.
 */
#include "workflow/records/word_count.h"

#include <limits>
#include <string_view>

namespace quorvel::workflow {
namespace {

constexpr std::string_view kName = "usize";

}  // namespace

Result<void> json_read(json::Value value, WordCount& out) {
  if (!value.is_number()) return std::unexpected(json::invalid_type(value, kName));
  switch (value.number_class()) {
    case json::NumberClass::kUnsigned:
      // Where std::size_t has 32 bits, 4294967296 is refused here instead of being cut to 0 by the
      // cast.
      if (value.unsigned_value() > std::numeric_limits<std::size_t>::max()) {
        return std::unexpected(json::invalid_value(value, kName));
      }
      out = static_cast<std::size_t>(value.unsigned_value());
      return ok();
    case json::NumberClass::kSigned:
      return std::unexpected(json::invalid_value(value, kName));
    case json::NumberClass::kBigInteger:
      // While input is being named, an oversized integer is reported as a wrong type, as a float
      // is.
      if (json::naming_input()) break;
      return std::unexpected(json::invalid_value(value, kName));
    case json::NumberClass::kFloat:
      break;
  }
  return std::unexpected(json::invalid_type(value, kName));
}

void json_write(json::Writer& writer, WordCount count) { writer.unsigned_integer(count.value); }

}  // namespace quorvel::workflow
