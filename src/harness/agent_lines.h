// The event loop's handler of a session agent's lines: each line goes
// through the request layer's router (harness/pi/line_router.h), which
// hands answers to their waiters and maps events into the session's agent
// events. Here the outcomes are carried out: a line the host cannot use is
// recorded as a parse failure, the agent events go to the session's sink in
// line order, and an extension request goes to its handler. Without one
// (or for what it leaves), the requests that only update `pi`'s own screen
// are ignored and every other method is recorded as "unsupported_request"
// and answered as cancelled, so the agent never waits on a dialog nobody
// shows.
//
// Threads: the event loop's thread calls `handle_line`; the constructor and
// `output_ended` may run anywhere.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/agent_event.h"
#include "harness/event_loop.h"
#include "harness/pi/line_router.h"
#include "harness/pi/mapper.h"
#include "harness/pi_connection.h"

namespace quorvel::harness {

// What a request's handler may read of the stream besides the request.
struct ExtensionRequestContext {
  // "provider/model" of the latest answer the mapper has seen.
  const std::optional<std::string>& host_model;
};

// Handles one extension request; returns false when it leaves the request
// to the default handling above.
using ExtensionRequestHandler = std::function<bool(const pi::event::ExtensionUiRequest& request,
                                                   const ExtensionRequestContext& context)>;

struct AgentLineInputs {
  std::shared_ptr<PiConnection> connection;
  ParseFailureRecorder record_failure;
  // Null: the agent's events are mapped and dropped (a probe keeps none).
  std::function<void(events::AgentEvent event)> on_agent_event;
  ExtensionRequestHandler on_extension_request;
  // Called after a "model_changed" event (the window cell is already 0).
  std::function<void()> on_model_changed;
  // The stream is a cloud task's: its lines carry entry ids, each handed to
  // `on_entry_committed` once the line's events went out (never for an
  // extension request).
  bool remote = false;
  std::function<void(std::uint64_t entry_id)> on_entry_committed;
};

// The answer {"type":"extension_ui_response","id":...,"cancelled":true}.
Result<void> send_cancelled_answer(const PiConnection& connection, const std::string& request_id);
// Methods that only update `pi`'s own screen.
bool is_ignored_ui_method(std::string_view method);

class AgentLineHandler : public PiLineHandler {
 public:
  AgentLineHandler(AgentLineInputs inputs, pi::MapperInputs mapper);

  void handle_line(const std::string& line) override;
  void output_ended() override;

 private:
  void default_request(const pi::event::ExtensionUiRequest& request, const std::string& line);

  AgentLineInputs inputs_;
  pi::PiEventMapper mapper_;
  std::vector<events::AgentEvent> out_;
};

}  // namespace quorvel::harness
