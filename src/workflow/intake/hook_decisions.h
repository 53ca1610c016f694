// The decisions the agent-side workflow driver acts on, read from the
// answers to one of the nine built-in question sets: whether a request may
// take the cheap road, whether a reader may stop, whether a worker is
// steered or ended, whether a result carries an injected instruction,
// whether to checkpoint, and which list elements to keep, drop or reorder.
// The thresholds live here, on the host's side.
//
// Pure; any thread.
#pragma once

#include <string_view>

#include "workflow/intake/judge.h"

namespace quorvel::workflow::intake {

// Null for a set outside the nine.
Json decide_hook(std::string_view set, const Json& answers, const Json& state);

// The host's edit of a decision taken from uncalibrated answers: never a
// checkpoint, never a reader stopped or redirected, "calibrated" false.
void mark_uncalibrated(std::string_view set, Json& decision);

}  // namespace quorvel::workflow::intake
