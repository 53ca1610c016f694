// The questions asked about a run's goal before any seat works on it: the
// kind of ask, how it can be verified, where the change lies, how easy it is
// to get subtly wrong, which risky areas it touches, and what the user said
// about committing, tests, protected paths and visible checks. Asked under
// the hook "intake" about {"goal", "user_turns"}.
//
// Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include "workflow/intake/judge.h"

namespace quorvel::workflow::intake {

inline constexpr std::size_t kGoalChars = 12'000;

// The fifteen questions.
Json goal_risk_questions();

// {"goal": redacted and clipped to 12,000 characters, "user_turns": ...}
Json goal_risk_state(std::string_view goal, const std::vector<std::string>& user_turns);

}  // namespace quorvel::workflow::intake
