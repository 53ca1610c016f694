/*
 * Makes events, classifies their payloads and converts them to and from JSON text. Both directions
 * go through the `AgentEvent` schema, which reaches the harness field by the `json_read` and
 * `json_write` pair here.
 */
#include "events/agent_event.h"

#include "base/ids.h"
#include "base/time.h"

namespace quorvel::events {

Result<void> json_read(json::Value value, HarnessKind& out) {
  std::string text;
  // A failed read returns here, so `out` changes only once a string has been read.
  QV_TRY_VOID(json::read_value(value, text));
  out = HarnessKind::from_text(std::move(text));
  return ok();
}

void json_write(json::Writer& writer, const HarnessKind& value) { writer.string(value.text()); }

// The variant's index picks the tag: `Delta` is alternative 12 and gives "delta". The size check
// catches a missing tag but not two in swapped order.
std::string_view payload_tag(const AgentEventPayload& payload) {
  return kPayloadTags[payload.index()];
}

bool is_live_only(const AgentEventPayload& payload) {
  return std::holds_alternative<payload::Delta>(payload) ||
         std::holds_alternative<payload::UsageUpdate>(payload) ||
         std::holds_alternative<payload::ContextBreakdown>(payload) ||
         std::holds_alternative<payload::PermissionRequested>(payload) ||
         std::holds_alternative<payload::QuestionsAsked>(payload) ||
         std::holds_alternative<payload::ModelRequestStarted>(payload);
}

AgentEvent make_agent_event(std::string session_id, HarnessKind harness, AgentEventPayload payload,
                            std::optional<Subagent> subagent) {
  AgentEvent event;
  event.id = uuid_v7();
  event.session_id = std::move(session_id);
  event.harness = std::move(harness);
  event.ts = now_iso8601();
  event.subagent = std::move(subagent);
  event.payload = std::move(payload);
  return event;
}

void serialize_agent_event_into(std::string& out, const AgentEvent& event) {
  json::append(out, event);
}

std::string serialize_agent_event(const AgentEvent& event) {
  std::string out;
  // A starting capacity, not a limit: longer events make the string grow.
  out.reserve(256);
  serialize_agent_event_into(out, event);
  return out;
}

Result<AgentEvent> parse_agent_event(std::string_view bytes) {
  return json::read<AgentEvent>(bytes);
}

}  // namespace quorvel::events
