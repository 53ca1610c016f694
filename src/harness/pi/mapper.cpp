/*
 * Dispatches each pi event by its variant type to one mapping function, which updates the shared
 * PiEventMapper and appends the resulting events to the caller's vector. State is carried between
 * calls: an agent start clears the turn's stop reason and usage, each finished assistant message
 * updates them, and the settled event takes them out into TurnCompleted. A tool start leaves
 * entries under its call id, which the matching end extracts. Events built here take their
 * sequence number in new_event, so they have to be built in the order in which they are appended.
 */
#include "harness/pi/mapper.h"

#include <fmt/format.h>

#include "base/ids.h"
#include "base/json_codec.h"
#include "base/json_members.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "harness/pi/relays.h"
#include "harness/pi/sign_in.h"

namespace quorvel::pi {
namespace {

constexpr std::string_view kLogTarget = "qib_lib::harness::pi::mapper";

namespace payload = events::payload;
using events::AgentEvent;
using Out = std::vector<AgentEvent>;

// Holds no state of its own, so real_event_stamps can hand the same instance to every mapper that
// brings no stamps.
class RealStamps final : public EventStamps {
 public:
  std::string new_id() override { return uuid_v7(); }
  std::string now() override { return now_iso8601(); }
};

// Names a content block by its message and its position there. Streamed steps bring the position
// as content_index, while map_assistant_end counts it itself; the two must agree for a finished
// block to carry the same reference as its deltas.
events::BlockRef block_ref(const std::string& message_id, std::uint32_t index) {
  return events::BlockRef{message_id, index};
}

using json::text_member;

// The window record the extension keeps in the details of a compaction
// that started a fresh window instead of summarising; none for any other
// compaction, and for a record that does not read.
std::optional<ContextWindowState> extension_window(const JsonValue& details) {
  if (!details.is_object()) return std::nullopt;
  auto record = details.find(kExtensionWindowKey);
  if (record == details.end() || !record->is_object()) return std::nullopt;
  // Writing the record out as text and reading it back puts it through the ContextWindowState
  // schema, so a record without windowId or trigger is refused here.
  auto window = json::read<ContextWindowState>(record->dump());
  if (!window) {
    // An unreadable record is logged and then treated like none: map_compaction_end goes on to
    // report an ordinary compaction, and map_entry_appended reports nothing.
    log::warn(kLogTarget, "[pi] a fresh window's record did not read: {}", window.error().chain());
    return std::nullopt;
  }
  return std::move(*window);
}

// Clears the stop reason and usage here as well as in map_settled, because a run that broke off
// without settling would otherwise add its figures to this turn. The model, the pending tool calls
// and window_restarted are kept across turns.
void map_agent_start(PiEventMapper& mapper, Out& out) {
  mapper.last_stop.reset();
  mapper.latest_usage.reset();
  mapper.turn_usage.reset();
  payload::TurnStarted started;
  started.model = mapper.model;
  out.push_back(mapper.new_event(std::move(started)));
}

void map_update(PiEventMapper& mapper, const AssistantEvent& step, Out& out) {
  // A step carries no message id, so one that comes before the first assistant message start has
  // nothing to attach to and is dropped.
  if (!mapper.current_message_id || std::holds_alternative<step::Unknown>(step)) return;
  const std::string& id = *mapper.current_message_id;
  events::DeltaEvent delta = std::visit(
      [&](const auto& s) -> events::DeltaEvent {
        using S = std::decay_t<decltype(s)>;
        using events::BlockType;
        using events::DeltaEvent;
        // std::visit compiles the lambda for every alternative, so Unknown needs a result too,
        // although the check at the top keeps it from getting here.
        if constexpr (std::is_same_v<S, step::Unknown>) {
          return {};
        } else {
          const events::BlockRef block = block_ref(id, s.content_index);
          if constexpr (std::is_same_v<S, step::TextStart>) {
            return {DeltaEvent::BlockStart{block, BlockType{BlockType::Text{}}}};
          } else if constexpr (std::is_same_v<S, step::ThinkingStart>) {
            return {DeltaEvent::BlockStart{block, BlockType{BlockType::Thinking{}}}};
          } else if constexpr (std::is_same_v<S, step::ToolcallStart>) {
            return {
                DeltaEvent::BlockStart{block, BlockType{BlockType::ToolUse{s.id, s.tool_name}}}};
          } else if constexpr (std::is_same_v<S, step::TextDelta> ||
                               std::is_same_v<S, step::ThinkingDelta>) {
            // Text and thinking share one kind of delta; a consumer tells them apart by the type
            // given in the block's BlockStart.
            return {DeltaEvent::TextDelta{block, s.delta}};
          } else if constexpr (std::is_same_v<S, step::ToolcallDelta>) {
            return {DeltaEvent::InputDelta{block, s.delta}};
          } else {
            // This branch takes every step type not named above. A new alternative that should not
            // end its block needs a branch of its own before this one.
            return {DeltaEvent::BlockStop{block}};
          }
        }
      },
      step);
  out.push_back(mapper.new_event(std::move(delta)));
}

// An empty total counts as 0 and is set afterwards: empty plus 120 gives 120, and 30 more gives
// 150.
void add_usage(std::optional<std::uint64_t>& total, std::uint64_t value) {
  total = total.value_or(0) + value;
}

// Updates the turn's state first, then appends a usage event followed by the events of the content
// blocks. The texts are moved out of `message`, so it is spent afterwards.
void map_assistant_end(PiEventMapper& mapper, message::Assistant& message, Out& out) {
  std::optional<std::string> model = mapper.model;
  // The model changes only when both parts are present; otherwise the previous one stands. The
  // "provider/model" form has to match that of workflow_root_models, since workflow_skill_read
  // compares the two as whole strings.
  if (message.provider && message.model) {
    model = fmt::format("{}/{}", *message.provider, *message.model);
    mapper.model = model;
  }
  // Replaces the stop of the previous answer, so map_settled judges the turn by its last answer:
  // an error followed by a good answer does not fail the turn.
  mapper.last_stop.emplace(message.stop_reason, message.error_message);
  if (message.usage) {
    const PiUsage& usage = *message.usage;
    // This answer's token count was taken after any earlier compaction or fresh window, so
    // map_settled may again use it as the fill of the context window.
    mapper.window_restarted = false;
    // The first answer with usage starts the sum and later ones add to it, while latest_usage
    // below is replaced each time. Answers with 100 and 40 input tokens leave 140 in turn_usage
    // and 40 in latest_usage. The sum leaves total_tokens unset, as a context's fill is that of
    // one request.
    if (!mapper.turn_usage) {
      events::Usage turn;
      turn.input_tokens = usage.input;
      turn.output_tokens = usage.output;
      turn.cached_input_tokens = usage.cache_read;
      turn.cache_write_tokens = usage.cache_write;
      turn.reasoning_tokens = usage.reasoning;
      turn.cost_usd = usage.cost.total.value;
      mapper.turn_usage = std::move(turn);
    } else {
      events::Usage& turn = *mapper.turn_usage;
      add_usage(turn.input_tokens, usage.input);
      add_usage(turn.output_tokens, usage.output);
      add_usage(turn.cached_input_tokens, usage.cache_read);
      add_usage(turn.cache_write_tokens, usage.cache_write);
      add_usage(turn.reasoning_tokens, usage.reasoning);
      turn.cost_usd = turn.cost_usd.value_or(0) + usage.cost.total.value;
    }
    events::Usage latest;
    latest.input_tokens = usage.input;
    latest.output_tokens = usage.output;
    latest.cached_input_tokens = usage.cache_read;
    latest.cache_write_tokens = usage.cache_write;
    latest.reasoning_tokens = usage.reasoning;
    latest.cost_usd = usage.cost.total.value;
    latest.total_tokens = usage.total_tokens;
    latest.model = model;
    mapper.latest_usage = std::move(latest);
  }
  // Tests the stored usage, not the message's own: an answer without usage sends the turn's
  // previous figures again, and nothing is sent while the turn has none.
  if (mapper.latest_usage) out.push_back(mapper.new_event(*mapper.latest_usage));

  // Counts every content block, including tool calls and texts that are not shown, to stay level
  // with the streamed positions. In a message of thinking, tool call and text, the text gets index
  // 2.
  std::uint32_t index = 0;
  for (auto& content : message.content) {
    std::optional<events::BlockRef> block;
    if (mapper.current_message_id) block = block_ref(*mapper.current_message_id, index);
    if (auto* text = std::get_if<block::Text>(&content)) {
      const bool blank = text::trim(text->text).empty();
      // final_answer_text has its white space collapsed, so the block's text is collapsed before
      // the search. The minimum of 40 bytes keeps a short answer such as "Done." from hiding
      // unrelated text that happens to contain it. A block that holds the answer among other words
      // is hidden whole.
      const bool echo =
          mapper.final_answer_text && mapper.final_answer_text->size() >= 40 &&
          collapse_whitespace(text->text).find(*mapper.final_answer_text) != std::string::npos;
      if (!blank && !echo) {
        out.push_back(
            mapper.new_event(payload::AssistantText{std::move(block), std::move(text->text), {}}));
      }
    } else if (auto* thinking = std::get_if<block::Thinking>(&content)) {
      // Unlike text, a thinking block is passed on even when it is blank.
      out.push_back(mapper.new_event(
          payload::Reasoning{std::move(block), std::move(thinking->thinking), false}));
    }
    ++index;
  }
}

// Handles user and assistant messages; other kinds append nothing.
void map_message_end(PiEventMapper& mapper, event::MessageEnd& end, Out& out) {
  if (auto* user = std::get_if<message::User>(&end.message)) {
    // A user message without a sender record is not reported.
    if (!end.sent_by) return;
    payload::UserMessage message;
    // Text blocks are joined with nothing between them, so "ab" and "cd" become "abcd"; blocks of
    // other kinds are left out.
    for (const auto& content : user->content.blocks) {
      if (const auto* text = std::get_if<block::Text>(&content)) message.text += text->text;
    }
    message.client_message_id = std::move(end.sent_by->client_message_id);
    message.web = events::WebSender{std::move(end.sent_by->member)};
    out.push_back(mapper.new_event(std::move(message)));
  } else if (auto* assistant = std::get_if<message::Assistant>(&end.message)) {
    map_assistant_end(mapper, *assistant, out);
  }
}

// Appends ToolCallStarted and, for the agent tool, SubagentStarted after it. What it stores under
// the call id is picked up by map_tool_end.
void map_tool_start(PiEventMapper& mapper, event::ToolExecutionStart& start, Out& out) {
  // Agents reuse call ids across turns: a call that started under this id
  // and never ended (an interrupted turn) leaves nothing to the new one.
  mapper.pending_workflow_arms.erase(start.tool_call_id);
  mapper.subagent_labels.erase(start.tool_call_id);
  // Missing or non-object arguments become an empty object, so the lookups below and the stored
  // event work on an object in every case.
  JsonValue input = start.args.is_object() ? std::move(start.args) : JsonValue::object();
  if (start.tool_name == "read") {
    if (auto path = text_member(input, "path")) {
      // The workflow is only noted here. WorkflowArmed waits for the end of the call, because the
      // read may still fail.
      if (auto arm = workflow_skill_read(mapper, *path)) {
        mapper.pending_workflow_arms.insert_or_assign(start.tool_call_id, std::move(*arm));
      }
    }
  }
  const bool agent = start.tool_name == "agent";
  std::optional<std::string> description, prompt, label;
  // These members have to be read before `input` is moved into the event below. The label falls
  // back to the description, and the card's label further down to "subagent".
  if (agent) {
    description = text_member(input, "description");
    prompt = text_member(input, "prompt");
    label = text_member(input, "agent");
    if (!label) label = description;
  }
  payload::ToolCallStarted started;
  started.call_id = start.tool_call_id;
  started.name = start.tool_name;
  started.tool_type = tool_kind_of(start.tool_name);
  started.input = std::move(input);
  out.push_back(mapper.new_event(std::move(started)));
  if (!agent) return;
  // Must come before new_subagent_event, which looks the label up in this map. The entry is stored
  // even with an empty label, since its presence tells map_tool_end that the subagent was started.
  mapper.subagent_labels.insert_or_assign(start.tool_call_id, label);
  payload::SubagentStarted subagent;
  subagent.agent_id = start.tool_call_id;
  // The card needs a name; the event's own label stays empty without one.
  subagent.label = label.value_or("subagent");
  subagent.description = std::move(description);
  subagent.prompt = std::move(prompt);
  out.push_back(mapper.new_subagent_event(std::move(subagent), start.tool_call_id));
}

// Reduces a result to text: a string is taken as it is, an object with a "content" array gives the
// texts of its elements, one per line, and everything else is written as JSON. Elements without a
// text are skipped, so texts "a" and "b" around an image give "a\nb". An array without texts gives
// an empty string.
std::string output_text(const JsonValue& result) {
  if (result.is_string()) return result.get<std::string>();
  if (result.is_object()) {
    auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
      std::string text;
      // A flag, not a test for empty text, decides about the line break, so an empty first piece
      // still keeps its line: "" and "b" give "\nb".
      bool first = true;
      for (const auto& element : *content) {
        if (auto piece = text_member(element, "text")) {
          if (!first) text.push_back('\n');
          text += *piece;
          first = false;
        }
      }
      return text;
    }
  }
  return json::write_sorted(result);
}

// Appends what follows from the result first and ToolCallCompleted last. The text is taken at the
// start because the result may be moved away at the end.
void map_tool_end(PiEventMapper& mapper, event::ToolExecutionEnd& end, Out& out) {
  std::string text = output_text(end.result);
  // The entry is extracted whether or not the call failed, so a failed read drops its pending
  // workflow without reporting it.
  if (auto arm = mapper.pending_workflow_arms.extract(end.tool_call_id);
      !arm.empty() && !end.is_error) {
    payload::WorkflowArmed armed;
    armed.workflow = std::move(arm.mapped().workflow);
    armed.root_model = std::move(arm.mapped().root_model);
    armed.session_model = mapper.model;
    armed.armed = arm.mapped().armed;
    out.push_back(mapper.new_event(std::move(armed)));
  }
  if (end.tool_name == "agent") {
    auto label = mapper.subagent_labels.extract(end.tool_call_id);
    // An end whose start was not seen has no entry and reports no subagent; the ToolCallCompleted
    // below is still sent.
    if (!label.empty()) {
      payload::SubagentCompleted completed;
      completed.agent_id = end.tool_call_id;
      // The status and usage are the result's own, in its details.
      std::optional<std::string> status;
      if (end.result.is_object()) {
        if (auto details = end.result.find("details");
            details != end.result.end() && details->is_object()) {
          status = text_member(*details, "status");
          if (auto usage = details->find("usage"); usage != details->end() && usage->is_object()) {
            completed.usage = usage_from_json(*usage);
          }
        }
      }
      // A status in the details wins over is_error: a failed call whose details say "stopped" is
      // reported as "stopped". Without one, is_error decides.
      completed.status = status ? *status : end.is_error ? "failed" : "completed";
      completed.summary = text;
      events::AgentEvent event = mapper.new_event(std::move(completed));
      // The label has already left the map with extract, so new_subagent_event would find none;
      // the attribution is set by hand.
      event.subagent = events::Subagent{end.tool_call_id, std::move(label.mapped())};
      out.push_back(std::move(event));
    }
  } else if (end.tool_name == "workflow") {
    // Taking the message out while closing its block ensures that the block is closed once, even
    // if another workflow call ends later.
    if (auto synthesis = std::exchange(mapper.synthesis_message, std::nullopt)) {
      out.push_back(mapper.new_event(
          events::DeltaEvent{events::DeltaEvent::BlockStop{block_ref(synthesis->first, 0)}}));
    }
  }
  if (!end.is_error) {
    if (auto extra = tool_result_payload(end.tool_name, end.result)) {
      out.push_back(mapper.new_event(std::move(*extra)));
    }
  }
  payload::ToolCallCompleted completed;
  // The call id is moved out here, so every lookup that needs it has to come earlier.
  completed.call_id = std::move(end.tool_call_id);
  completed.result.text = std::move(text);
  completed.result.is_error = end.is_error;
  const bool has_content =
      end.result.is_object() && end.result.contains("content") && end.result["content"].is_array();
  // The content is left out of the structured part because its texts are already in result.text:
  // an object with "content" and "details" keeps "details". A result without a content array is
  // kept whole.
  completed.result.structured =
      has_content ? json_object_without_key(end.result, "content") : std::move(end.result);
  out.push_back(mapper.new_event(std::move(completed)));
}

// Closes the turn and takes its state out of the mapper. An abort reported by the event itself
// comes first, then a last answer that stopped with "aborted" or "error"; everything else is a
// success, including a turn without any answer.
void map_settled(PiEventMapper& mapper, const event::AgentSettled& settled, Out& out) {
  auto last_stop = std::exchange(mapper.last_stop, std::nullopt);
  mapper.final_answer_text.reset();
  mapper.synthesis_message.reset();
  payload::TurnCompleted completed;
  // Null means that no answer ended in this turn, while a pointer to an empty optional means that
  // one ended without a reason. It points into the local last_stop, which outlives its use.
  const std::optional<std::string>* stop_reason = last_stop ? &last_stop->first : nullptr;
  const bool failed_stop =
      stop_reason && *stop_reason && (**stop_reason == "aborted" || **stop_reason == "error");
  if (settled.aborted) {
    completed.status = events::TurnStatus::Error;
    completed.stop_reason = "aborted";
  } else if (failed_stop) {
    completed.status = events::TurnStatus::Error;
    completed.stop_reason = **stop_reason;
    if (const auto& message = last_stop->second) {
      // The hint is sought in the message without its login advice, while final_text and the logs
      // work from the whole message.
      completed.sign_in = sign_in_hint(without_login_advice(*message));
      if (completed.sign_in) log::warn(kLogTarget, "[pi] turn failed on a sign-in: {}", *message);
      completed.final_text = auth_failure_hint(*message);
      // The sentence shown in the raw text's place; the log keeps the raw text.
      if (!completed.sign_in && completed.final_text != *message)
        log::warn(kLogTarget, "[pi] turn failed on: {}", *message);
      // Set for an expired sign-in alone; a hint with another cause leaves it false.
      completed.auth_failed =
          completed.sign_in && completed.sign_in->cause == events::SignInCause::Expired;
    }
  } else {
    completed.status = events::TurnStatus::Success;
    if (stop_reason) completed.stop_reason = *stop_reason;
  }

  auto latest = std::exchange(mapper.latest_usage, std::nullopt);
  auto turn = std::exchange(mapper.turn_usage, std::nullopt);
  if (latest) {
    const std::uint64_t window = mapper.context_window->load();
    // The fill is left out when the turn failed, when the window's size is unknown (0), when the
    // answer gave no total, or when a compaction or fresh window came after that answer, since its
    // total then measures the old context. A total of 50000 in a window of 200000 gives {50000,
    // 200000}.
    if (completed.status == events::TurnStatus::Success && !mapper.window_restarted &&
        latest->total_tokens.value_or(0) != 0 && window != 0) {
      latest->context_window = events::ContextWindow{*latest->total_tokens, window};
    }
    events::Usage usage;
    // The counts and cost are those of the whole turn, while the context window, rate limit,
    // per-model figures and model are those of the latest answer.
    const events::Usage& counts = turn ? *turn : *latest;
    usage.input_tokens = counts.input_tokens;
    usage.output_tokens = counts.output_tokens;
    usage.cached_input_tokens = counts.cached_input_tokens;
    usage.cache_write_tokens = counts.cache_write_tokens;
    usage.reasoning_tokens = counts.reasoning_tokens;
    usage.total_tokens = counts.total_tokens;
    usage.cost_usd = counts.cost_usd;
    usage.context_window = latest->context_window;
    usage.rate_limit = std::move(latest->rate_limit);
    usage.per_model = std::move(latest->per_model);
    usage.model = std::move(latest->model);
    completed.usage = std::move(usage);
  }
  out.push_back(mapper.new_event(std::move(completed)));
}

void map_window_started(PiEventMapper& mapper, ContextWindowState& state, Out& out);

void map_compaction_end(PiEventMapper& mapper, event::CompactionEnd& end, Out& out) {
  // A window started by the runtime has an event of its own, which goes to map_window_started;
  // going on here would report the same change again.
  if (end.context_window_started) return;
  if (end.result && !end.aborted) {
    if (auto window = extension_window(end.result->details)) {
      map_window_started(mapper, *window, out);
      return;
    }
  }
  // An abort counts as a failure even when a result came with it. The event's own message is
  // preferred, and the fixed sentences fill in for a missing one.
  if (end.aborted || !end.result) {
    payload::ContextCompactionFailed failed;
    failed.message = end.error_message ? std::move(*end.error_message)
                     : end.aborted     ? "Context compaction cancelled"
                                       : "Context compaction did not produce a checkpoint";
    failed.aborted = end.aborted;
    out.push_back(mapper.new_event(std::move(failed)));
    return;
  }
  // From now on the latest usage describes the context before the compaction, so map_settled
  // withholds the fill until an answer with usage clears this.
  mapper.window_restarted = true;
  payload::ContextCompacted compacted;
  compacted.trigger = std::move(end.reason);
  compacted.pre_tokens = end.result->tokens_before;
  compacted.post_tokens = end.result->estimated_tokens_after;
  out.push_back(mapper.new_event(std::move(compacted)));
}

// Reached from the runtime's own event, from a compaction's details and from an appended entry.
// The fields are moved out of `state`, so the caller must not read them afterwards.
void map_window_started(PiEventMapper& mapper, ContextWindowState& state, Out& out) {
  mapper.window_restarted = true;
  payload::ContextWindowStarted started;
  started.window_id = std::move(state.window_id);
  started.context_version = state.context_version;
  started.previous_window_id = std::move(state.previous_window_id);
  started.trigger = std::move(state.trigger);
  started.pre_tokens = state.pre_tokens;
  started.post_tokens = state.post_tokens;
  started.max_tokens = state.max_tokens;
  started.estimate_source = std::move(state.estimate_source);
  started.handoff = std::move(state.handoff);
  started.recovery_text = std::move(state.recovery_text);
  // An empty list leaves the event's field at its default.
  if (!state.recovery_references.empty()) {
    started.recovery_references = std::move(state.recovery_references);
  }
  started.model = mapper.model;
  out.push_back(mapper.new_event(std::move(started)));
}

// A fresh window the extension started with a boundary of its own.
void map_entry_appended(PiEventMapper& mapper, const event::EntryAppended& appended, Out& out) {
  // An entry without a "type" text compares unequal to "compaction" and is dropped here too.
  if (text_member(appended.entry, "type") != std::optional<std::string>("compaction")) return;
  auto details = appended.entry.find("details");
  if (details == appended.entry.end()) return;
  if (auto window = extension_window(*details)) map_window_started(mapper, *window, out);
}

// Missing counters are reported as 1, and a missing or blank error leaves the reason unset.
void map_retry(PiEventMapper& mapper, const event::AutoRetryStart& retry, Out& out) {
  payload::ApiRetry api_retry;
  api_retry.attempt = retry.attempt.value_or(1);
  api_retry.max_retries = retry.max_attempts.value_or(1);
  if (retry.error_message && !text::trim(*retry.error_message).empty()) {
    const std::string& message = *retry.error_message;
    auto sign_in = sign_in_hint(message);
    // A refused key is refused again: no retry notice, and the retry goes.
    if (!sign_in && auth_refusal_status(message)) {
      log::warn(kLogTarget, "[pi] not retrying a refused sign-in: {}", message);
      mapper.retry_refused = true;
      return;
    }
    // A sign-in that exists but failed is described as being renewed, since the retry can succeed
    // with it. A missing sign-in cannot be renewed and falls through to the general hint, as does
    // an error that is neither a sign-in nor an unreachable provider.
    if (sign_in && sign_in->cause != events::SignInCause::Missing) {
      api_retry.reason = fmt::format("renewing your {} sign-in", sign_in->label);
    } else if (!sign_in && is_unreachable_provider(message)) {
      api_retry.reason = std::string(kProviderUnreachableReason);
    } else {
      api_retry.reason = auth_failure_hint(message);
    }
    // The raw message is logged only when the shown reason differs from it, as it would otherwise
    // be lost.
    if (*api_retry.reason != message) log::warn(kLogTarget, "[pi] retrying after: {}", message);
  }
  out.push_back(mapper.new_event(std::move(api_retry)));
}

void map_extension_error(PiEventMapper& mapper, const event::ExtensionError& error, Out& out) {
  const std::string text = error.error.value_or("the extension failed");
  payload::Error harness_error;
  harness_error.source = events::ErrorSource::Harness;
  // Gives "path: text" when the extension is known and the text alone otherwise; an event with
  // neither member reads "the extension failed".
  harness_error.message =
      error.extension_path ? fmt::format("{}: {}", *error.extension_path, text) : text;
  out.push_back(mapper.new_event(std::move(harness_error)));
}

}  // namespace

