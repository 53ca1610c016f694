// One session through the application's own dispatch and production agent
// start: "send_msg" opens the session and starts the real pinned pi in the
// repository (against the mock model server on loopback), the answer streams
// to the page as "agent_event" and the session goes "in_progress", then
// "completed"; git sees the live session while its agent runs; the shutdown
// step stops the agent and its shell group. A window that fills starts a
// fresh one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/dispatch.h"
#include "app/launch_tasks.h"
#include "app/session_agents.h"
#include "harness/executor_registry.h"
#include "testing/dispatched_app.h"

namespace quorvel::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using testing::DispatchedApp;
using testing::new_session_args;
using testing::wait_for_event;

TEST(SessionThroughDispatch, SendMsgStreamsTheAnswerAndTheShutdownStopsTheAgent) {
  DispatchedApp f(json::array({{{"text", "Hello through the dispatch."}, {"chunks", 3}}}));
  auto& app = *f.app;
  auto& home = f.home;
  auto& manager = f.manager;

  auto reply =
      app.invoke_sync("send_msg", new_session_args(f, "task-dispatch", "Say hello."), 120s);
  ASSERT_TRUE(reply.ok) << reply.text;
  auto answer = json::parse(reply.text);
  EXPECT_EQ(answer["snapshot"]["sessionId"], "task-dispatch");
  EXPECT_EQ(answer["snapshot"]["model"], "mock/mock-model");
  EXPECT_TRUE(answer["queued"].is_null());
  // Read after the prompt was accepted: the turn is running or, for this
  // short answer, may have ended already.
  EXPECT_TRUE(answer["snapshot"]["status"] == "in_progress" ||
              answer["snapshot"]["status"] == "completed")
      << answer["snapshot"]["status"];
  EXPECT_TRUE(reply.text.starts_with(R"({"snapshot":{"sessionId":"task-dispatch")"))
      << reply.text.substr(0, 80);

  // While the agent runs git counts the session as live.
  auto live = session_hooks().live_session_ids();
  EXPECT_EQ(live, std::vector<std::string>{"task-dispatch"});
  ASSERT_TRUE(wait_for_event(app, "session_status", "status", "in_progress"));
  ASSERT_TRUE(wait_for_event(app, "session_status", "status", "completed"));
  std::string streamed;
  for (auto& [event, payload] : app.events()) {
    if (event == "agent_event" && payload["payload"]["type"] == "assistant_text")
      streamed += payload["payload"].value("text", "");
  }
  EXPECT_NE(streamed.find("Hello through the dispatch."), std::string::npos) << streamed;
  // A reply that finished normally ends its turn as a success, and says so.
  std::vector<json> ends;
  for (auto& [event, payload] : app.events()) {
    if (event == "agent_event" && payload["payload"]["type"] == "turn_completed")
      ends.push_back(payload["payload"]);
  }
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["status"], "success") << ends[0].dump();
  auto log = testing::read_file(home.app() / "sessions" / "task-dispatch.jsonl");
  EXPECT_NE(log.find("Hello through the dispatch."), std::string::npos);

  // The index commands read the same session back.
  auto listed = app.invoke_sync("list_session_index_items", shell::Json{{"archived", false}});
  ASSERT_TRUE(listed.ok) << listed.text;
  auto rows = json::parse(listed.text);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["sessionId"], "task-dispatch");
  EXPECT_EQ(rows[0]["status"], "completed");
  EXPECT_EQ(app.invoke_sync("list_session_index_items", shell::Json{{"archived", true}}).text,
            "[]");

  // Flags are written to the index file at once; an unknown session is null.
  auto pinned = app.invoke_sync("set_session_flags",
                                shell::Json{{"sessionId", "task-dispatch"}, {"pinned", true}});
  ASSERT_TRUE(pinned.ok) << pinned.text;
  EXPECT_TRUE(json::parse(pinned.text)["pinned"].get<bool>());
  EXPECT_FALSE(json::parse(pinned.text)["archived"].get<bool>());
  auto stored = json::parse(testing::read_file(home.app() / "sessions" / "index.json"));
  EXPECT_NE(stored.dump().find(R"("pinned":true)"), std::string::npos) << stored.dump();
  auto archived = app.invoke_sync(
      "set_session_flags",
      shell::Json{{"sessionId", "task-dispatch"}, {"archived", true}, {"pinned", nullptr}});
  ASSERT_TRUE(archived.ok) << archived.text;
  EXPECT_TRUE(json::parse(archived.text)["pinned"].get<bool>());
  auto hidden = json::parse(
      app.invoke_sync("list_session_index_items", shell::Json{{"archived", true}}).text);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0]["sessionId"], "task-dispatch");
  EXPECT_EQ(app.invoke_sync("set_session_flags", shell::Json{{"sessionId", "task-none"}}).text,
            "null");
  ASSERT_TRUE(app.invoke_sync("set_session_flags",
                              shell::Json{{"sessionId", "task-dispatch"}, {"archived", false}})
                  .ok);
  // The title run names the new session from its first prompt.
  ASSERT_TRUE(wait_for_event(app, "session_title", "title", "Titled Say hello"));
  auto whole = app.invoke_sync("get_session_by_id", shell::Json{{"sessionId", "task-dispatch"}});
  ASSERT_TRUE(whole.ok) << whole.text;
  auto session = json::parse(whole.text);
  EXPECT_EQ(session["title"], "Titled Say hello");
  bool prompt_stored = false;
  for (auto& event : session["events"])
    prompt_stored = prompt_stored || (event["payload"]["type"] == "user_message" &&
                                      event["payload"]["text"] == "Say hello.");
  EXPECT_TRUE(prompt_stored);
  EXPECT_EQ(app.invoke_sync("get_session_by_id", shell::Json{{"sessionId", "../none"}}).text,
            "null");

  // An unknown harness is refused before anything runs; an interrupt of an
  // idle session is answered null.
  auto codex = app.invoke_sync("send_msg", shell::Json{{"sessionId", "task-other"},
                                                       {"prompt", "Hi"},
                                                       {"attachmentPaths", json::array()},
                                                       {"harness", "codex"},
                                                       {"model", ""},
                                                       {"permissionMode", "auto"},
                                                       {"cwd", home.repo().string()},
                                                       {"useWorktree", false},
                                                       {"isNewSession", true}});
  EXPECT_FALSE(codex.ok);
  EXPECT_EQ(codex.text, "invalid harness");
  auto interrupted =
      app.invoke_sync("interrupt_session", shell::Json{{"sessionId", "task-dispatch"}});
  EXPECT_TRUE(interrupted.ok) << interrupted.text;
  EXPECT_EQ(interrupted.text, "null");

  // Answers reach the live session's desk; a session without an agent has none.
  auto no_card = app.invoke_sync(
      "respond_permission",
      shell::Json{{"sessionId", "task-dispatch"}, {"requestId", "c9"}, {"optionId", "once"}});
  EXPECT_FALSE(no_card.ok);
  EXPECT_EQ(no_card.text, "no pending permission request c9");
  auto no_question = app.invoke_sync("answer_questions", shell::Json{{"sessionId", "task-dispatch"},
                                                                     {"requestId", "q9"},
                                                                     {"answers", json::object()}});
  EXPECT_EQ(no_question.text, "no pending permission request q9");
  // Answers that are not an object are refused as any ill-typed argument is.
  const std::pair<json, std::string_view> ill_typed[] = {
      {json("Yes"), "string"}, {json::array({"Yes"}), "sequence"}, {json(nullptr), "null"}};
  for (const auto& [answers, kind] : ill_typed) {
    auto refused = app.invoke_sync(
        "answer_questions",
        shell::Json{{"sessionId", "task-dispatch"}, {"requestId", "q9"}, {"answers", answers}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text,
              fmt::format("invalid args `answers` for command `answer_questions`: invalid type: "
                          "{}, expected a map",
                          kind));
  }
  auto idle = app.invoke_sync(
      "answer_questions",
      shell::Json{{"sessionId", "task-other"}, {"requestId", "q1"}, {"answers", json::object()}});
  EXPECT_FALSE(idle.ok);
  EXPECT_EQ(idle.text, "This task is not running right now.");

  // The shutdown step stops the session's agent and its shell group.
  EXPECT_EQ(harness::executor_registry().size(), 1u);
  AreaServices().stop_agent_shells();
  EXPECT_FALSE(manager->has_agent("task-dispatch"));
  EXPECT_TRUE(session_hooks().live_session_ids().empty());
  EXPECT_EQ(harness::executor_registry().size(), 0u);
}

