// The extension-request router plugged into a real child: the scripted fake
// pi sends signed and unsigned requests, the host's answers reach its
// standard input in order, and the end of the child closes the desk.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "fake_pi_router.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::harness {
namespace {

using json = pi::JsonValue;
using testing::TempDir;

const auto emit_request = testing_support::emit_line;

// A select carries its signed envelope in the title, while a notify carries it in the message. The
// options matter when the request is shown to the user as a question.
json select_request(std::string id, std::string title) {
  return {{"type", "extension_ui_request"},
          {"id", id},
          {"method", "select"},
          {"title", title},
          {"options", json::array({"Allow", "Deny"})}};
}
json notify_request(std::string id, std::string message) {
  return {{"type", "extension_ui_request"}, {"id", id}, {"method", "notify"}, {"message", message}};
}

using RouterThroughFakePi = testing_support::FakePiRouter;

// Five requests are followed by an expect line: w1, n3, p1, q1 and u1. These are the five answers
// counted below. The notices n1, n2 and n4 get no answer, and q2 is left open on purpose.
TEST_F(RouterThroughFakePi, SignedAndUnsignedRequestsAreAnsweredInTheChildsOwnWords) {
  const json breakdown = {{"quorvel", "context_breakdown"},
                          {"v", 1},
                          {"contextWindow", 100},
                          {"windowId", "w"},
                          {"windowNumber", 1},
                          {"reserve", "none"},
                          {"categories", json::array()}};
  const json permission = {{"quorvel", "permission"},
                           {"v", 1},
                           {"tool", "bash"},
                           {"cwd", "/tmp"},
                           {"input", {{"command", "make"}}},
                           {"callId", "call-1"}};
  // Both envelopes are signed before the scenario is built so that the same bytes can be sent
  // twice. The first goes out as n1 and again as n2, the second as n3 and again as n4.
  const std::string breakdown_1 = sign_control_envelope(key_, 1, breakdown);
  const std::string breakdown_2 = sign_control_envelope(key_, 2, breakdown);
  std::string scenario;
  // Wrong key: the workflow driver reads an error.
  scenario += emit_request(select_request(
      "w1",
      sign_control_envelope("not the key", 1, json{{"quorvel", "workflow"}, {"op", "start"}})));
  scenario += "expect extension_ui_response\n";
  scenario += emit_request(notify_request("n1", breakdown_1));
  scenario += emit_request(notify_request("n2", breakdown_1));  // replayed
  // The refusal of n3 must not use up sequence 2. If it did, n4 would count as a replay and one
  // breakdown would be missing at the end.
  scenario += emit_request(select_request("n3", breakdown_2));  // wrong method
  scenario += "expect extension_ui_response\n";
  scenario += emit_request(notify_request("n4", breakdown_2));  // same sequence, right method
  scenario += emit_request(select_request("p1", sign_control_envelope(key_, 3, permission)));
  scenario += "expect extension_ui_response\n";
  scenario += emit_request(json{
      {"type", "extension_ui_request"}, {"id", "q1"}, {"method", "input"}, {"title", "Name?"}});
  scenario += "expect extension_ui_response\n";
  scenario +=
      emit_request(json{{"type", "extension_ui_request"}, {"id", "u1"}, {"method", "openBrowser"}});
  scenario += "expect extension_ui_response\n";
  scenario += emit_request(json{{"type", "extension_ui_request"},
                                {"id", "q2"},
                                {"method", "confirm"},
                                {"title", "Left open?"}});
  // The pause gives the host time to read q2 before the child exits. The exit then has an open
  // question to retire.
  scenario += "sleep 200\nexit 0\n";
  auto agent = start(scenario);
  ASSERT_TRUE(agent);

  // An answer to a request that is not yet pending is refused, so the test waits for the card's
  // event before it responds. The same holds for the question below.
  ASSERT_TRUE(testing::wait_until(
      [&] { return !payloads<events::payload::PermissionRequested>().empty(); }));
  ASSERT_TRUE(respond_permission_card(session_id_, "p1", "once"));
  ASSERT_TRUE(
      testing::wait_until([&] { return !payloads<events::payload::QuestionsAsked>().empty(); }));
  // The first question recorded must be q1, because the scenario sends q2 after the answers to q1
  // and u1 have been expected.
  ASSERT_TRUE(answer_question_dialog(session_id_, "q1", "Ada"));
  ASSERT_TRUE(agent->wait_ended(std::chrono::seconds(10)));

  auto written = answers();
  ASSERT_EQ(written.size(), 5u);
  EXPECT_EQ(written[0]["id"], "w1");
  // A workflow answer is JSON text inside the value string, so it is parsed once more before the
  // comparison. The refusal of n3 below is a plain sentence that starts with "Blocked: ".
  EXPECT_EQ(json::parse(written[0]["value"].get<std::string>()),
            (json{{"error", kUnverifiableRequestMessage}}));
  EXPECT_EQ(written[1]["id"], "n3");
  EXPECT_EQ(written[1]["value"], "Blocked: " + std::string(kUnverifiableRequestMessage));
  EXPECT_EQ(written[2]["id"], "p1");
  // Just the prefix is compared, because the words after it are the reason given by the permission
  // decision.
  EXPECT_TRUE(written[2]["value"].get<std::string>().starts_with("Allow: "));
  EXPECT_EQ(written[3]["id"], "q1");
  EXPECT_EQ(written[3]["value"], "Ada");
  EXPECT_EQ(written[4]["id"], "u1");
  // A method the router does not know is answered as cancelled, so the child is not left waiting,
  // and the failure list further down names the method.
  EXPECT_EQ(written[4]["cancelled"], true);

  // The two are n1 and n4. The replay n2 and the select n3 left no event.
  EXPECT_EQ(payloads<events::ContextBreakdown>().size(), 2u);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(failures_, std::vector<std::string>{"unsupported_request: openBrowser"});
  }
  // The question left open is retired when the child ends, and the desk goes.
  auto decided = payloads<events::payload::PermissionDecided>();
  ASSERT_FALSE(decided.empty());
  // The decision on p1 is in this list as well, so the retired question is looked for at the end.
  EXPECT_EQ(decided.back().request_id, "q2");
  EXPECT_EQ(decided.back().label, "Ended");
  EXPECT_EQ(lookup_desk(session_id_), nullptr);
  EXPECT_FALSE(answer_question_dialog(session_id_, "q2", "Yes"));
  // Events share one sequence.
  std::lock_guard lock(mutex_);
  // A step of exactly one between neighbours rules out gaps, duplicates and events recorded out of
  // order. The loop starts at 1 because it looks back by one.
  for (std::size_t i = 1; i < events_.size(); ++i)
    EXPECT_EQ(events_[i].seq, events_[i - 1].seq + 1);
}

