// A count the size of a machine word: the index of a run's current route
// and of a gate receipt's route. It reads as any unsigned integer up to the
// largest word and converts to and from std::size_t; a stored value that
// does not read is named "usize", apart from the 64-bit numbers ("u64").
//
// A plain value; any thread.
#pragma once

#include <cstddef>

#include "base/json_codec.h"
#include "base/result.h"

namespace quorvel::workflow {

struct WordCount {
  std::size_t value = 0;
  constexpr WordCount() = default;
  constexpr WordCount(std::size_t count) : value(count) {}
  constexpr operator std::size_t() const { return value; }
  constexpr WordCount& operator+=(std::size_t more) {
    value += more;
    return *this;
  }
};

Result<void> json_read(json::Value value, WordCount& out);
void json_write(json::Writer& writer, WordCount count);

}  // namespace quorvel::workflow