// A model the user added in the provider settings reaches pi through the
// extension's provider registration (not pi's own model file): its reply
// ends its turn as a success, and the prompt and the turn carry snapshots
// of the working tree.
// A workflow command's launch form is read as the workflow engine reads a
// launch input: its workflow defaults to "default" when absent, null or
// blank, and a wrongly typed field is refused. What reads goes on to the
// session, which this one does not have.
TEST(SessionThroughDispatch, AWorkflowCommandIsReadWithTheEnginesLaunchDecoder) {
  DispatchedApp f(json::array());
  constexpr std::string_view kAccepted = "session not found";
  constexpr std::string_view kNeither =
      "A workflow command needs a goal and optionally a workflow name, or a runId to resume";
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"goal":"go"})", kAccepted},
      {R"({"workflow":null,"goal":"go"})", kAccepted},
      {R"({"workflow":"  ","goal":"go"})", kAccepted},
      {R"({"workflow":"build","hard":true,"goal":"go"})", kAccepted},
      {"build ship it", kAccepted},
      {R"({"runId":"r-1"})", kAccepted},
      {R"({"workflow":"build","goal":" "})",
       "A workflow command needs a workflow name and a non-empty goal"},
      {R"({"goal":"go","hard":"yes"})", kNeither},
      {R"({"goal":"go","analysis":1})", kNeither},
      {R"({"goal":"go","issue":"acme/app#7"})", kNeither},
      {R"({"workflow":7,"goal":"go"})", kNeither},
  };
  for (const auto& [rest, answer] : cases) {
    auto args = new_session_args(f, "task-never-opened", "/quorvel-workflow " + rest);
    args["isNewSession"] = false;
    auto reply = f.app->invoke_sync("send_msg", args, 60s);
    EXPECT_FALSE(reply.ok) << rest;
    EXPECT_EQ(reply.text, answer) << rest;
  }
}

