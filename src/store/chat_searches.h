// The chat-search generation, one process-wide counter changed only by
// sequentially consistent atomic additions: a chat search takes its own
// generation by adding one and stops once the counter differs from it;
// `cancel_chat_search` adds one, stopping every search running then.
//
// Threads: any.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::store {

std::atomic<std::uint64_t>& chat_search_generation();

}  // namespace quorvel::store
