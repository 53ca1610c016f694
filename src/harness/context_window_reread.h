// After `pi` reports a model change, the size of the context window the
// session's events carry belongs to the old model: the cell is set to 0 and
// this task asks `pi` for its state and stores the new model's window.
//
// Threads: runs on a worker beside the event loop and blocks it for at most
// the request's limit; the cell is read and written relaxed, the last write
// wins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "harness/pi/rpc.h"

namespace quorvel::harness {

// Sends "get_state"; stores data.model.contextWindow when it is a
// non-negative integer, leaves the cell as it is otherwise, and logs a
// failed request.
void reread_context_window(const pi::PiConnection& connection, std::atomic<std::uint64_t>& cell,
                           std::chrono::milliseconds limit = pi::kDefaultRequestLimit);

}  // namespace quorvel::harness
