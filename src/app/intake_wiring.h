// The workflow intake as the application assembles it: the one decision
// cache of the process (in the data directory's "decision-cache" folder),
// handed to the settings commands and to every classifier reading, and the
// runner on which background judgement writes run.
//
// Threads: `intake_decision_cache` may be called from any thread (the first
// call resolves the data directory); `install_intake_wiring` once, on the
// main thread, before the event loop starts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "git/staging_by_instruction.h"
#include "permissions/decision.h"
#include "platform/shell/shell.h"
#include "session/turn_outcome.h"
#include "workflow/intake/cache_status.h"
#include "workflow/intake/classifier_route.h"

namespace quorvel::app {

std::shared_ptr<workflow::intake::DecisionCacheStatus> intake_decision_cache();

// The same cache as the settings commands see it, made on first use, so that
// building the command table resolves no folder.
std::shared_ptr<settings::IntakeDecisionCache> intake_settings_cache();

// The classifier for one reading about the project, bound to the one cache.
std::optional<workflow::intake::ClassifierBackend> load_classifier_for(
    std::string_view project_path, bool allow_fallback);

// The permission layer's command-danger reading: no fallback model.
decltype(permissions::DecisionServices::judge_command_danger) intake_command_judge();

// The session manager's reading of a finished turn: fallback model allowed.
session::ClassifyTurn intake_turn_classifier();

// Staging by instruction: fallback model allowed; each batch is asked and
// logged as a judgement.
git::ClassifierLoader intake_staging_classifier();

// Background judgement writes go to the application's worker pool, and the
// desk tells the intake about judged cards.
void install_intake_wiring(shell::App& app);

// At quit: waits about a second for them, then runs later ones in place.
void finish_intake_writes();

}  // namespace quorvel::app
