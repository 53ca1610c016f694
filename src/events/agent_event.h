// `AgentEvent`: the stored record of one thing that happened in a session,
// an envelope (identity, session, harness, sequence number, time, turn,
// subagent, an optional raw value) around one `AgentEventPayload` of 35
// kinds tagged by a snake_case "type". `serialize_agent_event` and
// `parse_agent_event` give the one JSON line form shared by the session's
// event log, the "agent_event" sent to the interface and the logs that rewind
// and fork write back. Plain values and pure functions: call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_record.h"
#include "base/result.h"
#include "events/context_events.h"
#include "events/delta_events.h"
#include "events/json_value.h"
#include "events/memory_plan_events.h"
#include "events/message_events.h"
#include "events/permission_events.h"
#include "events/run_events.h"
#include "events/subagent_events.h"
#include "events/tool_events.h"
#include "events/turn_events.h"
#include "events/usage_events.h"

namespace quorvel::events {

namespace payload {
// A payload whose tag this system does not know; only reading makes one.
// Whatever it held besides its tag is dropped.
struct Unrecognized {
  bool operator==(const Unrecognized&) const = default;
};
}  // namespace payload

// Alternatives in declaration order: the index is the kind's number and the
// position of its tag in `kPayloadTags`.
using AgentEventPayload =
    std::variant<payload::SandboxRewindRequested, payload::TurnStarted, payload::TurnCompleted,
                 payload::TurnOutcome, payload::HostNotice, payload::MemoryLoaded,
                 payload::SignInNotice, payload::PlanUpdated, payload::NextStepOffered,
                 payload::UserMessage, payload::AssistantText, payload::Reasoning, payload::Delta,
                 payload::ToolCallStarted, payload::ToolCallCompleted, payload::SubagentStarted,
                 payload::WorkflowArmed, payload::SubagentProgress, payload::SubagentCompleted,
                 payload::UsageUpdate, payload::ContextBreakdown, payload::SubagentRegistry,
                 payload::BackgroundJob, payload::PermissionRequested, payload::QuestionsAsked,
                 payload::PermissionDecided, payload::ModelRequestStarted,
                 payload::ContextCompactionStarted, payload::ApiRetry, payload::ContextCompacted,
                 payload::ContextWindowStarted, payload::ContextCompactionFailed, payload::Error,
                 payload::ExecutionTrace, payload::Unrecognized>;

inline constexpr std::array<std::string_view, 35> kPayloadTags = {
    "sandbox_rewind_requested",
    "turn_started",
    "turn_completed",
    "turn_outcome",
    "host_notice",
    "memory_loaded",
    "sign_in_notice",
    "plan_updated",
    "next_step_offered",
    "user_message",
    "assistant_text",
    "reasoning",
    "delta",
    "tool_call_started",
    "tool_call_completed",
    "subagent_started",
    "workflow_armed",
    "subagent_progress",
    "subagent_completed",
    "usage_update",
    "context_breakdown",
    "subagent_registry",
    "background_job",
    "permission_requested",
    "questions_asked",
    "permission_decided",
    "model_request_started",
    "context_compaction_started",
    "api_retry",
    "context_compacted",
    "context_window_started",
    "context_compaction_failed",
    "error",
    "execution_trace",
    "unrecognized",
};
static_assert(std::variant_size_v<AgentEventPayload> == kPayloadTags.size());

// Tagged by "type"; every tag outside the table (and "unrecognized" itself)
// reads as `Unrecognized`.
constexpr auto json_schema(json::For<AgentEventPayload>) {
  using namespace payload;
  return json::tagged<AgentEventPayload>(
      "AgentEventPayload", "type",
      json::alternative<SandboxRewindRequested>(kPayloadTags[0], "SandboxRewindRequested"),
      json::alternative<TurnStarted>(kPayloadTags[1], "TurnStarted"),
      json::alternative<TurnCompleted>(kPayloadTags[2], "TurnCompleted"),
      json::alternative<TurnOutcome>(kPayloadTags[3], "TurnOutcome"),
      json::alternative<HostNotice>(kPayloadTags[4], "HostNotice"),
      json::alternative<MemoryLoaded>(kPayloadTags[5], "MemoryLoaded"),
      json::alternative<SignInNotice>(kPayloadTags[6], "SignInNotice"),
      json::alternative<PlanUpdated>(kPayloadTags[7], "PlanUpdated"),
      json::alternative<NextStepOffered>(kPayloadTags[8], "NextStepOffered"),
      json::alternative<UserMessage>(kPayloadTags[9], "UserMessage"),
      json::alternative<AssistantText>(kPayloadTags[10], "AssistantText"),
      json::alternative<Reasoning>(kPayloadTags[11], "Reasoning"),
      json::alternative<Delta>(kPayloadTags[12], "Delta"),
      json::alternative<ToolCallStarted>(kPayloadTags[13], "ToolCallStarted"),
      json::alternative<ToolCallCompleted>(kPayloadTags[14], "ToolCallCompleted"),
      json::alternative<SubagentStarted>(kPayloadTags[15], "SubagentStarted"),
      json::alternative<WorkflowArmed>(kPayloadTags[16], "WorkflowArmed"),
      json::alternative<SubagentProgress>(kPayloadTags[17], "SubagentProgress"),
      json::alternative<SubagentCompleted>(kPayloadTags[18], "SubagentCompleted"),
      json::alternative<UsageUpdate>(kPayloadTags[19], "UsageUpdate"),
      json::alternative<ContextBreakdown>(kPayloadTags[20], "ContextBreakdown"),
      json::alternative<SubagentRegistry>(kPayloadTags[21], "SubagentRegistry"),
      json::alternative<BackgroundJob>(kPayloadTags[22], "BackgroundJob"),
      json::alternative<PermissionRequested>(kPayloadTags[23], "PermissionRequested"),
      json::alternative<QuestionsAsked>(kPayloadTags[24], "QuestionsAsked"),
      json::alternative<PermissionDecided>(kPayloadTags[25], "PermissionDecided"),
      json::alternative<ModelRequestStarted>(kPayloadTags[26], "ModelRequestStarted"),
      json::alternative<ContextCompactionStarted>(kPayloadTags[27], "ContextCompactionStarted"),
      json::alternative<ApiRetry>(kPayloadTags[28], "ApiRetry"),
      json::alternative<ContextCompacted>(kPayloadTags[29], "ContextCompacted"),
      json::alternative<ContextWindowStarted>(kPayloadTags[30], "ContextWindowStarted"),
      json::alternative<ContextCompactionFailed>(kPayloadTags[31], "ContextCompactionFailed"),
      json::alternative<payload::Error>(kPayloadTags[32], "Error"),
      json::alternative<ExecutionTrace>(kPayloadTags[33], "ExecutionTrace"),
      json::fallback<Unrecognized>(kPayloadTags[34], "Unrecognized"));
}

// The payload's "type" tag.
std::string_view payload_tag(const AgentEventPayload& payload);

// The six kinds that the session's writers send to the interface without
// appending them to the event log. A dialog's decision is kept: the
// conversation shows what the user allowed or denied after a reload too.
bool is_live_only(const AgentEventPayload& payload);

// The kind of agent harness an event comes from: "pi_sandbox", "pi", or any
// other text, kept as read.
class HarnessKind {
 public:
  static HarnessKind pi_sandbox() { return HarnessKind("pi_sandbox"); }
  static HarnessKind pi() { return HarnessKind("pi"); }
  static HarnessKind from_text(std::string text) { return HarnessKind(std::move(text)); }

