// The executor service's view of an agent connection: the harness's pi
// connection for the answer line and its shutdown, and the session's parts
// that the harness holds (the requests-stopped mark, the live-desk check,
// the chat event sink) given as functions, and the clock the wait for the
// shutdown is measured on.
//
// Threads: any; one instance serves one request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "harness/pi_connection.h"
#include "workflow/runs/executor_service.h"

namespace quorvel::workflow {

class PiExecutorConnection final : public ExecutorConnection {
 public:
  struct Session {
    std::function<bool()> requests_stopped;
    std::function<bool()> desk_is_live;
    std::function<Result<void>(events::AgentEventPayload)> send_chat_event;
  };

  PiExecutorConnection(std::shared_ptr<harness::PiConnection> pi, Session session,
                       std::shared_ptr<const Clock> clock = SystemClock::instance())
      : pi_(std::move(pi)), session_(std::move(session)), clock_(std::move(clock)) {}

  bool requests_stopped() override;
  Result<void> send_line(std::string line) override;
  bool desk_is_live() override;
  // The connection has shut down once its input is closed.
  bool wait_for_shutdown(std::chrono::milliseconds limit) override;
  Result<void> send_chat_event(events::AgentEventPayload payload) override;

 private:
  std::shared_ptr<harness::PiConnection> pi_;
  Session session_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace quorvel::workflow
