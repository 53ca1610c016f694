/*
 * Drives the mapper with agent output lines and checks the stored events it makes of them. A
 * fixture parses each line, hands it to one mapper and returns the new events, so whatever the
 * mapper remembers (the open answer, the model, usage, labels, pending workflows) carries over
 * from one call to the next within a test. The sequence counter and window size are shared with
 * the mapper, which lets tests read or change them from outside. Fixed ids and times make whole
 * payloads comparable.
 */
#include "harness/pi/mapper.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness/pi/pi_event.h"
#include "harness/pi/sign_in.h"

namespace quorvel::pi {
namespace {

namespace payload = events::payload;
using events::AgentEvent;

// The first id is "id-1", since the count rises before it is used. Tests rely on that to name the
// first answer's blocks.
class CountingStamps final : public EventStamps {
 public:
  std::string new_id() override { return fmt::format("id-{}", ++count_); }
  std::string now() override { return "2026-12-26T16:00:00.000Z"; }

 private:
  int count_ = 0;
};

// Keeps its own handles on the two shared counters, so a test can read the sequence or reset the
// window after the mapper is built. The members get their initial values before the constructor
// body runs, which is why the body can already pass them on; the mapper is optional because it is
// built last, from finished inputs.
struct Fixture {
  explicit Fixture(std::uint64_t window = 0, std::map<std::string, std::string> roots = {}) {
    MapperInputs inputs;
    inputs.session_id = "s1";
    inputs.sequence = sequence;
    inputs.context_window = context_window;
    context_window->store(window);
    inputs.started_model = "mock/start";
    inputs.workflow_root_models = std::move(roots);
    inputs.stamps = std::make_shared<CountingStamps>();
    mapper.emplace(std::move(inputs));
  }

  // Maps each line (a pi event's JSON) and gives every event made.
  std::vector<AgentEvent> map(const std::vector<std::string>& lines) {
    std::vector<AgentEvent> out;
    for (const auto& line : lines) {
      auto event = deserialize_pi_event(line);
      EXPECT_TRUE(event.has_value()) << line << ": " << event.error().text();
      if (event) map_pi_event(*mapper, std::move(*event), out);
    }
    return out;
  }

  template <typename Payload>
  std::vector<Payload> payloads(const std::vector<AgentEvent>& events) {
    std::vector<Payload> found;
    for (const auto& event : events) {
      if (auto* p = std::get_if<Payload>(&event.payload)) found.push_back(*p);
    }
    return found;
  }

  // Starts at 7, so a sequence number taken from the shared counter cannot be mistaken for a
  // default zero.
  std::shared_ptr<std::atomic<std::uint64_t>> sequence =
      std::make_shared<std::atomic<std::uint64_t>>(7);
  std::shared_ptr<std::atomic<std::uint64_t>> context_window =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<PiEventMapper> mapper;
};

const std::string kAssistantStart =
    R"({"type":"message_start","message":{"role":"assistant","content":[]}})";

// The members are pasted directly after the role, so a non-empty argument has to begin with a
// comma.
std::string assistant_end(const std::string& members) {
  return R"({"type":"message_end","message":{"role":"assistant")" + members + "}}";
}

TEST(PiEventMapper, StampsEveryEventFromTheSharedSequence) {
  Fixture f;
  auto events = f.map({R"({"type":"agent_start"})", R"({"type":"turn_start"})"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].seq, 7u);
  EXPECT_EQ(events[1].seq, 8u);
  // The counter holds the next number to hand out: events take 7 and 8 and leave 9.
  EXPECT_EQ(f.sequence->load(), 9u);
  EXPECT_EQ(events[0].session_id, "s1");
  EXPECT_TRUE(events[0].harness.is_pi());
  // No answer has named a model yet, so the turn reports the one the session was started with.
  EXPECT_EQ(std::get<payload::TurnStarted>(events[0].payload).model, "mock/start");
  EXPECT_FALSE(events[0].turn_id || events[0].subagent || events[0].raw);
}

TEST(PiEventMapper, StreamsDeltasOnlyForAnAnswerThatStarted) {
  Fixture f;
  // The same delta is sent in three situations: with no message, after a user's message and after
  // an assistant's. Without an answer id there is no block to attach it to, so the first two give
  // nothing.
  const std::string delta =
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":2,"delta":" a b "}})";
  EXPECT_TRUE(f.map({delta}).empty());
  // Only an assistant message gives the answer its id.
  EXPECT_TRUE(f.map({R"({"type":"message_start","message":{"role":"user"}})", delta}).empty());
  auto events = f.map(
      {kAssistantStart, delta,
       R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_start","contentIndex":3,"id":"c1","toolName":"bash"}})",
       R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_delta","contentIndex":3,"delta":"{\"a"}})",
       R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_end","contentIndex":3,"toolCall":{"id":"c1","name":"bash"}}})",
       R"({"type":"message_update","assistantMessageEvent":{"type":"mystery"}})"});
  // Six lines make four events: the message start and the unknown "mystery" update produce none.
  ASSERT_EQ(events.size(), 4u);
  using events::DeltaEvent;
  const auto& text =
      std::get<DeltaEvent::TextDelta>(std::get<payload::Delta>(events[0].payload).value);
  // A block is the answer's id with the content index. That the id is "id-1" also shows that the
  // dropped lines and the user's message drew no id.
  EXPECT_EQ(text.block, (events::BlockRef{"id-1", 2}));
  // The spaces at both ends are kept; trimming them would join words across pieces.
  EXPECT_EQ(text.text, " a b ");
  const auto& start =
      std::get<DeltaEvent::BlockStart>(std::get<payload::Delta>(events[1].payload).value);
  EXPECT_EQ(start.block_type.value,
            (events::BlockType{events::BlockType::ToolUse{"c1", "bash"}}.value));
  // A piece of tool input is passed on as the fragment it is, here {"a, without being parsed.
  EXPECT_EQ(std::get<DeltaEvent::InputDelta>(std::get<payload::Delta>(events[2].payload).value)
                .partial_json,
            "{\"a");
  EXPECT_TRUE(std::holds_alternative<DeltaEvent::BlockStop>(
      std::get<payload::Delta>(events[3].payload).value));
}