TEST_F(RouterThroughFakePi, AModelChangeRereadsTheWindowAndKeepsItWhenTheAnswerIsNoSize) {
  std::string scenario;
  scenario += R"(emit {"type":"model_changed","model":"mock/big"})"
              "\n";
  scenario += "expect get_state\n";
  scenario += R"(respond {"success":true,"data":{"model":{"contextWindow":64000}}})"
              "\n";
  // The pause keeps 64000 in the cell long enough for the polling loop below to see it, before the
  // second change sets it back to zero.
  scenario += "sleep 300\n";
  scenario += R"(emit {"type":"model_changed","model":"mock/odd"})"
              "\n";
  scenario += "expect get_state\n";
  scenario += R"(respond {"success":true,"data":{"model":{"contextWindow":2.5}}})"
              "\n";
  scenario += "sleep 300\nexit 0\n";
  auto agent = start(scenario);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(testing::wait_until([&] { return agent->context_window()->load() == 64000; }));
  ASSERT_TRUE(agent->wait_ended(std::chrono::seconds(10)));
  // The second change zeroed the cell, and a fractional size left it there.
  EXPECT_EQ(agent->context_window()->load(), 0u);
  // One state request per model change, with no retry after the unusable size.
  EXPECT_EQ(transcript_count("get_state"), 2);
}

