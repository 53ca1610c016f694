#include "harness/pi/emission.h"

#include "platform/shell/shell.h"

namespace quorvel::pi {

Result<void> ShellEventEmitter::emit(std::string_view event, std::string_view payload) {
  // The shell takes a JSON value; the stored line reads back into one with
  // its members in the same order.
  shell::Json value = shell::Json::parse(payload, nullptr, false);
  if (value.is_discarded()) return fail("The agent event could not be sent to the window.");
  return app_.emit(event, value);
}

Result<void> ShellEventEmitter::emit_as_written(std::string_view event, std::string_view payload) {
  return app_.emit_text(event, payload);
}

Result<void> emit_agent_event(EventEmitter& emitter, const events::AgentEvent& event) {
  // A streamed piece holds only texts and whole numbers: the page can have
  // the stored line as it is, without reading it back and writing it again.
  if (const auto* delta = std::get_if<events::payload::Delta>(&event.payload);
      delta && !event.raw &&
      (std::holds_alternative<events::payload::Delta::TextDelta>(delta->value) ||
       std::holds_alternative<events::payload::Delta::InputDelta>(delta->value)))
    return emitter.emit_as_written(kAgentEventName, events::serialize_agent_event(event));
  return emitter.emit(kAgentEventName, events::serialize_agent_event(event));
}

Result<void> emit_agent_event(shell::App& app, const events::AgentEvent& event) {
  ShellEventEmitter emitter(app);
  return emit_agent_event(emitter, event);
}

}  // namespace quorvel::pi