// A session opened by a workflow command is titled from its goal, as the
// command reads, never from the command's own text.
TEST(SessionThroughDispatch, AWorkflowCommandsSessionIsTitledFromItsGoal) {
  DispatchedApp f(json::array({{{"text", "Working on it."}}}));
  auto args =
      new_session_args(f, "task-titled-goal", R"(/quorvel-workflow {"goal":"Tidy the read me"})");
  (void)f.app->invoke_sync("send_msg", args, 120s);  // the title runs whatever the turn does
  std::string asked;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (asked.empty() && std::chrono::steady_clock::now() < deadline) {
    auto requests = f.server->received_requests();
    ASSERT_TRUE(requests) << requests.error().chain();
    for (const auto& request : *requests) {
      const auto body = request.value("body", json()).dump();
      if (body.find("Write a title for a coding-agent session") != std::string::npos) asked = body;
    }
    if (asked.empty()) f.app->pump(100ms);
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked.find("<prompt>\\nTidy the read me\\n</prompt>"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("quorvel-workflow"), std::string::npos) << asked;
  AreaServices().stop_agent_shells();
}

TEST(SessionThroughDispatch, AReplyOfAModelFromTheProviderSettingsEndsAsASuccess) {
  DispatchedApp f(json::array(
      {{{"text", "The answer is **forty-two**."}, {"chunks", 8}, {"chunkDelayMs", 5}}}));
  auto& app = *f.app;
  auto saved = app.invoke_sync("providers_save",
                               shell::Json{{"edit",
                                            {{"name", "mock"},
                                             {"api", "openai-completions"},
                                             {"baseUrl", f.server->base_url()},
                                             {"apiKey", "dummy"},
                                             {"models", json::array({{{"id", "mock-model"}}})},
                                             {"enabled", true}}}});
  ASSERT_TRUE(saved.ok) << saved.text;

  auto reply = app.invoke_sync(
      "send_msg",
      new_session_args(f, "task-catalogue", "What is six times seven?", "bypassPermissions"), 120s);
  ASSERT_TRUE(reply.ok) << reply.text;
  ASSERT_TRUE(wait_for_event(app, "session_status", "status", "completed"));
  std::optional<json> prompt;
  std::optional<json> end;
  for (auto& [event, payload] : app.events()) {
    if (event != "agent_event") continue;
    if (payload["payload"]["type"] == "user_message") prompt = payload["payload"];
    if (payload["payload"]["type"] == "turn_completed") end = payload["payload"];
  }
  ASSERT_TRUE(prompt && end);
  EXPECT_EQ((*end)["status"], "success") << end->dump();
  EXPECT_EQ((*end)["stopReason"], "stop") << end->dump();
  EXPECT_FALSE(end->contains("finalText") && (*end)["finalText"].is_string()) << end->dump();
  // Nothing changed in the tree during the turn: its head is the baseline.
  ASSERT_TRUE((*prompt)["baseline"].is_string()) << prompt->dump();
  EXPECT_EQ((*prompt)["baseline"].get<std::string>().size(), 40u);
  EXPECT_EQ((*end)["head"], (*prompt)["baseline"]);
  auto row = app.invoke_sync("get_session_by_id", shell::Json{{"sessionId", "task-catalogue"}});
  EXPECT_EQ(json::parse(row.text)["stop"]["status"], "success") << row.text;
  AreaServices().stop_agent_shells();
}

// Fresh context windows with the pinned pi and the bundled extension: a new
// session opens without a notice that they are off, and a window that fills
// starts a fresh one instead of a summary. The model's next request opens
// with the hand-off and the recovery record, the earlier conversation gone
// from it, and the session records the window.
json read_call(const std::string& id, const std::string& path) {
  return {{"id", id}, {"name", "read"}, {"arguments", {{"path", path}}}};
}

std::string lines_of(const std::string& line, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line + " " + std::to_string(i) + "\n";
  return text;
}

std::string text_of(const json& message) {
  const auto& content = message["content"];
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array()) {
    for (const auto& part : content) text += part.value("text", "");
  }
  return text;
}