std::shared_ptr<EventStamps> real_event_stamps() {
  // Created on the first call and shared from then on; the language makes the creation of a local
  // static safe between threads.
  static auto stamps = std::make_shared<RealStamps>();
  return stamps;
}

// Null inputs get working replacements. A mapper without a shared counter numbers its events from
// 0 by itself, and one without a window cell holds 0, so map_settled reports no context fill.
PiEventMapper::PiEventMapper(MapperInputs inputs)
    : session_id(std::move(inputs.session_id)),
      sequence(inputs.sequence ? std::move(inputs.sequence)
                               : std::make_shared<std::atomic<std::uint64_t>>(0)),
      context_window(inputs.context_window ? std::move(inputs.context_window)
                                           : std::make_shared<std::atomic<std::uint64_t>>(0)),
      stamps(inputs.stamps ? std::move(inputs.stamps) : real_event_stamps()),
      workflow_root_models(std::move(inputs.workflow_root_models)),
      model(std::move(inputs.started_model)) {}

events::AgentEvent PiEventMapper::new_event(events::AgentEventPayload payload) {
  events::AgentEvent event;
  event.id = stamps->new_id();
  event.session_id = session_id;
  event.harness = events::HarnessKind::pi();
  // fetch_add returns the value before the increment: with the counter at 7 this event gets 7 and
  // the next one 8. An event that is built but not stored leaves a gap in the numbers.
  event.seq = sequence->fetch_add(1);
  event.ts = stamps->now();
  event.payload = std::move(payload);
  return event;
}

