// What a chat session's turn amounted to: the agent's final reply read, as
// an answer to the user's prompt, as done, waiting on the user, could not be
// done, partly done or a question back, and whether it claims a check passed
// without showing it. Asked under the hook "turn" with the session as the
// subject; every answered question is logged.
//
// Threads: any; the call blocks on the classifier and the judgement log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "workflow/intake/classifier_route.h"
#include "workflow/intake/judge.h"

namespace quorvel::workflow::intake {

inline constexpr std::size_t kTurnTextChars = 6'000;
// Calibrated outcomes below this confidence are not reported.
inline constexpr double kTurnOutcomeFloor = 0.6;

struct TurnOutcome {
  std::string outcome;  // "done", "needs_you", "could_not", "partial" or "asked"
  double confidence = 0.0;
  double unverified_claim = 0.0;
  bool calibrated = true;
};

Json turn_outcome_questions();

// None when the judge failed (logged as "[intake] turn: {}") or gave no
// usable outcome.
std::optional<TurnOutcome> classify_turn_outcome(const ClassifierBackend& classifier,
                                                 std::string_view session_id,
                                                 std::string_view prompt, std::string_view reply);

// Whether the session reports it: uncalibrated outcomes always, calibrated
// ones from the floor up.
bool turn_outcome_reported(const TurnOutcome& outcome);

}  // namespace quorvel::workflow::intake