TEST(PiEventMapper, AnAnswersEndGivesUsageThenOneEventPerReadableBlock) {
  Fixture f;
  auto events = f.map(
      {kAssistantStart,
       assistant_end(
           R"(,"content":[{"type":"text","text":"  "},{"type":"thinking","thinking":""},{"type":"toolCall","id":"c","name":"n"},{"type":"text","text":"Hi"}],"usage":{"input":3,"totalTokens":4},"provider":"p","model":"m")")});
  // Of the four blocks, the blank text at 0 and the tool call at 2 give no event, while the
  // thinking block at 1 does even with empty text. The usage event comes first.
  ASSERT_EQ(events.size(), 3u);
  const auto& usage = std::get<payload::UsageUpdate>(events[0].payload);
  EXPECT_EQ(usage.input_tokens, 3u);
  EXPECT_EQ(usage.model, "p/m");
  const auto& reasoning = std::get<payload::Reasoning>(events[1].payload);
  EXPECT_EQ(reasoning.block, (events::BlockRef{"id-1", 1}));
  EXPECT_EQ(reasoning.text, "");
  const auto& text = std::get<payload::AssistantText>(events[2].payload);
  // The index is the position in the message's content, counting the skipped blocks, so "Hi" stays
  // at 3. That is how it lines up with deltas streamed under the same index.
  EXPECT_EQ(text.block, (events::BlockRef{"id-1", 3}));
  EXPECT_EQ(text.text, "Hi");
  EXPECT_EQ(f.mapper->model, "p/m");

  // Without a provider the model stays; an answer with no usage repeats the turn's latest.
  events = f.map({assistant_end(R"(,"content":[{"type":"text","text":"x"}],"model":"other")")});
  ASSERT_EQ(events.size(), 2u);
  // The 3 comes from the answer before; this message brought no usage of its own.
  EXPECT_EQ(std::get<payload::UsageUpdate>(events[0].payload).input_tokens, 3u);
  EXPECT_EQ(f.mapper->model, "p/m");
}

