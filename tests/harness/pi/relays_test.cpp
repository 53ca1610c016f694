/*
 * Builds pi tool updates, tool results and a message line by hand and checks which events the
 * mapping functions produce from them. The relay tests wrap a JSON record as text in a partial
 * result, pass it with a tool call id to map_subagent_update or map_workflow_update, and read what
 * was appended to `out`. The PiEventMapper carries state between calls: subagent labels, the
 * synthesis streamed so far and the final answer's text. The order of calls therefore matters in
 * the workflow tests, where later expectations rest on what earlier calls left in the mapper.
 */
#include "harness/pi/relays.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::pi {
namespace {

namespace payload = events::payload;
using events::AgentEvent;
using events::DeltaEvent;

// Makes ids and times predictable: the count is raised before use, so the first id is "id-1", and
// the time is fixed. The tests can then name a generated message id outright.
class CountingStamps final : public EventStamps {
 public:
  std::string new_id() override { return fmt::format("id-{}", ++count_); }
  std::string now() override { return "2026-12-26T16:00:00.000Z"; }

 private:
  int count_ = 0;
};

// Each call gives the mapper a counter of its own, so ids start again at "id-1" and no test
// depends on how many ids another drew.
PiEventMapper make_mapper() {
  MapperInputs inputs;
  inputs.session_id = "s1";
  inputs.stamps = std::make_shared<CountingStamps>();
  return PiEventMapper(std::move(inputs));
}

// A partial result whose last content element carries `record` as its text.
JsonValue partial(const JsonValue& record, const JsonValue& before = JsonValue()) {
  JsonValue content = JsonValue::array();
  // A non-null `before` becomes an earlier element, which lets a test show that a relay record
  // there is not picked up.
  if (!before.is_null()) content.push_back({{"type", "text"}, {"text", before.dump()}});
  // The record is serialised into a string, so the mapper has to parse it a second time. A plain
  // string record becomes quoted text: valid JSON, but not an object.
  content.push_back({{"type", "text"}, {"text", record.dump()}});
  return {{"content", content}};
}

// The marker and kind are written after the caller's members are taken in, so they replace any
// members of the same name.
JsonValue relay(std::string kind, JsonValue members = JsonValue::object()) {
  members["quorvel"] = "subagent";
  members["kind"] = std::move(kind);
  return members;
}

TEST(SubagentRelay, TurnsEachRecordKindIntoItsEvent) {
  PiEventMapper mapper = make_mapper();
  mapper.subagent_labels["a1"] = "scout";
  std::vector<AgentEvent> out;
  // Clearing `out` first means index 0 is the event of this record and not of an earlier one,
  // since the mapping functions append.
  const auto one = [&](const JsonValue& partial_result) {
    out.clear();
    map_subagent_update(mapper, "a1", partial_result, out);
    return out;
  };

  auto events = one(partial(relay("progress", {{"text", "reading"}, {"tool", "read"}})));
  ASSERT_EQ(events.size(), 1u);
  // The label "scout" comes from the mapper's subagent_labels entry for "a1"; the record itself
  // carries no label.
  EXPECT_EQ(events[0].subagent, (events::Subagent{"a1", "scout"}));
  EXPECT_EQ(std::get<payload::SubagentProgress>(events[0].payload),
            (payload::SubagentProgress{"a1", "reading", "read", {}}));

  events = one(partial(relay(
      "tool_end", {{"callId", "c1"}, {"text", "ok"}, {"isError", "yes"}, {"durationMs", 12}})));
  // This reference points into `events`, so it must not be read once `events` is assigned again
  // below.
  const auto& ended = std::get<payload::ToolCallCompleted>(events.at(0).payload);
  EXPECT_EQ(ended.call_id, "c1");
  EXPECT_EQ(ended.result.text, "ok");
  // "yes" is not a boolean, so it does not count as an error. The structured copy still keeps the
  // member as it was sent.
  EXPECT_FALSE(ended.result.is_error);
  EXPECT_EQ(ended.result.duration_ms, 12u);
  EXPECT_EQ(
      ended.result.structured->dump(),
      R"({"callId":"c1","durationMs":12,"isError":"yes","kind":"tool_end","quorvel":"subagent"})");
  // A duration must be a whole number that is not negative. -1 and 1.5 leave the duration empty,
  // but the completed event is still sent.
  for (const JsonValue& duration : {JsonValue(-1), JsonValue(1.5)}) {
    events = one(partial(relay("tool_end", {{"durationMs", duration}})));
    EXPECT_FALSE(std::get<payload::ToolCallCompleted>(events.at(0).payload).result.duration_ms);
  }

  events = one(partial(relay("tool_start", {{"callId", "c2"}, {"tool", "bash"}, {"input", "ls"}})));
  const auto& started = std::get<payload::ToolCallStarted>(events.at(0).payload);
  // The tool name "bash" selects the Shell kind. The input "ls" is not an object, so an empty
  // object stands in its place.
  EXPECT_EQ(started.tool_type, events::ToolKind::Shell);
  EXPECT_EQ(started.input, JsonValue::object());

  events = one(partial(relay("text")));
  // A text record without a "text" member still gives an event, with empty text.
  EXPECT_EQ(std::get<payload::AssistantText>(events.at(0).payload).text, "");
  events = one(partial(relay("usage", {{"usage", {{"input", 5}, {"output", -1}, {"cost", 2}}}})));
  const auto usage = std::get<payload::SubagentProgress>(events.at(0).payload).usage;
  // Each count is judged by itself: output -1 is dropped while input 5 is kept, and the whole
  // number 2 is read as a cost of 2.0.
  EXPECT_EQ(usage->input_tokens, 5u);
  EXPECT_FALSE(usage->output_tokens);
  EXPECT_EQ(usage->cost_usd, 2.0);

  // A terminal record is a trace; the tool's end reads its own result.
  events = one(partial(relay("terminal", {{"status", "second"}})));
  EXPECT_EQ(std::get<payload::ExecutionTrace>(events.at(0).payload).execution_id, "a1");
  EXPECT_EQ(one(partial(relay("permission_check"))).size(), 1u);
}

TEST(SubagentRelay, ReadsOnlyARelayRecordInTheLastElement) {
  PiEventMapper mapper = make_mapper();
  std::vector<AgentEvent> out;
  JsonValue not_relay = relay("progress");
  not_relay.erase("quorvel");
  // In order: a record without its marker, a relay record that is not last, the whole result as a
  // string, no content elements, broken JSON, JSON that is not an object, and null.
  const JsonValue cases[] = {
      partial(not_relay),
      partial(JsonValue("just text"), relay("progress")),
      partial(relay("progress")).dump(),
      JsonValue{{"content", JsonValue::array()}},
      JsonValue{{"content", {{{"type", "text"}, {"text", "{broken"}}}}},
      JsonValue{{"content", {{{"type", "text"}, {"text", "[1]"}}}}},
      JsonValue(),
  };
  // `out` is never cleared here, so the one check after the loop covers every case for both
  // functions.
  for (const auto& c : cases) {
    map_subagent_update(mapper, "a1", c, out);
    map_workflow_update(mapper, "w1", c, out);
  }
  EXPECT_TRUE(out.empty());
  // An unlisted kind gives the subagent relay nothing; the workflow relay traces any record.
  map_subagent_update(mapper, "a1", partial(relay("no_such_kind")), out);
  EXPECT_TRUE(out.empty());
  map_workflow_update(mapper, "w1", partial(relay("no_such_kind")), out);
  ASSERT_EQ(out.size(), 1u);
  // This record has no executionId, so the trace falls back to the tool call id "w1".
  EXPECT_EQ(std::get<payload::ExecutionTrace>(out[0].payload).execution_id, "w1");
}

// The executionId "e1" differs from the tool call ids the tests pass, so a trace shows which of
// the two was used.
JsonValue synthesis(std::string kind, std::string text) {
  return relay(std::move(kind),
               {{"workflowStage", "synthesis"}, {"text", std::move(text)}, {"executionId", "e1"}});
}

TEST(WorkflowRelay, StreamsOnlyWhatIsNewInAGrowingSynthesis) {
  PiEventMapper mapper = make_mapper();
  std::vector<AgentEvent> out;
  // Returns the streamed pieces of one update in order, with "<start>" for a newly opened block.
  // Any event that is not a delta has to be a trace for "e1".
  const auto deltas = [&](const std::string& text) {
    out.clear();
    map_workflow_update(mapper, "w1", partial(synthesis("text", text)), out);
    std::vector<std::string> seen;
    for (const auto& event : out) {
      if (auto* delta = std::get_if<payload::Delta>(&event.payload)) {
        if (auto* text_delta = std::get_if<DeltaEvent::TextDelta>(&delta->value)) {
          seen.push_back(text_delta->text);
        } else if (std::holds_alternative<DeltaEvent::BlockStart>(delta->value)) {
          seen.push_back("<start>");
        }
      } else {
        EXPECT_EQ(std::get<payload::ExecutionTrace>(event.payload).execution_id, "e1");
      }
    }
    // The trace comes last, after any deltas, and is sent even when the text brings nothing new.
    EXPECT_TRUE(std::holds_alternative<payload::ExecutionTrace>(out.back().payload));
    return seen;
  };
  EXPECT_EQ(deltas("The plan"), (std::vector<std::string>{"<start>", "The plan"}));
  // The new text begins with the stored "The plan", so the remainder " is" is all that goes out.
  EXPECT_EQ(deltas("The plan is"), (std::vector<std::string>{" is"}));
  EXPECT_EQ(deltas("The plan is ready"), (std::vector<std::string>{" ready"}));
  // "is ready" already lies in the stored text, so nothing is streamed and the stored text is not
  // shortened.
  EXPECT_EQ(deltas("is ready"), (std::vector<std::string>{}));
  // Reported from further on: the overlap is found by its first 12 characters.
  EXPECT_EQ(deltas("plan is ready, and tested"), (std::vector<std::string>{", and tested"}));
  EXPECT_EQ(mapper.synthesis_message->second, "The plan is ready, and tested");
  // Nothing in common: a new block under the same message.
  EXPECT_EQ(deltas("Something else entirely"),
            (std::vector<std::string>{"<start>", "Something else entirely"}));
  // The message id survives the new block, while the stored text is replaced and not extended.
  EXPECT_EQ(mapper.synthesis_message->first, "id-1");
  EXPECT_EQ(mapper.synthesis_message->second, "Something else entirely");

  // The answer takes the streamed message's id and goes out alone.
  out.clear();
  map_workflow_update(
      mapper, "w1",
      partial(synthesis("answer", "  Final   words of the workflow,\n long enough to hide.  ")),
      out);
  ASSERT_EQ(out.size(), 1u);
  const auto& answer = std::get<payload::AssistantText>(out[0].payload);
  EXPECT_EQ(answer.block, (events::BlockRef{"id-1", 0}));
  EXPECT_EQ(answer.text, "  Final   words of the workflow,\n long enough to hide.  ");
  // The event keeps the answer's spacing. The mapper stores a trimmed copy with each run of
  // whitespace made one space, for comparing with later replies.
  EXPECT_EQ(mapper.final_answer_text, "Final words of the workflow, long enough to hide.");
  // The stored synthesis is dropped once the answer is out, so later text cannot be taken for its
  // continuation.
  EXPECT_FALSE(mapper.synthesis_message);
  EXPECT_FALSE(out[0].subagent);

  // A delegated synthesis is traced only.
  out.clear();
  JsonValue delegated = synthesis("text", "x");
  delegated["delegationId"] = "d1";
  map_workflow_update(mapper, "w9", partial(delegated), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<payload::ExecutionTrace>(out[0].payload));
}

TEST(WorkflowRelay, TheAnswersEchoInTheReplyIsHidden) {
  MapperInputs inputs;
  inputs.stamps = std::make_shared<CountingStamps>();
  PiEventMapper mapper(std::move(inputs));
  std::vector<AgentEvent> out;
  const std::string answer =
      "The release is tagged, the notes are written and the branch is merged.";
  // This leaves the answer's text in the mapper; clearing `out` afterwards removes the answer's
  // own event so that it is not counted below.
  emit_final_answer(mapper, answer, out);
  out.clear();
  auto end = deserialize_pi_event(
      R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"Done.\n\nThe release is tagged, the notes   are written and the branch is merged.\n"},{"type":"text","text":"Other words"}]}})");
  ASSERT_TRUE(end.has_value());
  map_pi_event(mapper, std::move(*end), out);
  // The first block is dropped whole, "Done." included, because it contains the answer once
  // whitespace is collapsed. The second block does not contain it and passes.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<payload::AssistantText>(out[0].payload).text, "Other words");
  // The turn's end forgets the answer.
  map_pi_event(mapper, event::AgentSettled{}, out);
  EXPECT_FALSE(mapper.final_answer_text);
}

