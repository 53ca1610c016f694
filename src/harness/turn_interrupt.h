// Stopping a running turn of a session's `pi`: the agent is asked to drop
// its queued follow-ups ("clear_queue") and to abort the turn ("abort"), and
// every dialog still open on the session's desk is answered as cancelled and
// retired as "Stopped". The abort line is queued before any dialog is
// touched, so the agent never reads a cancelled answer as the user's.
//
// Threads: any worker thread; blocks while it waits for the agent's two
// replies (each at most `limit`).
#pragma once

#include <chrono>
#include <memory>

#include "base/result.h"
#include "harness/desk.h"
#include "harness/pi_connection.h"

namespace quorvel::harness {

inline constexpr std::chrono::seconds kInterruptRequestLimit{30};

// With a desk its connection is used; without one, `connection` (if any)
// gets the two requests and no dialog is touched; with neither nothing is
// sent. A failed "clear_queue" is only logged. Errors: the abort's queuing
// error (the dialogs then stay open), "abort failed: {pi's reason}", "abort
// went unanswered for 30s", "abort was never answered — pi exited".
Result<void> interrupt_pi_turn(const std::shared_ptr<Desk>& desk,
                               const std::shared_ptr<PiConnection>& connection,
                               std::chrono::milliseconds limit = kInterruptRequestLimit);

}  // namespace quorvel::harness