TEST(PiEventMapper, ATurnSumsItsAnswersUsageAndReportsTheContextWindow) {
  // The two answers differ in every figure, which tells sums from last values. Tokens add up to 10
  // + 5 = 15 in and 1 + 2 = 3 out, and the cost to 0.5 + 0.25 = 0.75, which doubles hold exactly,
  // so plain equality works.
  Fixture f(200000);
  auto events = f.map(
      {R"({"type":"agent_start"})",
       assistant_end(R"(,"usage":{"input":10,"output":1,"totalTokens":11,"cost":{"total":0.5}})"),
       assistant_end(
           R"(,"usage":{"input":5,"output":2,"cacheRead":4,"totalTokens":50000,"cost":{"total":0.25}})"),
       R"({"type":"agent_settled","aborted":false})"});
  const auto updates = f.payloads<payload::UsageUpdate>(events);
  ASSERT_EQ(updates.size(), 2u);
  // An update carries its own answer's figures; the adding up appears at the turn's end.
  EXPECT_EQ(updates[1].input_tokens, 5u);
  const auto completed = f.payloads<payload::TurnCompleted>(events).at(0);
  EXPECT_EQ(completed.status, events::TurnStatus::Success);
  ASSERT_TRUE(completed.usage);
  EXPECT_EQ(completed.usage->input_tokens, 15u);
  EXPECT_EQ(completed.usage->output_tokens, 3u);
  EXPECT_EQ(completed.usage->cached_input_tokens, 4u);
  EXPECT_EQ(completed.usage->cost_usd, 0.75);
  EXPECT_FALSE(completed.usage->total_tokens);
  // The window reading is the last answer's total of 50000 and not a sum: each request carries the
  // conversation again, so adding totals would overstate what the window holds.
  EXPECT_EQ(completed.usage->context_window, (events::ContextWindow{50000, 200000}));

  // A new context window before the next answer with usage: no window reading.
  events = f.map({R"({"type":"agent_start"})", assistant_end(R"(,"usage":{"totalTokens":9})"),
                  R"({"type":"context_window_started","windowId":"w2","trigger":"manual"})",
                  R"({"type":"agent_settled"})"});
  EXPECT_FALSE(f.payloads<payload::TurnCompleted>(events).at(0).usage->context_window);
  // With no window size known, none either; a turn without answers has no usage.
  f.context_window->store(0);
  // Two turns run in one call. The second has no answer and must not inherit the usage of the
  // first.
  events = f.map({R"({"type":"agent_start"})", assistant_end(R"(,"usage":{"totalTokens":9})"),
                  R"({"type":"agent_settled"})", R"({"type":"agent_start"})",
                  R"({"type":"agent_settled"})"});
  const auto turns = f.payloads<payload::TurnCompleted>(events);
  EXPECT_FALSE(turns.at(0).usage->context_window);
  EXPECT_FALSE(turns.at(1).usage);
}

TEST(PiEventMapper, ATurnsStatusComesFromTheAbortAndTheLastStop) {
  struct Case {
    std::string stop;
    bool aborted;
    events::TurnStatus status;
    std::optional<std::string> stop_reason;
    std::optional<std::string> final_text;
    bool auth_failed;
    std::optional<events::SignInCause> cause;
  };
  using events::TurnStatus;
  // The abort flag wins over the last stop: an "error" stop with a message still ends as "aborted"
  // without final text. An error message counts just when the stop reason is "error", so "boom"
  // beside "stop" is ignored. Of the three sign-in causes, Expired alone sets auth_failed.
  // "Connection error." is translated when the message begins with it; in the middle of a sentence
  // the text is passed on unchanged.
  const Case cases[] = {
      {R"(,"stopReason":"error","errorMessage":"x")",
       true,
       TurnStatus::Error,
       "aborted",
       {},
       false,
       {}},
      {R"(,"stopReason":"stop","errorMessage":"boom")",
       false,
       TurnStatus::Success,
       "stop",
       {},
       false,
       {}},
      {R"(,"stopReason":"aborted")", false, TurnStatus::Error, "aborted", {}, false, {}},
      {"", false, TurnStatus::Success, {}, {}, false, {}},
      {R"(,"stopReason":"error","errorMessage":"OAuth refresh failed for anthropic: invalid_grant\n\nUse /login to sign in")",
       false, TurnStatus::Error, "error",
       "Your Anthropic sign-in on this computer has expired. Sign in again, then send your message "
       "again.",
       true, events::SignInCause::Expired},
      // The advice after the message says "try signing in again"; the
      // message itself says the renewal could not reach the provider.
      {R"(,"stopReason":"error","errorMessage":"OAuth refresh failed for anthropic: status=503\n\nUse /login, try signing in again")",
       false, TurnStatus::Error, "error",
       "quorvel could not reach Anthropic to renew your sign-in. Try again in a moment.", false,
       events::SignInCause::Unreachable},
      {R"(,"stopReason":"error","errorMessage":"No API key found for openai.")", false,
       TurnStatus::Error, "error",
       "You're not signed in to OpenAI. Sign in or add an API key in Settings → Model providers, "
       "then try again.",
       false, events::SignInCause::Missing},
      {R"(,"stopReason":"error","errorMessage":"Connection error.: getaddrinfo ENOTFOUND no-such-host.invalid")",
       false,
       TurnStatus::Error,
       "error",
       std::string(kProviderUnreachable),
       false,
       {}},
      {R"(,"stopReason":"error","errorMessage":"A Connection error. of its own")",
       false,
       TurnStatus::Error,
       "error",
       "A Connection error. of its own",
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop);
    Fixture f;
    auto events = f.map({R"({"type":"agent_start"})", assistant_end(c.stop),
                         fmt::format(R"({{"type":"agent_settled","aborted":{}}})", c.aborted)});
    const auto completed = f.payloads<payload::TurnCompleted>(events).at(0);
    EXPECT_EQ(completed.status, c.status);
    EXPECT_EQ(completed.stop_reason, c.stop_reason);
    EXPECT_EQ(completed.final_text, c.final_text);
    EXPECT_EQ(completed.auth_failed, c.auth_failed);
    EXPECT_EQ(completed.sign_in.has_value(), c.cause.has_value());
    if (c.cause) {
      EXPECT_EQ(completed.sign_in->cause, *c.cause);
    }
  }
  // No last stop at all: a turn that settles without an answer.
  Fixture f;
  // The settling line alone completes a turn, without a start before it. With no stop reason to go
  // by, it counts as a success.
  auto completed = f.payloads<payload::TurnCompleted>(f.map({R"({"type":"agent_settled"})"})).at(0);
  EXPECT_EQ(completed.status, TurnStatus::Success);
  EXPECT_FALSE(completed.stop_reason);
}