TEST(ToolResultPayload, ReadsPlanAndNextStepDetails) {
  const auto next_step = [](JsonValue details) {
    return tool_result_payload("next_step", JsonValue{{"details", std::move(details)}});
  };
  // The recap is required, and one made up of blanks counts as missing.
  EXPECT_FALSE(next_step({{"recap", "  "}}));
  // One action without a message refuses the whole offer; the action is not skipped.
  EXPECT_FALSE(next_step({{"recap", "r"}, {"actions", {{{"label", "Go"}}}}}));
  // A null "actions" is refused, though leaving the member out is allowed, as the next accepted
  // case shows.
  EXPECT_FALSE(next_step({{"recap", "r"}, {"actions", nullptr}}));
  EXPECT_FALSE(next_step("recap"));
  // The recap is trimmed, and a blank question is treated as no question.
  auto offered = next_step({{"recap", "  Did it. "}, {"question", " "}});
  ASSERT_TRUE(offered);
  EXPECT_EQ(std::get<payload::NextStepOffered>(*offered),
            (payload::NextStepOffered{"Did it.", {}, {}}));
  offered = next_step({{"recap", "r"},
                       {"question", "Next?"},
                       {"actions", {{{"label", "Go"}, {"message", "go on"}}}}});
  EXPECT_EQ(std::get<payload::NextStepOffered>(*offered),
            (payload::NextStepOffered{"r", "Next?", {events::NextStepAction{"Go", "go on"}}}));

  const auto plan = [](JsonValue steps) {
    return tool_result_payload("update_plan",
                               JsonValue{{"details", {{"steps", std::move(steps)}}}});
  };
  // "done" is not an accepted status word, and one such step refuses the whole plan.
  EXPECT_FALSE(plan({{{"content", "a"}, {"status", "done"}}}));
  EXPECT_FALSE(plan("steps"));
  // A step may be an object or a two-element array of content and status, and both forms can stand
  // in one plan.
  auto planned = plan({{{"content", "a"}, {"status", "in_progress"}}, {"b", "completed"}});
  ASSERT_TRUE(planned);
  EXPECT_EQ(std::get<payload::PlanUpdated>(*planned).steps,
            (std::vector<events::PlanStep>{{"a", events::PlanStepStatus::InProgress},
                                           {"b", events::PlanStepStatus::Completed}}));
  // The tool name decides how details are read, so a recap under "bash" gives nothing. Below, a
  // recap outside "details" is not looked at either.
  EXPECT_FALSE(tool_result_payload("bash", JsonValue{{"details", {{"recap", "r"}}}}));
  EXPECT_FALSE(tool_result_payload("next_step", JsonValue{{"recap", "r"}}));
}

TEST(RelayHelpers, CollapseWhitespaceAndDropAMember) {
  // The no-break space counts as whitespace too, and the ends are trimmed.
  EXPECT_EQ(collapse_whitespace(" \t a  b\n\nc \u00a0d  "), "a b c d");
  EXPECT_EQ(collapse_whitespace("   "), "");
  EXPECT_EQ(json_object_without_key(JsonValue{{"a", 1}, {"b", 2}}, "a").dump(), "{\"b\":2}");
  // A value that is not an object comes back unchanged.
  EXPECT_EQ(json_object_without_key(JsonValue::array({1}), "a").dump(), "[1]");
  EXPECT_FALSE(usage_from_json(JsonValue("x")));
}

}  // namespace
}  // namespace quorvel::pi
