// The setup progress of one session's cloud sandbox as the interface sees
// it: each phase reached, in rising order, is announced once with the event
// "session_setup" ({"sessionId", "phase"}), and how long the phase before it
// took is logged.
//
// Threads: one reporter is used by one thread at a time; different
// reporters may be used at once.
#pragma once

#include <memory>
#include <string_view>

#include "base/clock.h"
#include "platform/shell/shell.h"
#include "sandbox/store/sandbox_files.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kSessionSetupEvent = "session_setup";

struct SetupReporter {
  shell::App* app = nullptr;
  std::shared_ptr<Clock> clock;
  Clock::MonotonicTime made{};
  SetupProgress progress;
};

// "snapshotting", "baseline", "pushing", "staging", "starting", "ready".
std::string_view setup_phase_text(SetupPhase phase);

// A reporter with no phase yet; never fails. A null clock is the system's.
SetupReporter new_setup_progress(shell::App& app, std::string_view session_id,
                                 std::shared_ptr<Clock> clock = nullptr);

// Reports `phase` unless it or a later one was reported before: logs the
// previous phase's time, records the phase and emits "session_setup" (a
// failure to emit is dropped).
void advance_setup_phase(SetupReporter& reporter, SetupPhase phase);

}  // namespace quorvel::sandbox
