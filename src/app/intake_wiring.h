// The workflow intake as the application assembles it: the one decision
// cache of the process (in the data directory's "decision-cache" folder),
// handed to the settings commands and to every classifier reading, and the
// runner on which background judgement writes run.
//
// Threads: `intake_decision_cache` may be called from any thread (the first
// call resolves the data directory); `install_intake_wiring` once, on the
// main thread, before the event loop starts.
#pragma once

#include <memory>

#include "platform/shell/shell.h"
#include "workflow/intake/cache_status.h"

namespace quorvel::app {

std::shared_ptr<workflow::intake::DecisionCacheStatus> intake_decision_cache();

// The same cache as the settings commands see it, made on first use, so that
// building the command table resolves no folder.
std::shared_ptr<settings::IntakeDecisionCache> intake_settings_cache();

// Background judgement writes go to the application's worker pool, and the
// desk tells the intake about judged cards.
void install_intake_wiring(shell::App& app);

// At quit: waits about a second for them, then runs later ones in place.
void finish_intake_writes();

}  // namespace quorvel::app
