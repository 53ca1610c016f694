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

Result<void> emit_agent_event(EventEmitter& emitter, const events::AgentEvent& event) {
  return emitter.emit(kAgentEventName, events::serialize_agent_event(event));
}

Result<void> emit_agent_event(shell::App& app, const events::AgentEvent& event) {
  ShellEventEmitter emitter(app);
  return emit_agent_event(emitter, event);
}

}  // namespace quorvel::pi