// A provider that refuses the key refuses it again: pi's retry is to be
// cancelled, no retry notice is shown, and the turn's end says where the key
// is kept.
TEST(PiEventMapper, ARefusedKeyIsNotRetriedAndItsTurnNamesModelProviders) {
  // The errors are already escaped for pasting into a JSON string. They cover a message at the top
  // of a JSON body, one nested under "error", and plain text after the status; each comes out as
  // status, colon, message, without the leading "Error:".
  const struct {
    std::string error;
    std::string said;
  } cases[] = {
      {R"(401: {\"message\":\"Invalid API key\",\"type\":\"server_error\",\"code\":null})",
       "The model provider refused the request (401: Invalid API key). Check its API key or "
       "sign-in in Settings → Model providers, then send your message again."},
      {R"(403 {\"type\":\"error\",\"error\":{\"type\":\"permission_error\",\"message\":\"Not allowed\"}})",
       "The model provider refused the request (403: Not allowed). Check its API key or sign-in "
       "in Settings → Model providers, then send your message again."},
      {"Error: 403 Forbidden",
       "The model provider refused the request (403: Forbidden). Check its API key or sign-in in "
       "Settings → Model providers, then send your message again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Fixture f;
    // The settling line is held back, so that the refusal can be checked on the mapper before the
    // turn ends. The retry notice arrives between agent_end and that line.
    auto events =
        f.map({R"({"type":"agent_start"})",
               assistant_end(R"(,"stopReason":"error","errorMessage":")" + c.error + R"(")"),
               R"({"type":"agent_end"})",
               R"({"type":"auto_retry_start","attempt":1,"maxAttempts":3,"errorMessage":")" +
                   c.error + R"("})"});
    EXPECT_TRUE(f.payloads<payload::ApiRetry>(events).empty());
    // The mapper just records the refusal here; the flag is what tells its owner to cancel the
    // retry.
    EXPECT_TRUE(f.mapper->retry_refused);
    events = f.map({R"({"type":"agent_settled"})"});
    EXPECT_EQ(f.payloads<payload::TurnCompleted>(events).at(0).final_text, c.said);
  }
  // Other failures, and statuses that only begin with 401, are retried.
  for (std::string_view error : {"429 Too many requests", "4013 odd", "500: {}"}) {
    Fixture f;
    // No answer came first, so the decision rests on the retry's own message. The braces in "500:
    // {}" are in an argument and not in the format string, so fmt leaves them alone.
    const auto events = f.map({fmt::format(
        R"({{"type":"auto_retry_start","attempt":1,"maxAttempts":3,"errorMessage":"{}"}})",
        error)});
    EXPECT_EQ(f.payloads<payload::ApiRetry>(events).size(), 1u) << error;
    EXPECT_FALSE(f.mapper->retry_refused);
  }
}

TEST(PiEventMapper, UserMessagesAreStoredOnlyWhenSomeoneSentThem) {
  Fixture f;
  // A user message without "sentBy" gives no event, whatever its text.
  EXPECT_TRUE(
      f.map({R"({"type":"message_end","message":{"role":"user","content":"hi"}})"}).empty());
  auto events = f.map(
      {R"({"type":"message_end","message":{"role":"user","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]},"sentBy":{"via":"web","member":"ana","clientMessageId":"m1"}})"});
  ASSERT_EQ(events.size(), 1u);
  const auto& message = std::get<payload::UserMessage>(events[0].payload);
  // Text parts are joined with nothing between them and the image is skipped, so "a" and "b"
  // become "ab". Tool results differ: there the parts get a line break.
  EXPECT_EQ(message.text, "ab");
  EXPECT_EQ(message.client_message_id, "m1");
  EXPECT_EQ(message.web, (events::WebSender{"ana"}));
  EXPECT_FALSE(message.queued);
}

