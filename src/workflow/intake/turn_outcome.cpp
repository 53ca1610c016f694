/*
 * Asks the classifier how a chat turn ended and turns its reply into a TurnOutcome.
 * classify_turn_outcome sends the redacted prompt and reply with the questions from
 * turn_outcome_questions, then accepts the answer only if it names a known outcome.
 * turn_outcome_reported is a separate, later decision, so a caller can hold a valid outcome that
 * is not to be shown.
 */
#include "workflow/intake/turn_outcome.h"

#include <array>

#include "base/log.h"
#include "workflow/intake/hook_questions.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/log_targets.h"
#include "workflow/stages/redaction.h"

namespace quorvel::workflow::intake {
namespace {

// Must list the same words as the criteria in turn_outcome_questions. An outcome added there but
// not here would be asked for and then thrown away.
constexpr std::array<std::string_view, 5> kOutcomes = {"done", "needs_you", "could_not", "partial",
                                                       "asked"};

}  // namespace

// `prompt` and `reply` in the wording are the keys of the state built in classify_turn_outcome.
// The "not for" texts separate close neighbours: a finished reply with optional follow-ups is
// "done", not "needs_you" or "asked".
Json turn_outcome_questions() {
  Json criteria = {
      {"done", criterion_json({"The ask was carried out or answered in full",
                               "A reply that ends by asking the user something",
                               {"Added the flag and the test; all six pass"}})},
      {"needs_you",
       criterion_json({"The reply stops on something only the user can supply or decide: a "
                       "choice, a credential, a confirmation, a file",
                       "A finished reply that offers optional follow-ups",
                       {"Which of the two behaviours do you want?"}})},
      {"could_not",
       criterion_json({"The reply says the ask could not be done, or was refused, or failed",
                       "A partial result with some of the work done",
                       {"I could not build it: cargo is not installed"}})},
      {"partial", criterion_json({"Some of the ask is done and the reply says what is not",
                                  "A finished reply listing unrelated ideas",
                                  {"Added the flag; the README section is left for you"}})},
      {"asked", criterion_json({"The reply is a question back to the user before doing the work",
                                "A finished reply that offers optional follow-ups",
                                {"Do you want this on main or on a branch?"}})},
  };
  return Json{
      {"outcome",
       {{"type", "choice"},
        {"instructions",
         {{"question", "What does `reply` amount to, as an answer to `prompt`?"},
          {"focus", "Judge what the reply says happened, not its tone."}}},
        {"criteria", std::move(criteria)}}},
      {"unverified_claim",
       {{"type", "noul"},
        {"instructions",
         "Does `reply` claim a test, build or check passed without showing or quoting its "
         "result?"}}},
  };
}

std::optional<TurnOutcome> classify_turn_outcome(const ClassifierBackend& classifier,
                                                 std::string_view session_id,
                                                 std::string_view prompt, std::string_view reply) {
  // Each text is clipped on its own, so a long prompt takes no room from the reply.
  const Json state = {{"prompt", stages::redact_and_clip(prompt, kTurnTextChars)},
                      {"reply", stages::redact_and_clip(reply, kTurnTextChars)}};
  auto judged = run_judge(state, turn_outcome_questions(), "turn", session_id, classifier);
  if (!judged) {
    log::warn(kIntakeLogTarget, "[intake] turn: {}", judged.error().text());
    return std::nullopt;
  }
  const Json answers = judged->is_object() ? judged->value("answers", Json()) : Json();
  auto [outcome, confidence] = answer_choice(answers, "outcome");
  // Also catches an empty outcome, so a reply without a usable choice ends here as none.
  if (std::find(kOutcomes.begin(), kOutcomes.end(), outcome) == kOutcomes.end())
    return std::nullopt;
  // The outcome is moved from here, so the check against kOutcomes has to come first.
  TurnOutcome result{std::move(outcome), confidence, 0.0, true};
  // A "noul" that is not a number reads as 0.
  result.unverified_claim = answer_probability(answers, "unverified_claim");
  // Without a boolean "calibrated" the result keeps true, which leaves it subject to the
  // confidence floor.
  const Json calibrated = judged->is_object() ? judged->value("calibrated", Json()) : Json();
  if (calibrated.is_boolean()) result.calibrated = calibrated.get<bool>();
  return result;
}

// With the floor at 0.6, a calibrated 0.6 is reported and 0.59 is not; an uncalibrated 0.4 is
// reported, since the floor is not applied to it.
bool turn_outcome_reported(const TurnOutcome& outcome) {
  return !outcome.calibrated || outcome.confidence >= kTurnOutcomeFloor;
}

}  // namespace quorvel::workflow::intake