// A call id without an entry in subagent_labels still attributes the event to that call, with no
// label.
events::AgentEvent PiEventMapper::new_subagent_event(events::AgentEventPayload payload,
                                                     const std::string& tool_call_id) {
  events::AgentEvent event = new_event(std::move(payload));
  std::optional<std::string> label;
  if (auto it = subagent_labels.find(tool_call_id); it != subagent_labels.end()) label = it->second;
  event.subagent = events::Subagent{tool_call_id, std::move(label)};
  return event;
}

// Names are compared with case, so "Bash" gives Other.
events::ToolKind tool_kind_of(std::string_view name) {
  using events::ToolKind;
  if (name == "bash" || name == "shell" || name == "powershell") return ToolKind::Shell;
  if (name == "read" || name == "cat") return ToolKind::FileRead;
  if (name == "edit" || name == "write" || name == "apply_patch") return ToolKind::FileEdit;
  if (name == "glob" || name == "grep" || name == "find" || name == "ls") return ToolKind::Search;
  if (name == "web_fetch" || name == "web_search") return ToolKind::Web;
  if (name == "agent") return ToolKind::SubagentSpawn;
  return ToolKind::Other;
}

// For "/work/.agents/skills/quorvel-plan/SKILL.md", `dir` ends before "/SKILL.md", `name` is
// "quorvel-plan" and `parent` is "/work/.agents/skills", which gives the workflow "plan".
std::optional<WorkflowArm> workflow_skill_read(const PiEventMapper& mapper, std::string_view path) {
  static constexpr std::string_view kSkillFile = "/SKILL.md";
  static constexpr std::string_view kPrefix = "quorvel-";
  if (!path.ends_with(kSkillFile)) return std::nullopt;
  const std::string_view dir = path.substr(0, path.size() - kSkillFile.size());
  const std::size_t slash = dir.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view name = dir.substr(slash + 1);
  // The size check also refuses a bare "quorvel-", which would give an empty workflow name.
  if (name.size() <= kPrefix.size() || !name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view parent = dir.substr(0, slash);
  // Accepts the relative directory itself or a path that has it after a slash, so
  // "my.agents/skills" does not match.
  if (parent != ".agents/skills" && !parent.ends_with("/.agents/skills")) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  WorkflowArm arm;
  arm.workflow = std::string(name);
  if (auto it = mapper.workflow_root_models.find(arm.workflow);
      it != mapper.workflow_root_models.end()) {
    arm.root_model = it->second;
  }
  // Without the check for empty, a workflow with no known root model would count as armed in a
  // session with no known model, as both sides would be "".
  arm.armed = !arm.root_model.empty() && arm.root_model == mapper.model.value_or("");
  return arm;
}

// Takes the event by value so that the functions called here can move texts and JSON out of it.
void map_pi_event(PiEventMapper& mapper, PiEvent event, Out& out) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::AgentStart>) {
          map_agent_start(mapper, out);
        } else if constexpr (std::is_same_v<E, event::TurnStart>) {
          // What pi calls a turn is a single model request here; the stored turn runs from
          // agent_start to agent_settled.
          out.push_back(mapper.new_event(payload::ModelRequestStarted{}));
        } else if constexpr (std::is_same_v<E, event::MessageStart>) {
          if (std::holds_alternative<message::Assistant>(e.message)) {
            // The id stays in place until the next assistant message starts, so the updates and
            // the end of this message share it. A user message in between does not change it.
            mapper.current_message_id = mapper.new_message_id();
          }
        } else if constexpr (std::is_same_v<E, event::MessageUpdate>) {
          map_update(mapper, e.assistant_message_event, out);
        } else if constexpr (std::is_same_v<E, event::MessageEnd>) {
          map_message_end(mapper, e, out);
        } else if constexpr (std::is_same_v<E, event::ToolExecutionStart>) {
          map_tool_start(mapper, e, out);
        } else if constexpr (std::is_same_v<E, event::ToolExecutionUpdate>) {
          // Partial results are followed for these two tools; those of other tools are dropped.
          if (e.tool_name == "agent") {
            map_subagent_update(mapper, e.tool_call_id, e.partial_result, out);
          } else if (e.tool_name == "workflow") {
            map_workflow_update(mapper, e.tool_call_id, e.partial_result, out);
          }
        } else if constexpr (std::is_same_v<E, event::ToolExecutionEnd>) {
          map_tool_end(mapper, e, out);
        } else if constexpr (std::is_same_v<E, event::AgentSettled>) {
          map_settled(mapper, e, out);
        } else if constexpr (std::is_same_v<E, event::CompactionStart>) {
          out.push_back(mapper.new_event(payload::ContextCompactionStarted{}));
        } else if constexpr (std::is_same_v<E, event::CompactionEnd>) {
          map_compaction_end(mapper, e, out);
        } else if constexpr (std::is_same_v<E, event::ContextWindowStarted>) {
          map_window_started(mapper, e, out);
        } else if constexpr (std::is_same_v<E, event::EntryAppended>) {
          map_entry_appended(mapper, e, out);
        } else if constexpr (std::is_same_v<E, event::AutoRetryStart>) {
          map_retry(mapper, e, out);
        } else if constexpr (std::is_same_v<E, event::ExtensionError>) {
          map_extension_error(mapper, e, out);
        }
        // Every other event is dropped.
      },
      event);
}

// Makes a new vector for each call; the overload above lets a caller reuse one.
std::vector<events::AgentEvent> map_pi_event(PiEventMapper& mapper, PiEvent event) {
  std::vector<events::AgentEvent> out;
  map_pi_event(mapper, std::move(event), out);
  return out;
}

}  // namespace quorvel::pi