TEST(PiEventMapper, ToolCallsPairTheirStartAndEnd) {
  Fixture f;
  // Four ends follow a single start. The ends of c2, c3 and c4 still give completions, so a lost
  // start does not hide a result.
  auto events = f.map(
      {R"({"type":"tool_execution_start","toolCallId":"c1","toolName":"grep","args":"not an object"})",
       R"({"type":"tool_execution_end","toolCallId":"c1","toolName":"grep","result":{"content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}],"details":{}}})",
       R"({"type":"tool_execution_end","toolCallId":"c2","toolName":"x","result":7,"isError":true})",
       R"({"type":"tool_execution_end","toolCallId":"c3","toolName":"x","result":"plain"})",
       R"({"type":"tool_execution_end","toolCallId":"c4","toolName":"x"})"});
  ASSERT_EQ(events.size(), 5u);
  const auto& started = std::get<payload::ToolCallStarted>(events[0].payload);
  EXPECT_EQ(started.tool_type, events::ToolKind::Search);
  // Arguments that are not an object are replaced by an empty one, so readers of the input can
  // count on an object.
  EXPECT_EQ(started.input, JsonValue::object());
  const auto completed = f.payloads<payload::ToolCallCompleted>(events);
  // A part counts by having text, even without a "type", so "b" is included and the image is not.
  // The structured result keeps the other members, here the details, and leaves out the content
  // already given as text.
  EXPECT_EQ(completed[0].result.text, "a\nb");
  EXPECT_EQ(completed[0].result.structured->dump(), "{\"details\":{}}");
  // A result that is neither object nor string is shown as its JSON text, which is also why a
  // missing result reads "null". A string result comes without its quotes.
  EXPECT_EQ(completed[1].result.text, "7");
  EXPECT_EQ(completed[1].result.structured->dump(), "7");
  EXPECT_TRUE(completed[1].result.is_error);
  EXPECT_EQ(completed[2].result.text, "plain");
  EXPECT_EQ(completed[3].result.text, "null");
}

