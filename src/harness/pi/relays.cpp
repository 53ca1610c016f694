/*
 * Turns the relay records that a running tool call carries in its partial results, and the details
 * of two finished tools, into agent events. Both update functions first pull one record out of the
 * partial result and add nothing when there is none. Subagent records then become at most one
 * event tied to the tool call; workflow records become traces, except that undelegated synthesis
 * text is also streamed as deltas and the synthesis answer replaces the trace. Streaming and the
 * final answer share the mapper's `synthesis_message`, which holds the message id and the text
 * sent so far.
 */
#include "harness/pi/relays.h"

#include <array>

#include "base/json_codec.h"
#include "base/json_members.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace quorvel::pi {
namespace {

namespace payload = events::payload;
using Out = std::vector<events::AgentEvent>;

using json::text_member;

// Takes non-negative integers however they are stored, so a signed 7 gives 7, while -1, 7.5 and
// "7" give nothing, just like an absent key.
std::optional<std::uint64_t> unsigned_member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// The relay record in the last "content" element of a partial result.
std::optional<JsonValue> relay_record(const JsonValue& partial_result) {
  if (!partial_result.is_object()) return std::nullopt;
  auto content = partial_result.find("content");
  if (content == partial_result.end() || !content->is_array() || content->empty()) {
    return std::nullopt;
  }
  // Only the last element counts; its "text" is itself a JSON document that must parse to an
  // object.
  auto text = text_member(content->back(), "text");
  if (!text) return std::nullopt;
  thread_local json::Document document;
  if (!document.parse(*text) || !document.root().is_object()) return std::nullopt;
  // The record is taken out first, because the document is kept per thread and the next call
  // parses into it again.
  JsonValue record = document.root().to_free_value();
  document.trim(1 << 20);
  // A missing marker compares unequal too, so ordinary tool output that happens to be a JSON
  // object is ignored.
  if (text_member(record, "quorvel") != "subagent") return std::nullopt;
  return record;
}

// Kinds passed on whole as a trace. Keep the count equal to the list: a surplus slot would be an
// empty name and match an empty kind.
constexpr std::array<std::string_view, 11> kTraceKinds = {
    "queue",     "request",     "context",          "response",          "execution",
    "lifecycle", "tool_update", "permission_check", "permission_denied", "permission_decision",
    "terminal"};

// Reads a JSON value with a record schema through its text.
template <typename T>
std::optional<T> read_as(const JsonValue& value) {
  auto read = json::read<T>(json::write_sorted(value));
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Needs a recap that is not blank. A blank question is merely left out, but unreadable actions
// drop the whole offer.
std::optional<events::AgentEventPayload> next_step_payload(const JsonValue& details) {
  if (!details.is_object()) return std::nullopt;
  auto recap = text_member(details, "recap");
  if (!recap || text::trim(*recap).empty()) return std::nullopt;
  payload::NextStepOffered offered;
  offered.recap = std::string(text::trim(*recap));
  if (auto question = text_member(details, "question");
      question && !text::trim(*question).empty()) {
    offered.question = std::string(text::trim(*question));
  }
  // A present "actions", null included, must be a list of actions.
  if (auto actions = details.find("actions"); actions != details.end()) {
    auto read = read_as<std::vector<events::NextStepAction>>(*actions);
    if (!read) return std::nullopt;
    offered.actions = std::move(*read);
  }
  return offered;
}

std::optional<events::AgentEventPayload> plan_payload(const JsonValue& details) {
  if (!details.is_object()) return std::nullopt;
  auto steps = details.find("steps");
  if (steps == details.end() || !steps->is_array()) return std::nullopt;
  // The list is read in one go, so a failed read yields no plan rather than a shortened one.
  auto read = read_as<std::vector<events::PlanStep>>(*steps);
  if (!read) return std::nullopt;
  return payload::PlanUpdated{std::move(*read)};
}

}  // namespace

// A record without a kind, or with one not handled below, adds no event.
void map_subagent_update(PiEventMapper& mapper, const std::string& tool_call_id,
                         const JsonValue& partial_result, Out& out) {
  auto record = relay_record(partial_result);
  if (!record) return;
  const auto kind = text_member(*record, "kind");
  if (!kind) return;
  const auto emit = [&](events::AgentEventPayload payload) {
    out.push_back(mapper.new_subagent_event(std::move(payload), tool_call_id));
  };
  if (*kind == "text") {
    emit(payload::AssistantText{std::nullopt, text_member(*record, "text").value_or(""), {}});
  } else if (*kind == "usage") {
    payload::SubagentProgress progress;
    progress.agent_id = tool_call_id;
    // The progress event goes out even if the usage is absent or not an object; it then carries
    // none.
    if (auto usage = record->find("usage"); usage != record->end()) {
      progress.usage = usage_from_json(*usage);
    }
    emit(std::move(progress));
  } else if (*kind == "progress") {
    payload::SubagentProgress progress;
    progress.agent_id = tool_call_id;
    progress.description = text_member(*record, "text");
    progress.last_tool = text_member(*record, "tool");
    emit(std::move(progress));
  } else if (*kind == "tool_start") {
    payload::ToolCallStarted started;
    started.call_id = text_member(*record, "callId").value_or("");
    started.name = text_member(*record, "tool").value_or("");
    started.tool_type = tool_kind_of(started.name);
    auto input = record->find("input");
    // Anything but an object is replaced by an empty one, so the input of a started call is an
    // object whatever the record held.
    started.input = input != record->end() && input->is_object() ? *input : JsonValue::object();
    emit(std::move(started));
  } else if (*kind == "tool_end") {
    payload::ToolCallCompleted completed;
    completed.call_id = text_member(*record, "callId").value_or("");
    completed.result.text = text_member(*record, "text").value_or("");
    auto is_error = record->find("isError");
    // Only a boolean true marks an error; 1 or "true" does not. The type test has to come before
    // the `get`.
    completed.result.is_error =
        is_error != record->end() && is_error->is_boolean() && is_error->get<bool>();
    completed.result.duration_ms = unsigned_member(*record, "durationMs");
    // The text already sits in the result, so the structured part holds the rest of the record,
    // "kind" and "callId" included.
    completed.result.structured = json_object_without_key(*record, "text");
    emit(std::move(completed));
  } else if (std::find(kTraceKinds.begin(), kTraceKinds.end(), *kind) != kTraceKinds.end()) {
    emit(payload::ExecutionTrace{tool_call_id, std::move(*record)});
  }
}

void map_workflow_update(PiEventMapper& mapper, const std::string& tool_call_id,
                         const JsonValue& partial_result, Out& out) {
  auto record = relay_record(partial_result);
  if (!record) return;
  auto delegation = record->find("delegationId");
  // A null "delegationId" counts as not delegated.
  const bool delegated = delegation != record->end() && !delegation->is_null();
  if (text_member(*record, "workflowStage") == "synthesis" && !delegated) {
    const std::string text = text_member(*record, "text").value_or("");
    const auto kind = text_member(*record, "kind");
    if (kind == "answer") {
      // The answer ends here without a trace, even when it is blank and `emit_final_answer` adds
      // nothing. A "text" record is streamed and then also traced below.
      emit_final_answer(mapper, text, out);
      return;
    }
    if (kind == "text") stream_synthesis_text(mapper, text, out);
  }
  // Must be read before the record is moved into the trace.
  std::string execution_id = text_member(*record, "executionId").value_or(tool_call_id);
  out.push_back(
      mapper.new_event(payload::ExecutionTrace{std::move(execution_id), std::move(*record)}));
}

void emit_final_answer(PiEventMapper& mapper, std::string_view text, Out& out) {
  // Leaves before the exchange, so a blank answer keeps the streaming state intact.
  if (text::trim(text).empty()) return;
  // Taking the state out closes the synthesis: the answer reuses the streamed message's id and
  // block 0, and any later synthesis text starts under a new id. With nothing streamed, a new id
  // is made here.
  auto synthesis = std::exchange(mapper.synthesis_message, std::nullopt);
  std::string id = synthesis ? std::move(synthesis->first) : mapper.new_message_id();
  mapper.final_answer_text = collapse_whitespace(text);
  out.push_back(mapper.new_event(
      payload::AssistantText{events::BlockRef{std::move(id), 0}, std::string(text), {}}));
}

// Works out which part of `text` has not been sent yet. The incoming text may be the whole text so
// far, a repeat of its end, or a window that has slid forward; `fresh` stays empty when none of
// these fits.
void stream_synthesis_text(PiEventMapper& mapper, std::string_view text, Out& out) {
  if (text.empty()) return;
  std::string id;
  std::optional<std::string> streamed;
  if (mapper.synthesis_message) {
    // The strings are moved out of the mapper and put back by the `emplace` at the end, so a
    // return added in between would lose the id and the sent text.
    id = std::move(mapper.synthesis_message->first);
    streamed = std::move(mapper.synthesis_message->second);
  } else {
    id = mapper.new_message_id();
  }
  std::optional<std::string_view> fresh;
  if (streamed) {
    const std::string_view seen = *streamed;
    if (text.starts_with(seen)) {
      // With "Hello" sent and "Hello world" arriving, " world" is fresh.
      fresh = text.substr(seen.size());
    } else if (seen.ends_with(text)) {
      fresh = std::string_view();
    } else {
      // Looks for an end of the sent text that begins the new one. With "alpha beta gamma delta"
      // sent and "beta gamma delta end" arriving, the probe "beta gamma d" is found at 6, the rest
      // "beta gamma delta" matches and " end" is fresh. Searching from the front finds the longest
      // overlap first; one shorter than the 12-character probe is not found.
      const std::string_view probe = text::take_chars(text, 12);
      for (std::size_t at = seen.find(probe); at != std::string_view::npos;
           at = seen.find(probe, at + 1)) {
        const std::string_view rest = seen.substr(at);
        if (rest.size() <= text.size() && text.starts_with(rest)) {
          fresh = text.substr(rest.size());
          break;
        }
      }
    }
  }
  const events::BlockRef block{id, 0};
  // Either the first text or one that cannot be joined to what was sent: the block is started,
  // under the same id if there was one, and the full text becomes the new baseline.
  if (!fresh) {
    out.push_back(mapper.new_event(events::DeltaEvent{
        events::DeltaEvent::BlockStart{block, events::BlockType{events::BlockType::Text{}}}}));
    out.push_back(mapper.new_event(
        events::DeltaEvent{events::DeltaEvent::TextDelta{block, std::string(text)}}));
    streamed = std::string(text);
  } else {
    // `fresh` is set only where `streamed` has a value, so the access holds. The sent text grows
    // even when the incoming text is just a window, which keeps the next comparison complete.
    streamed->append(*fresh);
    if (!fresh->empty()) {
      out.push_back(mapper.new_event(
          events::DeltaEvent{events::DeltaEvent::TextDelta{block, std::string(*fresh)}}));
    }
  }
  mapper.synthesis_message.emplace(std::move(id), std::move(*streamed));
}

// Only two tools have a payload of their own; for others, or without "details", there is none.
std::optional<events::AgentEventPayload> tool_result_payload(std::string_view tool_name,
                                                             const JsonValue& result) {
  if (!result.is_object()) return std::nullopt;
  auto details = result.find("details");
  if (details == result.end()) return std::nullopt;
  if (tool_name == "next_step") return next_step_payload(*details);
  if (tool_name == "update_plan") return plan_payload(*details);
  return std::nullopt;
}

// An object always yields a usage, with unreadable counts left unset. The cost must be a plain
// number here, so an object under "cost" is passed over.
std::optional<events::Usage> usage_from_json(const JsonValue& value) {
  if (!value.is_object()) return std::nullopt;
  events::Usage usage;
  usage.input_tokens = unsigned_member(value, "input");
  usage.output_tokens = unsigned_member(value, "output");
  usage.cached_input_tokens = unsigned_member(value, "cacheRead");
  usage.cache_write_tokens = unsigned_member(value, "cacheWrite");
  if (auto cost = value.find("cost"); cost != value.end() && cost->is_number()) {
    usage.cost_usd = cost->get<double>();
  }
  return usage;
}

// Drops the key at the top level only; a value that is not an object comes back unchanged.
JsonValue json_object_without_key(const JsonValue& value, std::string_view key) {
  if (!value.is_object()) return value;
  JsonValue copy = JsonValue::object();
  for (const auto& [member, member_value] : value.items()) {
    if (member != key) copy[member] = member_value;
  }
  return copy;
}

// Joins words by single spaces and trims both ends: "  a \n b " becomes "a b". A blank is written
// only once a further character follows, and never while the output is empty.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  bool pending_blank = false;
  while (pos < text.size()) {
    char32_t c;
    const std::size_t length = text::decode(text, pos, c);
    if (text::is_whitespace(c)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

}  // namespace quorvel::pi
