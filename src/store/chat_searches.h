// What the commands answered at once read of two session services:
//   - the chat-search generation, one process-wide counter changed only by
//     sequentially consistent atomic additions: a chat search takes its own
//     generation by adding one and stops once the counter differs from it;
//     `cancel_chat_search` adds one, stopping every search running then;
//   - the pull-request auto-fix watches, one process-wide map from session
//     id to the watched pull request's number and an optional note, behind
//     one mutex, filled and emptied by the watch's owner.
//
// Threads: any; the watch lock is held only for a lookup, a copy or an update.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::store {

std::atomic<std::uint64_t>& chat_search_generation();

struct AutofixWatch {
  std::uint64_t number = 0;
  std::optional<std::string> note;
  bool operator==(const AutofixWatch&) const = default;
};

void set_autofix_watch(const std::string& session_id, AutofixWatch watch);
void remove_autofix_watch(std::string_view session_id);
std::optional<AutofixWatch> autofix_watch_of(std::string_view session_id);

}  // namespace quorvel::store