// Every start makes its own key: the child's launch file holds it, notices
// signed with it are taken, and the next start's router refuses them.
TEST(RoutedLocalStart, EachStartHandsItsOwnKeyToTheChildAndToItsRouter) {
  runtime::Runtime runtime;
  ExecutorRegistry registry;
  TempDir dir;
  auto app = dir / "app";
  std::filesystem::create_directories(app / "pi_sessions");
  // The child answers the one state request that the start sends. Without this answer the start
  // would run into its command limit.
  testing::write_file(dir / "scenario",
                      "expect get_state\nrespond {\"success\":true,\"data\":{}}\n");
  LaunchSources sources;
  sources.app_dir = app;
  sources.workspaces = projects::workspace_env_in(app, []() -> Result<store::SharedSessionRows> {
    return std::make_shared<const store::SessionRows>();
  });
  events::SessionLogs logs(dir / "sessions");
  sources.logs = &logs;
  ExecutableLocations found;
  found.pi = FAKE_PI_PATH;
  sources.found = found;
  sources.base_environment = process::Environment::empty()
                                 .set("PATH", "/usr/bin:/bin")
                                 .set("FAKE_PI_SCENARIO", (dir / "scenario").string())
                                 .set("FAKE_PI_TRANSCRIPT", (dir / "transcript").string());
  sources.skills_dir = dir / "skills";

  std::mutex mutex;
  std::vector<events::AgentEvent> recorded;
  // Both starts use the same session id, so the key is what tells them apart. The router is
  // returned with the key so that it outlives its child and can still be called after the lambda
  // ends.
  auto start_once = [&]() -> std::pair<std::shared_ptr<ExtensionRouter>, std::string> {
    LocalLaunchRequest request;
    request.session_id = "task-keyed";
    request.working_dir = dir.path();
    request.session_file = app / "pi_sessions" / "task-keyed.jsonl";
    request.inputs.fresh_windows = false;
    LocalAgentOptions options;
    options.registry = &registry;
    options.trace = false;
    options.on_agent_event = [&](events::AgentEvent event) {
      std::lock_guard lock(mutex);
      recorded.push_back(std::move(event));
    };
    SessionStart start;
    start.command_limit = std::chrono::milliseconds(5'000);
    start.record_event = [](events::AgentEventPayload) -> Result<void> { return ok(); };
    // No control key is set here, since the start makes one itself. The test learns it from the
    // file written for the child.
    ExtensionRouterOptions router_options;
    router_options.decision_services = {};
    auto routed =
        start_routed_local_agent(runtime, request, options, start, router_options, sources);
    EXPECT_TRUE(routed) << routed.error().chain();
    // An ASSERT cannot be used in a lambda that returns a value, so a failed start returns an
    // empty pair and the assertion after both calls stops the test.
    if (!routed) return {};
    EXPECT_EQ(routed->router->desk()->session_id(), "task-keyed");
    EXPECT_EQ(lookup_desk("task-keyed"), routed->router->desk());
    // The key file the extension would read, while the child runs.
    std::string key;
    // The search has to run before the child is stopped. If no file name matches, the key stays
    // empty and the size check below reports it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(app / kLaunchFolder)) {
      if (entry.path().filename().string().find("workflow-bridge") != std::string::npos) {
        key = testing::read_file(entry.path());
      }
    }
    EXPECT_TRUE(routed->started.agent->stop());
    EXPECT_TRUE(routed->started.agent->wait_ended(std::chrono::seconds(10)));
    return {routed->router, key};
  };
  auto [first, first_key] = start_once();
  auto [second, second_key] = start_once();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first_key.size(), 72u);
  // Equal keys would let the second router accept a notice signed for the first, which is the case
  // tried next.
  EXPECT_NE(first_key, second_key);

  const json notice = {{"quorvel", "background_job"}, {"kind", "reset"}};
  std::optional<std::string> model;
  // The loops have ended, so the routers can be called from here.
  const pi::event::ExtensionUiRequest signed_first{
      "n1", "notify", std::nullopt, sign_control_envelope(first_key, 1, notice), std::nullopt};
  // handle() returns true here although the key is wrong, because the result says that the request
  // was taken and not that it was verified. The difference shows in the recorded events.
  EXPECT_TRUE(second->handle(signed_first, ExtensionRequestContext{model}));
  // Sequence 1 is new to both routers, so the key is the one thing that decides between them.
  EXPECT_TRUE(first->handle(signed_first, ExtensionRequestContext{model}));
  std::lock_guard lock(mutex);
  int jobs = 0;
  // The lock is taken after the two handle() calls because the event callback locks the same
  // mutex. Held earlier, it would block the callback on this very thread.
  for (const auto& event : recorded)
    jobs += std::holds_alternative<events::BackgroundJobEntry>(event.payload);
  EXPECT_EQ(jobs, 1);
}

}  // namespace
}  // namespace quorvel::harness