TEST(PiEventMapper, ToolKindsByExactName) {
  using events::ToolKind;
  // Names match whole and with their case: "bash" is a shell, while "Bash" falls to Other, as does
  // a tool name with the mcp__ prefix.
  const std::pair<std::string, ToolKind> cases[] = {
      {"bash", ToolKind::Shell},          {"powershell", ToolKind::Shell},
      {"cat", ToolKind::FileRead},        {"apply_patch", ToolKind::FileEdit},
      {"ls", ToolKind::Search},           {"web_search", ToolKind::Web},
      {"agent", ToolKind::SubagentSpawn}, {"Bash", ToolKind::Other},
      {"mcp__x__y", ToolKind::Other},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(tool_kind_of(name), kind) << name;
}

TEST(PiEventMapper, AgentToolCallsRunSubagents) {
  Fixture f;
  // The status and usage come from the result's details; the extension's
  // "terminal" relay is only a trace.
  const std::string terminal =
      R"({"type":"tool_execution_update","toolCallId":"{}","toolName":"agent","partialResult":{"content":[{"type":"text","text":"{\"quorvel\":\"subagent\",\"kind\":\"terminal\",\"status\":\"stopped\",\"usage\":{\"input\":4}}"}]}})";
  // Fills in the call id by replacing the first "{}". Formatting is no option here, since the
  // other braces in the line belong to the JSON.
  const auto relay_of = [&](std::string_view call) {
    std::string line = terminal;
    line.replace(line.find("{}"), 2, call);
    return line;
  };
  // Each call ends another way. a1 has its own status and usage, which win over the relay's
  // "stopped" and 4. a2 has no status but an error flag, so it failed. a3 was not started as a
  // subagent, so it completes as a tool call and nothing more. a4 has neither status nor error and
  // counts as completed, and its usage of 7 is ignored because it is not an object.
  auto events = f.map(
      {R"({"type":"tool_execution_start","toolCallId":"a1","toolName":"agent","args":{"description":"Look around","prompt":"find it"}})",
       R"({"type":"tool_execution_start","toolCallId":"a2","toolName":"agent","args":{}})",
       R"({"type":"tool_execution_start","toolCallId":"a4","toolName":"agent","args":{"agent":"reviewer","description":"d"}})",
       relay_of("a1"), relay_of("a2"),
       R"({"type":"tool_execution_end","toolCallId":"a1","toolName":"agent","result":{"content":[{"type":"text","text":"done"}],"details":{"status":"cancelled","usage":{"input":9}}}})",
       R"({"type":"tool_execution_end","toolCallId":"a2","toolName":"agent","result":{"content":[{"type":"text","text":"x"}],"details":{}},"isError":true})",
       R"({"type":"tool_execution_end","toolCallId":"a3","toolName":"agent","result":"never started"})",
       R"({"type":"tool_execution_end","toolCallId":"a4","toolName":"agent","result":{"content":[],"details":{"usage":7}}})"});
  // An agent's name comes before the description, so a4 is "reviewer" and not "d"; a1 falls back
  // to its description and a2 to the word "subagent".
  const auto started = f.payloads<payload::SubagentStarted>(events);
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].label, "Look around");
  EXPECT_EQ(started[0].prompt, "find it");
  EXPECT_EQ(started[1].label, "subagent");
  EXPECT_FALSE(started[1].description);
  EXPECT_EQ(started[2].label, "reviewer");
  const auto completed = f.payloads<payload::SubagentCompleted>(events);
  ASSERT_EQ(completed.size(), 3u);
  EXPECT_EQ(completed[0].status, "cancelled");
  EXPECT_EQ(completed[0].summary, "done");
  EXPECT_EQ(completed[0].usage->input_tokens, 9u);
  EXPECT_EQ(completed[1].status, "failed");
  EXPECT_FALSE(completed[1].usage);
  EXPECT_EQ(completed[2].status, "completed");
  EXPECT_FALSE(completed[2].usage);
  EXPECT_EQ(f.payloads<payload::ExecutionTrace>(events).size(), 2u);
  // Four and not three: a3 is included, although it has no SubagentCompleted.
  EXPECT_EQ(f.payloads<payload::ToolCallCompleted>(events).size(), 4u);
  // A call that names neither an agent nor a description has no label of
  // its own: its card says "subagent", its events carry none.
  const std::map<std::string, std::optional<std::string>> labels = {
      {"a1", "Look around"}, {"a2", std::nullopt}, {"a4", "reviewer"}};
  for (const auto& event : events) {
    if (std::holds_alternative<payload::SubagentStarted>(event.payload) ||
        std::holds_alternative<payload::SubagentCompleted>(event.payload) ||
        std::holds_alternative<payload::ExecutionTrace>(event.payload)) {
      ASSERT_TRUE(event.subagent);
      EXPECT_EQ(event.subagent->label, labels.at(event.subagent->id));
    } else {
      // The tool call events of the same calls carry no subagent; just the start, trace and
      // completion events do.
      EXPECT_FALSE(event.subagent);
    }
  }
  // Each label is dropped when its call ends; one left behind would stay for the session and could
  // attach itself to a reused id.
  EXPECT_TRUE(f.mapper->subagent_labels.empty());
}

TEST(PiEventMapper, ReadingAWorkflowSkillArmsItsWorkflow) {
  const auto read_of = [](const std::string& call, const std::string& path) {
    return fmt::format(
        R"({{"type":"tool_execution_start","toolCallId":"{}","toolName":"read","args":{{"path":"{}"}}}})",
        call, path);
  };
  const auto end_of = [](const std::string& call, bool error) {
    return fmt::format(
        R"({{"type":"tool_execution_end","toolCallId":"{}","toolName":"read","isError":{}}})", call,
        error);
  };
  // The keys "quorvel-plan" and "plan" point to different models to show that one prefix alone is
  // removed from a skill's folder name: quorvel-quorvel-plan means "quorvel-plan", and "wrong/one"
  // must not appear.
  Fixture f(0, {{"ship", "mock/start"}, {"quorvel-plan", "other/model"}, {"plan", "wrong/one"}});
  // Arming waits for the read to succeed, so r2 with its error gives nothing. r3 has no .agents
  // folder, r8 has one that merely ends in that name, and r5 leaves an empty workflow name. r7 is
  // started again as a write under the same id, which has to discard the pending read; otherwise
  // the write's success would arm the workflow.
  auto events = f.map(
      {read_of("r1", "/home/u/.agents/skills/quorvel-ship/SKILL.md"), end_of("r1", false),
       read_of("r2", "/home/u/.agents/skills/quorvel-ship/SKILL.md"), end_of("r2", true),
       read_of("r3", "/home/u/skills/quorvel-ship/SKILL.md"), end_of("r3", false),
       read_of("r4", "/h/.agents/skills/quorvel-quorvel-plan/SKILL.md"), end_of("r4", false),
       read_of("r5", "/h/.agents/skills/quorvel-/SKILL.md"), end_of("r5", false),
       read_of("r8", "/h/my.agents/skills/quorvel-ship/SKILL.md"), end_of("r8", false),
       read_of("r6", "/h/.agents/skills/quorvel-none/SKILL.md"), end_of("r6", false),
       // An interrupted read, then a later turn's write under its id.
       read_of("r7", "/home/u/.agents/skills/quorvel-ship/SKILL.md"),
       R"({"type":"tool_execution_start","toolCallId":"r7","toolName":"write","args":{}})",
       R"({"type":"tool_execution_end","toolCallId":"r7","toolName":"write","isError":false})"});
  const auto armed = f.payloads<payload::WorkflowArmed>(events);
  ASSERT_EQ(armed.size(), 3u);
  // The last three fields are the workflow's root model, the session's current model and whether
  // the two are equal.
  EXPECT_EQ(armed[0], (payload::WorkflowArmed{"ship", "mock/start", "mock/start", true}));
  EXPECT_EQ(armed[1], (payload::WorkflowArmed{"quorvel-plan", "other/model", "mock/start", false}));
  // A workflow without a configured root model is armed all the same, with an empty model that
  // matches nothing.
  EXPECT_EQ(armed[2], (payload::WorkflowArmed{"none", "", "mock/start", false}));
  // Failed and replaced reads must clear their entries too, not just the reads that armed
  // something.
  EXPECT_TRUE(f.mapper->pending_workflow_arms.empty());
}

