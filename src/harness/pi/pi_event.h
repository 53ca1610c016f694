// `PiEvent`: one JSON line that `pi` prints in RPC mode, tagged by its
// "type" (anywhere in the object, exactly once). Twenty-nine tags are known;
// every other string selects `Unknown`. The payload's fields stand beside
// the tag. `deserialize_pi_event` reads one line strictly: a listed key given
// twice, a required key missing or a value of the wrong kind fails the line
// with the reader's sentence and its position ("missing field `type` at line
// 1 column 2"); unknown members are skipped.
//
// Raw values (tool arguments, results, a response's data) are held with the
// members of every object in ascending key order. Plain values and pure
// functions: call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "events/context_events.h"
#include "events/json_value.h"
#include "harness/pi/pi_message.h"

namespace quorvel::pi {

using JsonValue = events::JsonValue;

// Whether a member was there and not null; its value is not read.
struct Presence {
  bool present = false;
  bool operator==(const Presence&) const = default;
};
// Accepts a value of any kind, so a member held as Presence cannot fail the line by its contents.
Result<void> json_read(json::Value value, Presence& out);
// Writes a bare true or false, because the value itself was not kept.
void json_write(json::Writer& writer, const Presence& value);

// The key under which the extension keeps a fresh window's record in the
// details of the compaction that started it (a runtime without windows of
// its own starts one as a compaction that keeps nothing and summarises
// nothing).
inline constexpr std::string_view kExtensionWindowKey = "quorvelWindow";

// The record of a new context window, as `pi` announces it.
struct ContextWindowState {
  // This and `trigger` are the members a record must have; a record without either does not read.
  std::string window_id;
  std::optional<std::uint64_t> context_version;
  std::optional<std::string> previous_window_id;
  std::string trigger;
  std::optional<std::uint64_t> pre_tokens;
  std::optional<std::uint64_t> post_tokens;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::string> estimate_source;
  std::optional<std::string> handoff;
  std::optional<std::string> recovery_text;
  // A missing list and an empty one look the same here, and map_window_started treats both as no
  // references.
  std::vector<events::ContextRecoveryReference> recovery_references;
  bool operator==(const ContextWindowState&) const = default;
};

// Serves two sources: the context_window_started event, whose type is an alias of this one, and
// the record that the extension keeps in a compaction's details. A change to a key or to what is
// required affects both.
constexpr auto json_schema(json::For<ContextWindowState>) {
  using S = ContextWindowState;
  return json::record<S>("ContextWindowState", json::required("windowId", &S::window_id),
                         json::optional("contextVersion", &S::context_version),
                         json::optional("previousWindowId", &S::previous_window_id),
                         json::required("trigger", &S::trigger),
                         json::optional("preTokens", &S::pre_tokens),
                         json::optional("postTokens", &S::post_tokens),
                         json::optional("maxTokens", &S::max_tokens),
                         json::optional("estimateSource", &S::estimate_source),
                         json::optional("handoff", &S::handoff),
                         json::optional("recoveryText", &S::recovery_text),
                         json::defaulted("recoveryReferences", &S::recovery_references))
      .without_array_form();
}

namespace event {

// A command's answer, as far as a full read goes; answers are normally
// taken by the request layer first (harness/pi/rpc.h).
struct Response {
  // Optional, so an answer that names no request still reads.
  std::optional<std::string> id;
  std::string command;
  bool success = false;
  JsonValue data;
  std::optional<std::string> error;
  bool operator==(const Response&) const = default;
};
// Opens a stored turn: the mapper clears the last stop and the usage sums on it. No member beside
// the tag is kept.
struct AgentStart {
  bool operator==(const AgentStart&) const = default;
};
// Not mapped to a stored event; the turn is closed by AgentSettled.
struct AgentEnd {
  bool operator==(const AgentEnd&) const = default;
};
struct AgentSettled {
  // When true, the turn ends as "aborted" whatever the stop reason of its last answer was.
  bool aborted = false;
  bool operator==(const AgentSettled&) const = default;
};
// Marks one model request within a run, so several of them may come between an AgentStart and its
// AgentSettled.
struct TurnStart {
  bool operator==(const TurnStart&) const = default;
};
struct TurnEnd {
  // Whether a message was there is all that is kept; the mapper takes an answer's contents from
  // MessageEnd.
  Presence message;
  bool operator==(const TurnEnd&) const = default;
};
// For an assistant message the mapper makes a new message id here, which the following updates
// rely on. Starts of other messages have no effect on it.
struct MessageStart {
  PiMessage message;
  bool operator==(const MessageStart&) const = default;
};
struct MessageEnd {
  PiMessage message;
  // Decides whether a user message is stored: without it the mapper drops the message. It is not
  // looked at for assistant messages.
  std::optional<SentBy> sent_by;
  bool operator==(const MessageEnd&) const = default;
};
// One step of a streamed answer. It names no message, so it belongs to the assistant message that
// started last, and the order of the lines matters.
struct MessageUpdate {
  AssistantEvent assistant_message_event;
  bool operator==(const MessageUpdate&) const = default;
};
struct ToolExecutionStart {
  // Ties the start, the updates and the end of a call together. It can come again in a later turn,
  // so state kept under it has to be cleared at each start.
  std::string tool_call_id;
  std::string tool_name;
  // Any JSON value; the mapper puts an empty object in place of one that is not an object.
  JsonValue args;
  bool operator==(const ToolExecutionStart&) const = default;
};
struct ToolExecutionUpdate {
  std::string tool_call_id;
  std::string tool_name;
  // Used for the "agent" and "workflow" tools, whose progress the mapper follows.
  JsonValue partial_result;
  bool operator==(const ToolExecutionUpdate&) const = default;
};
struct ToolExecutionEnd {
  std::string tool_call_id;
  std::string tool_name;
  // Any JSON value. The mapper knows a plain string and an object with a "content" array, and for
  // the agent tool it also reads "status" and "usage" from the object's "details".
  JsonValue result;
  // Suppresses the events drawn from a good result, such as WorkflowArmed, but the completion of
  // the call is still stored with this flag.
  bool is_error = false;
  bool operator==(const ToolExecutionEnd&) const = default;
};
// A request that the mapper has no branch for, so passing one to map_pi_event appends nothing.
struct ExtensionUiRequest {
  std::string id;
  std::string method;
  std::optional<std::string> title;
  std::optional<std::string> message;
  // Distinguishes a request without options from one with an empty list; the elements are kept
  // raw.
  std::optional<std::vector<JsonValue>> options;
  bool operator==(const ExtensionUiRequest&) const = default;
};
// The mapper does not take its model from this event; it learns it from the provider and model
// named by finished answers.
struct ModelChanged {
  std::optional<std::string> model;
  bool operator==(const ModelChanged&) const = default;
};
struct ThinkingLevelChanged {
  std::optional<std::string> level;
  bool operator==(const ThinkingLevelChanged&) const = default;
};
// A missing list reads as empty, so the two cannot be told apart.
struct QueueUpdate {
  std::vector<std::string> steering;
  std::vector<std::string> follow_up;
  bool operator==(const QueueUpdate&) const = default;
};
struct CompactionStart {
  bool operator==(const CompactionStart&) const = default;
};
using ContextWindowStarted = ContextWindowState;
struct CompactionEnd {
  // Passed on as the trigger of the stored ContextCompacted event.
  std::optional<std::string> reason;
  // Without a result the mapper reports a failed compaction, even when neither an abort nor an
  // error is given.
  std::optional<CompactionResult> result;
  // Wins over a result: an aborted compaction is reported as failed even if one is there.
  bool aborted = false;
  // When true the mapper ignores the whole event, because the fresh window is reported by its own
  // event.
  bool context_window_started = false;
  std::optional<std::string> error_message;
  bool operator==(const CompactionEnd&) const = default;
};
struct AutoRetryStart {
  // A missing attempt or maximum is reported as 1 by the mapper.
  std::optional<std::uint32_t> attempt;
  std::optional<std::uint32_t> max_attempts;
  // Decides the fate of the retry notice: a refused key sets the mapper's retry_refused and
  // suppresses the notice, while other errors are turned into its reason.
  std::optional<std::string> error_message;
  bool operator==(const AutoRetryStart&) const = default;
};
struct AutoRetryEnd {
  bool operator==(const AutoRetryEnd&) const = default;
};
struct EntryAppended {
  // The session entry `pi` appended (any JSON).
  JsonValue entry;
  bool operator==(const EntryAppended&) const = default;
};
// Like the other events without members, it is listed so that its tag is recognised and does not
// read as Unknown.
struct SessionInfoChanged {
  bool operator==(const SessionInfoChanged&) const = default;
};
struct BashExecutionUpdate {
  bool operator==(const BashExecutionUpdate&) const = default;
};
struct UserBash {
  bool operator==(const UserBash&) const = default;
};
struct SummarizationRetryScheduled {
  bool operator==(const SummarizationRetryScheduled&) const = default;
};
struct SummarizationRetryAttemptStart {
  bool operator==(const SummarizationRetryAttemptStart&) const = default;
};
struct SummarizationRetryFinished {
  bool operator==(const SummarizationRetryFinished&) const = default;
};
struct ExtensionError {
  std::optional<std::string> extension_path;
  // When missing, the mapper puts a fixed sentence in its place.
  std::optional<std::string> error;
  bool operator==(const ExtensionError&) const = default;
};
// A tag this reader does not list; keeps nothing.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};

// The events with members of their own have a schema function like this one; those without are
// named directly in the PiEvent schema below.
constexpr auto json_schema(json::For<Response>) {
  return json::record<Response>(
      "Response", json::optional("id", &Response::id),
      json::required("command", &Response::command), json::required("success", &Response::success),
      json::defaulted("data", &Response::data), json::optional("error", &Response::error));
}
// A line with nothing but its tag reads as a turn that was not aborted.
constexpr auto json_schema(json::For<AgentSettled>) {
  return json::record<AgentSettled>("AgentSettled",
                                    json::defaulted("aborted", &AgentSettled::aborted));
}
constexpr auto json_schema(json::For<TurnEnd>) {
  return json::record<TurnEnd>("TurnEnd", json::defaulted("message", &TurnEnd::message));
}
constexpr auto json_schema(json::For<MessageStart>) {
  return json::record<MessageStart>("MessageStart",
                                    json::required("message", &MessageStart::message));
}
constexpr auto json_schema(json::For<MessageEnd>) {
  return json::record<MessageEnd>("MessageEnd", json::required("message", &MessageEnd::message),
                                  json::optional("sentBy", &MessageEnd::sent_by));
}
constexpr auto json_schema(json::For<MessageUpdate>) {
  return json::record<MessageUpdate>(
      "MessageUpdate",
      json::required("assistantMessageEvent", &MessageUpdate::assistant_message_event));
}
// The call id and the name are required because pairing and the choice of tool depend on them; a
// call without arguments still reads.
constexpr auto json_schema(json::For<ToolExecutionStart>) {
  using E = ToolExecutionStart;
  return json::record<E>("ToolExecutionStart", json::required("toolCallId", &E::tool_call_id),
                         json::required("toolName", &E::tool_name),
                         json::defaulted("args", &E::args));
}
constexpr auto json_schema(json::For<ToolExecutionUpdate>) {
  using E = ToolExecutionUpdate;
  return json::record<E>("ToolExecutionUpdate", json::required("toolCallId", &E::tool_call_id),
                         json::required("toolName", &E::tool_name),
                         json::defaulted("partialResult", &E::partial_result));
}
// A line without "isError" reads as a success.
constexpr auto json_schema(json::For<ToolExecutionEnd>) {
  using E = ToolExecutionEnd;
  return json::record<E>("ToolExecutionEnd", json::required("toolCallId", &E::tool_call_id),
                         json::required("toolName", &E::tool_name),
                         json::defaulted("result", &E::result),
                         json::defaulted("isError", &E::is_error));
}
constexpr auto json_schema(json::For<ExtensionUiRequest>) {
  using E = ExtensionUiRequest;
  return json::record<E>("ExtensionUiRequest", json::required("id", &E::id),
                         json::required("method", &E::method), json::optional("title", &E::title),
                         json::optional("message", &E::message),
                         json::optional("options", &E::options));
}
constexpr auto json_schema(json::For<ModelChanged>) {
  return json::record<ModelChanged>("ModelChanged", json::optional("model", &ModelChanged::model));
}
constexpr auto json_schema(json::For<ThinkingLevelChanged>) {
  return json::record<ThinkingLevelChanged>("ThinkingLevelChanged",
                                            json::optional("level", &ThinkingLevelChanged::level));
}
constexpr auto json_schema(json::For<QueueUpdate>) {
  return json::record<QueueUpdate>("QueueUpdate",
                                   json::defaulted("steering", &QueueUpdate::steering),
                                   json::defaulted("followUp", &QueueUpdate::follow_up));
}
// No member is required. A line with nothing but its tag reads as neither aborted nor with a
// result, which the mapper reports as "Context compaction did not produce a checkpoint".
constexpr auto json_schema(json::For<CompactionEnd>) {
  using E = CompactionEnd;
  return json::record<E>("CompactionEnd", json::optional("reason", &E::reason),
                         json::optional("result", &E::result),
                         json::defaulted("aborted", &E::aborted),
                         json::defaulted("contextWindowStarted", &E::context_window_started),
                         json::optional("errorMessage", &E::error_message));
}
// The entry may be missing, so code that uses it has to check for its members first, as
// map_entry_appended does.
constexpr auto json_schema(json::For<EntryAppended>) {
  return json::record<EntryAppended>("EntryAppended",
                                     json::defaulted("entry", &EntryAppended::entry));
}
constexpr auto json_schema(json::For<AutoRetryStart>) {
  using E = AutoRetryStart;
  return json::record<E>("AutoRetryStart", json::optional("attempt", &E::attempt),
                         json::optional("maxAttempts", &E::max_attempts),
                         json::optional("errorMessage", &E::error_message));
}
constexpr auto json_schema(json::For<ExtensionError>) {
  using E = ExtensionError;
  return json::record<E>("ExtensionError", json::optional("extensionPath", &E::extension_path),
                         json::optional("error", &E::error));
}

}  // namespace event

// Alternatives in declaration order; the index is the tag's position in
// `kPiEventTags`.
using PiEvent =
    std::variant<event::Response, event::AgentStart, event::AgentEnd, event::AgentSettled,
                 event::TurnStart, event::TurnEnd, event::MessageStart, event::MessageEnd,
                 event::MessageUpdate, event::ToolExecutionStart, event::ToolExecutionUpdate,
                 event::ToolExecutionEnd, event::ExtensionUiRequest, event::ModelChanged,
                 event::ThinkingLevelChanged, event::QueueUpdate, event::CompactionStart,
                 event::ContextWindowStarted, event::CompactionEnd, event::AutoRetryStart,
                 event::AutoRetryEnd, event::EntryAppended, event::SessionInfoChanged,
                 event::BashExecutionUpdate, event::UserBash, event::SummarizationRetryScheduled,
                 event::SummarizationRetryAttemptStart, event::SummarizationRetryFinished,
                 event::ExtensionError, event::Unknown>;

// pi_event_tag looks up event.index() here: AgentSettled is alternative 3 and gives
// "agent_settled". A new event has to go to the same place in the variant and in this list, and
// the numbers in the schema below move with it. The last entry is the name given to Unknown,
// whatever the line's real tag was.
inline constexpr std::array<std::string_view, 30> kPiEventTags = {
    "response",
    "agent_start",
    "agent_end",
    "agent_settled",
    "turn_start",
    "turn_end",
    "message_start",
    "message_end",
    "message_update",
    "tool_execution_start",
    "tool_execution_update",
    "tool_execution_end",
    "extension_ui_request",
    "model_changed",
    "thinking_level_changed",
    "queue_update",
    "compaction_start",
    "context_window_started",
    "compaction_end",
    "auto_retry_start",
    "auto_retry_end",
    "entry_appended",
    "session_info_changed",
    "bash_execution_update",
    "user_bash",
    "summarization_retry_scheduled",
    "summarization_retry_attempt_start",
    "summarization_retry_finished",
    "extension_error",
    "unknown",
};
// Compares the counts alone; two entries in the wrong order would still compile and give events
// each other's tags.
static_assert(std::variant_size_v<PiEvent> == kPiEventTags.size());

namespace event {
// Pairs each tag with its type by number, so the numbers must follow the order of kPiEventTags.
// The fallback comes last and takes every tag not listed before it, which lets lines with new tags
// read without an error.
constexpr auto json_schema(json::For<PiEvent>) {
  constexpr auto& t = kPiEventTags;
  return json::tagged<PiEvent>(
      "PiEvent", "type", json::alternative<Response>(t[0], "Response"),
      json::alternative<AgentStart>(t[1], "AgentStart"),
      json::alternative<AgentEnd>(t[2], "AgentEnd"),
      json::alternative<AgentSettled>(t[3], "AgentSettled"),
      json::alternative<TurnStart>(t[4], "TurnStart"), json::alternative<TurnEnd>(t[5], "TurnEnd"),
      json::alternative<MessageStart>(t[6], "MessageStart"),
      json::alternative<MessageEnd>(t[7], "MessageEnd"),
      json::alternative<MessageUpdate>(t[8], "MessageUpdate"),
      json::alternative<ToolExecutionStart>(t[9], "ToolExecutionStart"),
      json::alternative<ToolExecutionUpdate>(t[10], "ToolExecutionUpdate"),
      json::alternative<ToolExecutionEnd>(t[11], "ToolExecutionEnd"),
      json::alternative<ExtensionUiRequest>(t[12], "ExtensionUiRequest"),
      json::alternative<ModelChanged>(t[13], "ModelChanged"),
      json::alternative<ThinkingLevelChanged>(t[14], "ThinkingLevelChanged"),
      json::alternative<QueueUpdate>(t[15], "QueueUpdate"),
      json::alternative<CompactionStart>(t[16], "CompactionStart"),
      json::alternative<ContextWindowStarted>(t[17], "ContextWindowStarted"),
      json::alternative<CompactionEnd>(t[18], "CompactionEnd"),
      json::alternative<AutoRetryStart>(t[19], "AutoRetryStart"),
      json::alternative<AutoRetryEnd>(t[20], "AutoRetryEnd"),
      json::alternative<EntryAppended>(t[21], "EntryAppended"),
      json::alternative<SessionInfoChanged>(t[22], "SessionInfoChanged"),
      json::alternative<BashExecutionUpdate>(t[23], "BashExecutionUpdate"),
      json::alternative<UserBash>(t[24], "UserBash"),
      json::alternative<SummarizationRetryScheduled>(t[25], "SummarizationRetryScheduled"),
      json::alternative<SummarizationRetryAttemptStart>(t[26], "SummarizationRetryAttemptStart"),
      json::alternative<SummarizationRetryFinished>(t[27], "SummarizationRetryFinished"),
      json::alternative<ExtensionError>(t[28], "ExtensionError"),
      json::fallback<Unknown>(t[29], "Unknown"));
}
}  // namespace event

// The event's tag ("unknown" for `Unknown`).
std::string_view pi_event_tag(const PiEvent& event);

// Reads one output line (white space around the object, a line end
// included, is allowed; nothing else may follow it). Arrays and objects nest
// at most 127 levels deep.
Result<PiEvent> deserialize_pi_event(std::string_view line);

}  // namespace quorvel::pi
