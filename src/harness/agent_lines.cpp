#include "harness/agent_lines.h"

#include <array>

namespace quorvel::harness {

Result<void> send_cancelled_answer(const PiConnection& connection, const std::string& request_id) {
  pi::JsonValue answer = {
      {"cancelled", true}, {"id", request_id}, {"type", "extension_ui_response"}};
  return pi::send_pi_line(connection.rpc(), answer);
}

bool is_ignored_ui_method(std::string_view method) {
  constexpr std::array<std::string_view, 5> kIgnored = {"setStatus", "setWidget", "set_editor_text",
                                                        "notify", "setTitle"};
  for (auto ignored : kIgnored) {
    if (method == ignored) return true;
  }
  return false;
}

AgentLineHandler::AgentLineHandler(AgentLineInputs inputs, pi::MapperInputs mapper)
    : inputs_(std::move(inputs)), mapper_(std::move(mapper)) {}

void AgentLineHandler::handle_line(const std::string& line) {
  out_.clear();
  auto outcome = pi::route_pi_line(inputs_.connection->rpc(), mapper_, line, inputs_.remote, out_);
  if (outcome.failure && inputs_.record_failure) {
    inputs_.record_failure(outcome.failure->stage, outcome.failure->detail, line);
  }
  if (inputs_.on_agent_event) {
    for (auto& event : out_) inputs_.on_agent_event(std::move(event));
  }
  if (outcome.entry_id && !outcome.request && inputs_.on_entry_committed)
    inputs_.on_entry_committed(*outcome.entry_id);
  if (outcome.request) {
    ExtensionRequestContext context{mapper_.model};
    if (!inputs_.on_extension_request || !inputs_.on_extension_request(*outcome.request, context)) {
      default_request(*outcome.request, line);
    }
  }
  if (outcome.model_changed && inputs_.on_model_changed) inputs_.on_model_changed();
}

void AgentLineHandler::default_request(const pi::event::ExtensionUiRequest& request,
                                       const std::string& line) {
  if (is_ignored_ui_method(request.method)) return;
  if (inputs_.record_failure) {
    inputs_.record_failure(pi::kStageUnsupportedRequest, request.title.value_or(request.method),
                           line);
  }
  // A failed send means the agent is gone; nothing waits for the answer then.
  (void)send_cancelled_answer(*inputs_.connection, request.id);
}

void AgentLineHandler::output_ended() { inputs_.connection->close_input(); }

}  // namespace quorvel::harness