TEST(PiEventMapper, CompactionsWindowsRetriesAndExtensionErrors) {
  Fixture f;
  auto events = f.map(
      {R"({"type":"compaction_start"})",
       R"({"type":"compaction_end","contextWindowStarted":true,"result":{"tokensBefore":1}})",
       R"({"type":"compaction_end","aborted":true})", R"({"type":"compaction_end"})",
       R"({"type":"compaction_end","aborted":true,"errorMessage":"stopped by the user"})",
       R"({"type":"compaction_end","reason":"threshold","result":{"tokensBefore":900,"estimatedTokensAfter":100}})",
       R"({"type":"context_window_started","windowId":"w2","previousWindowId":"w1","trigger":"manual","maxTokens":5,"recoveryReferences":[]})",
       R"({"type":"auto_retry_start"})",
       R"({"type":"auto_retry_start","attempt":2,"maxAttempts":3,"errorMessage":"oauth refresh failed for anthropic: timeout"})",
       R"({"type":"auto_retry_start","attempt":2,"maxAttempts":3,"errorMessage":"No API key for openai/gpt"})",
       R"({"type":"auto_retry_start","errorMessage":"   "})",
       R"({"type":"auto_retry_start","attempt":1,"maxAttempts":3,"errorMessage":"Connection error.: bad port"})",
       R"({"type":"extension_error","extensionPath":"/x/ext.js"})",
       R"({"type":"extension_error","error":"bad"})", R"({"type":"queue_update","steering":["a"]})",
       R"({"type":"turn_end","message":{}})"});
  EXPECT_EQ(f.payloads<payload::ContextCompactionStarted>(events).size(), 1u);
  const auto failed = f.payloads<payload::ContextCompactionFailed>(events);
  // Four compaction ends bring no result to report, but the one that says a window was started is
  // silent, since the window has an event of its own. The rest use the given message when there is
  // one, and otherwise a text that depends on the aborted flag.
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0], (payload::ContextCompactionFailed{"Context compaction cancelled", true}));
  EXPECT_EQ(failed[1], (payload::ContextCompactionFailed{
                           "Context compaction did not produce a checkpoint", false}));
  EXPECT_EQ(failed[2].message, "stopped by the user");
  EXPECT_EQ(f.payloads<payload::ContextCompacted>(events).at(0),
            (payload::ContextCompacted{"threshold", 900, 100, {}}));
  const auto window = f.payloads<payload::ContextWindowStarted>(events).at(0);
  EXPECT_EQ(window.previous_window_id, "w1");
  EXPECT_EQ(window.max_tokens, 5u);
  // An empty list of references is treated as none at all.
  EXPECT_FALSE(window.recovery_references);
  EXPECT_EQ(window.model, "mock/start");
  const auto retries = f.payloads<payload::ApiRetry>(events);
  ASSERT_EQ(retries.size(), 5u);
  // Without counts in the line, a retry is reported as attempt 1 of 1 and gives no reason.
  EXPECT_EQ(retries[0], (payload::ApiRetry{1, 1, {}, {}}));
  // The message is recognised although it begins in lower case. A renewal in progress is worded as
  // an activity, unlike the failure text at a turn's end.
  EXPECT_EQ(retries[1].reason, "renewing your Anthropic sign-in");
  EXPECT_EQ(retries[2].reason,
            "You're not signed in to OpenAI. Sign in or add an API key in Settings → Model "
            "providers, then try again.");
  // A message of nothing but spaces gives no reason, so no blank one is shown.
  EXPECT_FALSE(retries[3].reason);
  EXPECT_EQ(retries[4].reason, std::string(kProviderUnreachableReason));
  const auto errors = f.payloads<payload::Error>(events);
  ASSERT_EQ(errors.size(), 2u);
  // The extension's path stands in front of the message, and a fixed text replaces a missing
  // error. Without a path, as in the second case, the error stands alone.
  EXPECT_EQ(errors[0].message, "/x/ext.js: the extension failed");
  EXPECT_EQ(errors[1].message, "bad");
  EXPECT_EQ(errors[1].source, events::ErrorSource::Harness);
  EXPECT_FALSE(errors[1].fatal);
  // Sixteen lines make thirteen events. The silent ones are the compaction end that started a
  // window, the queue update and the turn_end.
  EXPECT_EQ(events.size(), 1u + 3u + 1u + 1u + 5u + 2u);
}

