#include "workflow/runs/pi_executor_connection.h"

namespace quorvel::workflow {
namespace {
constexpr std::chrono::milliseconds kShutdownPoll{20};
}

bool PiExecutorConnection::requests_stopped() {
  return session_.requests_stopped && session_.requests_stopped();
}

Result<void> PiExecutorConnection::send_line(std::string line) {
  if (!pi_) return fail("pi's stdin is closed");
  return pi_->send_line(std::move(line));
}

// Without a way to ask, the agent is taken as live: the answer goes only to
// the connection that asked, while taking it as replaced would let go of the
// driver's runs after every request.
bool PiExecutorConnection::desk_is_live() {
  return !session_.desk_is_live || session_.desk_is_live();
}

bool PiExecutorConnection::wait_for_shutdown(std::chrono::milliseconds limit) {
  // Polled rather than a close listener: listeners stay registered for the
  // connection's life, and one per request would pile up.
  const auto deadline = clock_->monotonic_now() + limit;
  while (pi_ && !pi_->input_closed()) {
    if (clock_->monotonic_now() >= deadline) return false;
    sleep_through(*clock_, kShutdownPoll);
  }
  return true;
}

Result<void> PiExecutorConnection::send_chat_event(events::AgentEventPayload payload) {
  if (!session_.send_chat_event) return fail("The session's event sink is closed");
  return session_.send_chat_event(std::move(payload));
}

}  // namespace quorvel::workflow
