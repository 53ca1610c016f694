/*
 * Serialises a session id, and for errors a message, to compact JSON and passes it to the emitter
 * under the event's name, returning the emitter's result.
 */
#include "workflow/runs/change_events.h"

#include "base/json_writer.h"

namespace quorvel::workflow {

// The payload is a bare JSON string, so the id abc goes out as "abc" with its quotes.
Result<void> emit_workflow_changed(pi::EventEmitter& emitter, std::string_view session_id) {
  return emitter.emit(kWorkflowChanged,
                      json::write_compact(nlohmann::ordered_json(std::string(session_id))));
}

Result<void> emit_workflow_error(pi::EventEmitter& emitter, std::string_view session_id,
                                 std::string_view message) {
  nlohmann::ordered_json payload;
  payload["sessionId"] = session_id;
  payload["message"] = message;
  return emitter.emit(kWorkflowError, json::write_compact(payload));
}

}  // namespace quorvel::workflow