// A runtime without windows of its own: the extension starts one as a
// compaction that keeps nothing, its record in the compaction's details.
TEST(PiEventMapper, AFreshWindowTheExtensionStartedIsAWindowNotACompaction) {
  Fixture f;
  const std::string record =
      R"({"windowId":"w2","previousWindowId":"initial","trigger":"threshold","contextVersion":2,)"
      R"("preTokens":120005,"postTokens":900,"maxTokens":128000,"handoff":"Go on.",)"
      R"("recoveryReferences":[{"kind":"note","scope":"task","path":"state.md","revision":"r1"}]})";
  // The record is accepted from two places: the details of a compaction's result, and the details
  // of an appended entry of type "compaction". The "custom" entry holds a readable record and is
  // still ignored, and the compaction entry whose record lacks a trigger gives nothing. Ends
  // without a record stay compactions, even when their details are plain text.
  auto events = f.map({
      R"({"type":"compaction_start","reason":"threshold"})",
      R"({"type":"compaction_end","reason":"threshold","result":{"tokensBefore":120005,"details":{"quorvelWindow":)" +
          record + "}}}",
      R"({"type":"entry_appended","entry":{"type":"compaction","id":"e1","details":{"quorvelWindow":)" +
          std::string(R"({"windowId":"w3","previousWindowId":"w2","trigger":"explicit"})") + "}}}",
      // Anything else stays what it was: pi's own summary, other entries, a record that does not
      // read.
      R"({"type":"compaction_end","reason":"threshold","result":{"tokensBefore":9,"details":{"readFiles":[]}}})",
      R"({"type":"compaction_end","reason":"overflow","result":{"tokensBefore":8,"details":"text"}})",
      R"({"type":"entry_appended","entry":{"type":"custom","details":{"quorvelWindow":{"windowId":"x","trigger":"t"}}}})",
      R"({"type":"entry_appended","entry":{"type":"compaction","details":{"quorvelWindow":{"windowId":"x"}}}})",
      R"({"type":"entry_appended"})",
  });
  const auto windows = f.payloads<payload::ContextWindowStarted>(events);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].window_id, "w2");
  EXPECT_EQ(windows[0].trigger, "threshold");
  EXPECT_EQ(windows[0].pre_tokens, 120005u);
  EXPECT_EQ(windows[0].handoff, "Go on.");
  ASSERT_TRUE(windows[0].recovery_references);
  EXPECT_EQ(windows[0].recovery_references->size(), 1u);
  EXPECT_FALSE(windows[0].restored);
  // The record names no model, so the event takes the mapper's current one.
  EXPECT_EQ(windows[0].model, "mock/start");
  EXPECT_EQ(windows[1].window_id, "w3");
  EXPECT_EQ(windows[1].previous_window_id, "w2");
  EXPECT_EQ(f.payloads<payload::ContextCompacted>(events).size(), 2u);
  EXPECT_EQ(f.payloads<payload::ContextCompactionStarted>(events).size(), 1u);
  // Eight lines make five events: one compaction start, two windows and two compactions. The total
  // shows that the window's compaction end is not reported a second time as a compaction, and that
  // the last three entries are silent.
  EXPECT_EQ(events.size(), 1u + 2u + 2u);
}

}  // namespace
}  // namespace quorvel::pi
