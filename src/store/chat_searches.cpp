#include "store/chat_searches.h"

namespace quorvel::store {

std::atomic<std::uint64_t>& chat_search_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

}  // namespace quorvel::store
