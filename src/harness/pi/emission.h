// "agent_event": the one event that carries every agent event of a session
// to the interface, its payload the event's stored JSON line
// (`serialize_agent_event`). Emitting neither stores the event nor retries;
// callers decide what an error means (the session's event writer logs it).
//
// Threads: callable from any thread; the shell serialises its listener
// lists itself.
#pragma once

#include <string_view>

#include "base/result.h"
#include "events/agent_event.h"

namespace quorvel::shell {
class App;
}

namespace quorvel::pi {

inline constexpr std::string_view kAgentEventName = "agent_event";

// Where emitted events go: the window shell, or a recorder in tests.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // `payload` is one JSON text.
  virtual Result<void> emit(std::string_view event, std::string_view payload) = 0;
  // `emit` of a JSON text that reads back into a value written out the
  // same (no fractions, members in order, the writer's escapes), which a
  // shell may hand on as it is.
  virtual Result<void> emit_as_written(std::string_view event, std::string_view payload) {
    return emit(event, payload);
  }
};

// Emits through the shell's event facility to every page of the application.
class ShellEventEmitter final : public EventEmitter {
 public:
  explicit ShellEventEmitter(shell::App& app) : app_(app) {}
  Result<void> emit(std::string_view event, std::string_view payload) override;
  Result<void> emit_as_written(std::string_view event, std::string_view payload) override;

 private:
  shell::App& app_;
};

Result<void> emit_agent_event(EventEmitter& emitter, const events::AgentEvent& event);
Result<void> emit_agent_event(shell::App& app, const events::AgentEvent& event);

}  // namespace quorvel::pi
