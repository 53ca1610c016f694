// The run's intake reading, condensed from the answers to the goal risk
// questions: the kind of ask and how sure the judge was, how hard and in
// which way, whether it needs a real window, whether the checks prove it,
// whether it is confined or subtle, the kind of change, and the user's
// constraints in words.
//
// Pure; any thread.
#pragma once

#include <optional>

#include "workflow/intake/judge.h"
#include "workflow/records/readings.h"

namespace quorvel::workflow::intake {

// None unless the "intent" answer is "change", "investigate" or "question".
std::optional<Intake> build_intake_reading(const Json& reply);

}  // namespace quorvel::workflow::intake
