/*
 * Asks `pi` for its state and copies the model's context window into a shared counter. A missing
 * member or one of the wrong type ends the work early, and the counter keeps what it held.
 */
#include "harness/context_window_reread.h"

#include "base/log.h"
#include "harness/log_targets.h"

namespace quorvel::harness {

void reread_context_window(const pi::PiConnection& connection, std::atomic<std::uint64_t>& cell,
                           std::chrono::milliseconds limit) {
  auto state = pi::pi_rpc_request(connection, "get_state", pi::JsonValue::object(), limit);
  if (!state) {
    log::error(kPiLogTarget, "[pi] could not re-read the context window: {}",
               state.error().chain());
    return;
  }
  if (!state->is_object()) return;
  auto model = state->find("model");
  if (model == state->end() || !model->is_object()) return;
  auto window = model->find("contextWindow");
  if (window == model->end()) return;
  // The JSON library keeps unsigned and signed integers apart, so 200000 is stored whichever way
  // it is held, while -1 and 2.5 are passed over.
  if (window->is_number_unsigned()) {
    cell.store(window->get<std::uint64_t>(), std::memory_order_relaxed);
  } else if (window->is_number_integer() && window->get<std::int64_t>() >= 0) {
    cell.store(static_cast<std::uint64_t>(window->get<std::int64_t>()), std::memory_order_relaxed);
  }
}

}  // namespace quorvel::harness