  HarnessKind() : HarnessKind("pi") {}
  const std::string& text() const { return text_; }
  bool is_pi() const { return text_ == "pi"; }
  bool is_pi_sandbox() const { return text_ == "pi_sandbox"; }
  bool operator==(const HarnessKind&) const = default;

 private:
  explicit HarnessKind(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Read from any string, written as its text.
Result<void> json_read(json::Value value, HarnessKind& out);
void json_write(json::Writer& writer, const HarnessKind& value);

// The subagent whose activity an event reports.
struct Subagent {
  std::string id;
  std::optional<std::string> label;
  bool operator==(const Subagent&) const = default;
};

constexpr auto json_schema(json::For<Subagent>) {
  return json::record<Subagent>("Subagent", json::required("id", &Subagent::id),
                                json::optional("label", &Subagent::label));
}

struct AgentEvent {
  std::string id;
  std::string session_id;
  HarnessKind harness;
  std::uint64_t seq = 0;
  std::string ts;
  std::optional<std::string> turn_id;
  // None for the session's own agent: the event is then top-level.
  std::optional<Subagent> subagent;
  AgentEventPayload payload;
  std::optional<JsonValue> raw;

  bool is_top_level() const { return !subagent.has_value(); }
  bool operator==(const AgentEvent&) const = default;
};

// The array form holds exactly nine values.
constexpr auto json_schema(json::For<AgentEvent>) {
  return json::record<AgentEvent>(
      "AgentEvent", json::required("id", &AgentEvent::id),
      json::required("sessionId", &AgentEvent::session_id),
      json::required("harness", &AgentEvent::harness), json::required("seq", &AgentEvent::seq),
      json::required("ts", &AgentEvent::ts), json::optional("turnId", &AgentEvent::turn_id),
      json::optional("subagent", &AgentEvent::subagent),
      json::required("payload", &AgentEvent::payload),
      json::optional("raw", &AgentEvent::raw).omit_when_none());
}

// A new event as producers make it: a fresh version-7 `id`, the current time,
// no turn, no raw value, and `seq` 0 until the log numbers it.
AgentEvent make_agent_event(std::string session_id, HarnessKind harness, AgentEventPayload payload,
                            std::optional<Subagent> subagent = std::nullopt);

// One compact JSON object without a line break; never fails. Strings that
// hold invalid UTF-8 are written with U+FFFD in place of each bad sequence,
// so every line written reads back.
std::string serialize_agent_event(const AgentEvent& event);
// Appends to `out` instead of returning a new string.
void serialize_agent_event_into(std::string& out, const AgentEvent& event);

// Reads one whole line; the error's text is the JSON reader's message with
// its position ("... at line L column C").
Result<AgentEvent> parse_agent_event(std::string_view bytes);

}  // namespace quorvel::events
