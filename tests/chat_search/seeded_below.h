// Numbers for the chat search's randomised tests: the same on every run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::chat_search {

// A seeded generator of numbers below a bound.
struct Below {
  std::uint64_t seed;
  std::size_t operator()(std::size_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((seed >> 33) % n);
  }
};

}  // namespace quorvel::chat_search
