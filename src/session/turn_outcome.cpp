/*
 * Reads a session's log after a turn, has the classifier judge the last exchange, and records the
 * reading as an event. The append comes before the emit, so the interface is only sent an event
 * that the log has accepted.
 */
#include "session/turn_outcome.h"

#include "base/log.h"
#include "session/log_targets.h"
#include "store/session_events.h"

namespace quorvel::session {

namespace payload = events::payload;

namespace {

// Empty text counts as blank too, since the search then finds nothing.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}
}  // namespace

std::optional<PromptAndReply> last_prompt_and_reply(std::span<const events::AgentEvent> events) {
  std::optional<std::string> prompt;
  std::optional<std::string> reply;
  for (const auto& event : events) {
    if (!event.is_top_level()) continue;
    if (auto* message = std::get_if<payload::UserMessage>(&event.payload)) {
      prompt = message->text;
      // A new prompt discards the reply to the one before. The sequence prompt A, reply, prompt B
      // therefore yields none, not B paired with A's reply.
      reply.reset();
    } else if (auto* text = std::get_if<payload::AssistantText>(&event.payload);
               text && !blank(text->text)) {
      reply = text->text;
    }
  }
  if (!prompt || !reply) return std::nullopt;
  return PromptAndReply{std::move(*prompt), std::move(*reply)};
}

void run_turn_outcome(events::SessionLogs& logs, pi::EventEmitter* emitter,
                      const ClassifyTurn& classify, const TurnOutcomeInput& input) {
  if (!classify) return;
  auto events = store::read_session_log_events(logs, input.session_id);
  if (!events) {
    log::warn(kSessionLogTarget, "[intake] turn outcome for {}: {}", input.session_id,
              events.error().chain());
    return;
  }
  auto turn = last_prompt_and_reply(*events);
  if (!turn) return;
  auto reading = classify(input.cwd, input.session_id, turn->prompt, turn->reply);
  if (!reading) return;
  // A calibrated reading of 0.59 is dropped and one of exactly 0.6 is kept. An uncalibrated
  // reading passes whatever its confidence.
  if (reading->calibrated && reading->confidence < kOutcomeConfidenceFloor) return;
  auto event = events::make_agent_event(input.session_id, input.harness,
                                        payload::TurnOutcome{reading->kind, reading->confidence});
  auto written = logs.append_to_generation(input.session_id, input.generation, std::move(event));
  if (!written) {
    log::error(kSessionLogTarget, "[write err] {}", written.error().chain());
    return;
  }
  // The append can succeed yet hold no event, when the generation has moved on; then nothing is
  // emitted. A null emitter still lets the event be recorded.
  if (!*written || !emitter) return;
  if (auto sent = pi::emit_agent_event(*emitter, **written); !sent)
    log::error(kSessionLogTarget, "[emit err] {}", sent.error().chain());
}

}  // namespace quorvel::session
