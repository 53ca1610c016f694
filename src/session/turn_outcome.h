// The turn outcome: after a main-agent turn that ended well, the intake
// classifier is asked what the agent's last reply amounts to as an answer
// to the user's last prompt, and its reading is recorded as a
// "turn_outcome" event in the session's log and on the interface. The
// reading comes later than the turn, so it is written only into the log it
// was asked about: a log rewound, forked or deleted meanwhile (its
// generation moved on) gets nothing, and a missing log is never created.
//
// Threads: `run_turn_outcome` blocks on the classifier and the log; run it
// as its own task, never on the agent's event loop. It holds no lock while
// the classifier works.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "events/session_log.h"
#include "harness/pi/emission.h"

namespace quorvel::session {

// Below this confidence a calibrated reading is not recorded.
inline constexpr double kOutcomeConfidenceFloor = 0.6;

// What the classifier made of a reply.
struct TurnReading {
  std::string kind;  // "done", "asked", "partial", "needs_you", "could_not", ...
  double confidence = 0;
  // Whether the classifier is calibrated for this question.
  bool calibrated = true;
};

// Asks the classifier of the project of `cwd`; none when no classifier is
// configured for it or it gave no usable answer.
using ClassifyTurn =
    std::function<std::optional<TurnReading>(const std::string& cwd, std::string_view session_id,
                                             std::string_view prompt, std::string_view reply)>;

struct TurnOutcomeInput {
  std::string session_id;
  events::HarnessKind harness;
  std::string cwd;
  // The log's generation when the turn ended.
  std::uint64_t generation = 0;
};

// The main agent's last prompt and the last reply after it that is not
// blank, in log order; none when either is missing.
struct PromptAndReply {
  std::string prompt;
  std::string reply;
};
std::optional<PromptAndReply> last_prompt_and_reply(std::span<const events::AgentEvent> events);

void run_turn_outcome(events::SessionLogs& logs, pi::EventEmitter* emitter,
                      const ClassifyTurn& classify, const TurnOutcomeInput& input);

}  // namespace quorvel::session
