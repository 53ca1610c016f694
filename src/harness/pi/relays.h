// Tool-result relays: the records that tools of the extension pass up
// beside their final result. The agent tool relays its subagent's activity,
// and the workflow tool its steps and streamed synthesis, as JSON text
// ({"quorvel":"subagent","kind":...}) in the last "content" element of each
// partial result; the plan and next-step tools put structured "details" in
// their results. These turn them into agent events for the mapper
// (harness/pi/mapper.h). Nothing here fails: what does not have the
// expected form gives no event.
//
// Threads: the functions that take a mapper run on its stream's reader
// thread; the others are pure and may run anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/agent_event.h"
#include "harness/pi/mapper.h"

namespace quorvel::pi {

// A partial result of the "agent" tool: at most one event, attributed to the
// subagent.
void map_subagent_update(PiEventMapper& mapper, const std::string& tool_call_id,
                         const JsonValue& partial_result, std::vector<events::AgentEvent>& out);
// A partial result of the "workflow" tool.
void map_workflow_update(PiEventMapper& mapper, const std::string& tool_call_id,
                         const JsonValue& partial_result, std::vector<events::AgentEvent>& out);

// Only what is new in a synthesis text that the workflow reports again and
// again as it grows, as deltas of one text block.
void stream_synthesis_text(PiEventMapper& mapper, std::string_view text,
                           std::vector<events::AgentEvent>& out);
// The workflow's final answer as one assistant text.
void emit_final_answer(PiEventMapper& mapper, std::string_view text,
                       std::vector<events::AgentEvent>& out);

// "next_step_offered" or "plan_updated" from the details of a successful
// "next_step" or "update_plan" result.
std::optional<events::AgentEventPayload> tool_result_payload(std::string_view tool_name,
                                                             const JsonValue& result);

// "input", "output", "cacheRead", "cacheWrite" (non-negative integers) and
// "cost" (any number) of an object.
std::optional<events::Usage> usage_from_json(const JsonValue& value);
// An object without one member; any other value unchanged.
JsonValue json_object_without_key(const JsonValue& value, std::string_view key);
// Words joined by single blanks.
std::string collapse_whitespace(std::string_view text);

}  // namespace quorvel::pi