TEST(FreshWindowsThroughDispatch, AWindowThatFillsStartsAFreshOneAndNothingSaysTheyAreOff) {
  // Two reads of some 45 KB each, and a reply that says the window is nearly
  // full (128,000 tokens, 16,384 in reserve): enough conversation to hand over.
  DispatchedApp f(json::array(
      {{{"toolCalls", json::array({read_call("read_a", "a.txt"), read_call("read_b", "b.txt")})},
        {"usage", {{"prompt_tokens", 120000}}}},
       {{"text", "Carried on in a fresh window."}}}));
  testing::write_file(f.home.repo() / "a.txt", lines_of("alpha line of the first file", 1500));
  testing::write_file(f.home.repo() / "b.txt", lines_of("beta line of the second file", 1500));
  auto& app = *f.app;

  const std::string goal = "Read a.txt and b.txt, then tell me what they hold.";
  auto reply = app.invoke_sync("send_msg", new_session_args(f, "task-fresh", goal), 120s);
  ASSERT_TRUE(reply.ok) << reply.text;
  ASSERT_TRUE(wait_for_event(app, "session_status", "status", "completed")) << [&] {
    std::string seen;
    for (auto& [event, payload] : app.events())
      seen += event + " " + payload.dump().substr(0, 400) + "\n";
    return seen;
  }();

  std::vector<std::string> notices;
  std::vector<json> windows;
  bool compacted = false;
  std::string answer;
  for (auto& [event, payload] : app.events()) {
    if (event != "agent_event") continue;
    const auto& body = payload["payload"];
    const std::string type = body.value("type", "");
    if (type == "host_notice") notices.push_back(body.value("text", ""));
    if (type == "context_window_started") windows.push_back(body);
    if (type == "context_compacted") compacted = true;
    if (type == "assistant_text") answer += body.value("text", "");
  }
  for (const auto& notice : notices) {
    EXPECT_FALSE(notice.starts_with("Fresh context windows are off")) << notice;
  }
  EXPECT_EQ(answer, "Carried on in a fresh window.");
  EXPECT_FALSE(compacted) << "pi summarised instead of starting a fresh window";
  ASSERT_EQ(windows.size(), 1u);
  const json& window = windows[0];
  EXPECT_EQ(window["trigger"], "threshold");
  EXPECT_EQ(window["previousWindowId"], "initial");
  EXPECT_EQ(window["maxTokens"], 128000);
  EXPECT_GT(window["preTokens"].get<std::uint64_t>(), 128000u - 16384u);
  EXPECT_LT(window["postTokens"].get<std::uint64_t>(), 20000u);
  EXPECT_FALSE(window["restored"].get<bool>());
  EXPECT_EQ(window["model"], "mock/mock-model");
  EXPECT_NE(window["handoff"].get<std::string>().find("task-fresh"), std::string::npos);

  // The answer's request saw the fresh window only: pi's prompt, then the
  // opening text with the user's goal and the trailing reads, cut short.
  auto received = f.server->received_requests();
  ASSERT_TRUE(received) << received.error().chain();
  std::vector<json> session_requests;
  for (const auto& record : *received) {
    if (!record.value("path", "").ends_with("/chat/completions")) continue;
    const auto& messages = record["body"]["messages"];
    if (!messages.empty() && text_of(messages.back()).starts_with("Write a title")) continue;
    session_requests.push_back(messages);
  }
  ASSERT_EQ(session_requests.size(), 2u);
  const json& fresh = session_requests[1];
  ASSERT_EQ(fresh.size(), 2u) << fresh.dump().substr(0, 2000);
  EXPECT_EQ(fresh[0]["role"], "system");
  const std::string opening = text_of(fresh[1]);
  EXPECT_NE(opening.find(window["handoff"].get<std::string>()), std::string::npos) << opening;
  EXPECT_NE(opening.find("Recovery record"), std::string::npos) << opening;
  EXPECT_NE(opening.find(goal), std::string::npos) << opening;
  EXPECT_NE(opening.find("alpha line of the first file 0"), std::string::npos) << opening;
  EXPECT_EQ(opening.find("alpha line of the first file 1499"), std::string::npos);
  EXPECT_LT(opening.size(), 20'000u);

  // The session's log keeps the window, for the meter and the next start.
  auto log = testing::read_file(f.home.app() / "sessions" / "task-fresh.jsonl");
  EXPECT_NE(log.find(R"("type":"context_window_started")"), std::string::npos);
  EXPECT_NE(log.find(window["windowId"].get<std::string>()), std::string::npos);
  AreaServices().stop_agent_shells();
}

}  // namespace
}  // namespace quorvel::app
