// A workflow run launched through the dispatch, with the real pinned pi.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/dispatch.h"
#include "app/launch_tasks.h"
#include "app/session_agents.h"
#include "app/workflow_wiring.h"
#include "harness/agent_files.h"
#include "harness/child_environment.h"
#include "harness/executor_registry.h"
#include "testing/dispatched_app.h"

namespace quorvel::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using testing::wait_for_event;

// The application with its workflow wiring.
struct DispatchedApp : testing::DispatchedApp {
  explicit DispatchedApp(const json& script)
      : testing::DispatchedApp(script, [](shell::NullApp& app) { install_workflow_wiring(app); }) {}
};

json reply_text(const json& value) { return {{"text", value.dump()}}; }

// What each seat of the run answers, in the order the driver asks: the
// session's first answer, then plan, critic (the plan seat), worker (a write
// tool call, then its report) and judge; verification runs no model.
json whole_run_script() {
  json contract = {{"goal", "Add greeting.txt with the line hello"},
                   {"route", "logic"},
                   {"allowed_paths", json::array({"greeting.txt"})},
                   {"frozen_paths", json::array()},
                   {"verification", json::array({"grep -qx hello greeting.txt"})},
                   {"context_gaps", json::array()},
                   {"implementation_notes", "README.md is the only file; greeting.txt is new."},
                   {"post_edit", json::array()}};
  json script = json::array();
  script.push_back({{"text", "Ready."}});
  script.push_back(reply_text({{"status", "ready"}, {"contracts", json::array({contract})}}));
  script.push_back(
      reply_text({{"verdict", "pass"}, {"risk", "low"}, {"reason", "Bounded and checked."}}));
  json write_call = json::object();
  write_call["id"] = "call-write-1";
  write_call["name"] = "write";
  write_call["arguments"] = json{{"path", "greeting.txt"}, {"content", "hello\n"}};
  json tool_reply = json::object();
  tool_reply["toolCalls"] = json::array({write_call});
  script.push_back(tool_reply);
  script.push_back(reply_text({{"status", "completed"}, {"summary", "Added greeting.txt."}}));
  script.push_back(reply_text(
      {{"verdict", "accept"},
       {"reason", "greeting.txt holds hello; the check passed."},
       {"plan_defect", false},
       {"checks",
        {{"contract", "pass"}, {"tests", "pass"}, {"scope", "pass"}, {"user_words", "pass"}}}}));
  return script;
}

// A definition whose seats all run on the mock server; the judge sits on a
// second mock model, as a judge must differ from the seats that write.
json mock_definition() {
  const json seat = {{"provider", "mock"}, {"model", "mock-model"}};
  const json judge = {{"provider", "mock"}, {"model", "mock-judge"}};
  return {
      {"name", "e2e"},       {"title", "End to end"},      {"root", seat},        {"plan", seat},
      {"critic", nullptr},   {"reviewers", json::array()}, {"escalate", nullptr}, {"worker", seat},
      {"workerUi", nullptr}, {"workerTerminal", nullptr},  {"retry", seat},       {"judge", judge}};
}

void dump_events(shell::NullApp& app) {
  for (auto& [event, payload] : app.events()) {
    if (event.starts_with("workflow") ||
        (event == "agent_event" && payload["payload"].value("type", "") != "delta"))
      std::cerr << event << " " << payload.dump().substr(0, 600) << "\n";
  }
}

// A second model on the mock server for the judge seat.
void add_judge_model(DispatchedApp& f) {
  auto agent_dir = *harness::pi_agent_dir(f.home.app()) / "models.json";
  auto models = json::parse(testing::read_file(agent_dir));
  models["providers"]["mock"]["models"].push_back(
      {{"id", "mock-judge"}, {"name", "Mock judge"}, {"reasoning", false}});
  testing::write_file(agent_dir, models.dump());
}

// The mock definition made through "workflow_create", in force from then on.
void create_mock_workflow(DispatchedApp& f) {
  add_judge_model(f);
  auto created =
      f.app->invoke_sync("workflow_create", shell::Json{{"spec", mock_definition()}}, 30s);
  ASSERT_TRUE(created.ok) << created.text;
}

shell::Json send_args(DispatchedApp& f, const std::string& prompt) {
  return testing::new_session_args(f, "task-wf", prompt);
}

// The session's runs once the first is no longer running, or as they stand after `limit`.
json wait_for_settled_runs(shell::NullApp& app, std::chrono::seconds limit) {
  json runs;
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline;) {
    app.pump(200ms);
    auto listed = app.invoke_sync("workflow_runs", shell::Json{{"sessionId", "task-wf"}}, 30s);
    if (listed.ok) runs = json::parse(listed.text);
    if (runs.contains("runs") && !runs["runs"].empty() && runs["runs"][0]["status"] != "running")
      break;
  }
  return runs;
}

// A whole workflow run through the application's dispatch: a session of the
// real pinned pi, a definition made with "workflow_create", then
// "workflow_launch"; the driver inside pi runs each seat on the mock model
// and the host takes the run through plan, critic, worker, verify and judge
// to its end.
TEST(WorkflowLaunchThroughDispatch, ALaunchedRunGoesThroughItsStagesToItsEnd) {
  DispatchedApp f(whole_run_script());
  auto& app = *f.app;
  add_judge_model(f);
  auto reply = app.invoke_sync("send_msg", send_args(f, "Say hello."), 120s);
  ASSERT_TRUE(reply.ok) << reply.text;
  ASSERT_TRUE(wait_for_event(app, "session_status", "status", "completed"));

  auto created = app.invoke_sync("workflow_create", shell::Json{{"spec", mock_definition()}}, 30s);
  ASSERT_TRUE(created.ok) << created.text;
  EXPECT_EQ(json::parse(created.text)["armed"], true);

  auto launched =
      app.invoke_sync("workflow_launch",
                      shell::Json{{"sessionId", "task-wf"},
                                  {"input", {{"workflow", "e2e"}, {"goal", "Add a greeting file"}}},
                                  {"permissionMode", "auto"}},
                      60s);
  ASSERT_TRUE(launched.ok) << launched.text;
  EXPECT_EQ(launched.text, "null");

  json runs;
  auto deadline = std::chrono::steady_clock::now() + 150s;
  bool failed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    app.pump(200ms);
    for (auto& [event, payload] : app.events()) failed = failed || event == "workflow_error";
    auto listed = app.invoke_sync("workflow_runs", shell::Json{{"sessionId", "task-wf"}}, 30s);
    if (listed.ok) runs = json::parse(listed.text);
    if (failed ||
        (runs.contains("runs") && !runs["runs"].empty() && runs["runs"][0]["status"] != "running"))
      break;
  }
  // The chat's copy of the run's end follows the reply that ended it.
  const auto ended = [&] {
    for (auto& [event, payload] : app.events()) {
      if (event == "agent_event" && payload["payload"].is_object() &&
          payload["payload"].value("type", "") == "turn_completed" &&
          payload["payload"].value("stopReason", "").starts_with("workflow_"))
        return true;
    }
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !failed && !ended() && std::chrono::steady_clock::now() < until;) {
    app.pump(100ms);
  }
  AreaServices().stop_agent_shells();
  if (failed) dump_events(app);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(runs.contains("runs") && runs["runs"].size() == 1u) << runs.dump();
  const json run = runs["runs"][0];
  EXPECT_EQ(run["status"], "completed") << run.dump();
  EXPECT_EQ(run["workflow"], "e2e");
  // One attempt per stage, each on the seat it was assigned.
  struct Step {
    std::string stage;
    json model;
  };
  const std::vector<Step> steps{{"plan", "mock-model"},
                                {"critic", "mock-model"},
                                {"worker", "mock-model"},
                                {"verify", nullptr},
                                {"judge", "mock-judge"}};
  ASSERT_EQ(run["attempts"].size(), steps.size()) << run["attempts"].dump();
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const json& attempt = run["attempts"][k];
    SCOPED_TRACE(steps[k].stage);
    EXPECT_EQ(attempt["stage"], steps[k].stage);
    EXPECT_EQ(attempt["status"], "completed");
    if (steps[k].model.is_null()) {
      EXPECT_TRUE(attempt["resolved"].is_null());
    } else {
      EXPECT_EQ(attempt["resolved"]["provider"], "mock");
      EXPECT_EQ(attempt["resolved"]["model"], steps[k].model);
    }
  }
  // The worker's write reached the checkout and the verification saw it.
  EXPECT_EQ(testing::read_file(f.home.repo() / "greeting.txt"), "hello\n");

  auto receipt = app.invoke_sync("workflow_receipt",
                                 shell::Json{{"sessionId", "task-wf"},
                                             {"runId", run["id"]},
                                             {"revision", nullptr},
                                             {"compare", false}},
                                 30s);
  ASSERT_TRUE(receipt.ok) << receipt.text;
  const json stated = json::parse(receipt.text);
  EXPECT_EQ(stated["finalAttemptId"], run["attempts"][3]["id"]);  // the final gate's
  ASSERT_EQ(stated["gates"].size(), 1u) << stated.dump();
  EXPECT_EQ(stated["gates"][0]["outcome"], "passed");
  EXPECT_EQ(stated["gates"][0]["changed"][0]["path"], "greeting.txt");
  ASSERT_EQ(stated["finalChecks"].size(), 1u);
  EXPECT_EQ(stated["finalChecks"][0]["command"], "grep -qx hello greeting.txt");
  // It fails on the untouched tree and passes on the change.
  EXPECT_EQ(stated["finalChecks"][0]["verdict"], "fixed");

  // The interface heard of the run and the chat shows the command's run as
  // one workflow tool call that ends with the run.
  int changed = 0;
  bool call_started = false;
  json completed_turn = json::object();
  for (auto& [event, payload] : app.events()) {
    if (event == "workflow_changed" && payload == "task-wf") ++changed;
    if (event != "agent_event") continue;
    const json& body = payload["payload"];
    if (!body.is_object()) continue;
    if (body.value("type", "") == "tool_call_started" && body.value("name", "") == "workflow")
      call_started = true;
    if (body.value("type", "") == "turn_completed" &&
        body.value("stopReason", "").starts_with("workflow_"))
      completed_turn = body;
  }
  EXPECT_GE(changed, 2);
  EXPECT_TRUE(call_started);
  EXPECT_EQ(completed_turn.value("stopReason", ""), "workflow_completed") << completed_turn.dump();
  if (::testing::Test::HasFailure()) dump_events(app);
}

// The model starts the run itself through its "workflow" tool: the session
// runs on the definition's root model, so the definition arms there and the
// start is admitted; the driver runs it to its end and the model answers
// after the tool's result.
TEST(WorkflowLaunchThroughDispatch, TheModelsToolStartsTheWorkflowArmedOnTheSessionsModel) {
  json script = whole_run_script();
  json call = json::object();
  call["id"] = "call-workflow-1";
  call["name"] = "workflow";
  call["arguments"] = json{{"workflow", "e2e"}, {"goal", "Add a greeting file"}};
  script[0] = json{{"toolCalls", json::array({call})}};
  script.push_back({{"text", "The run completed."}});
  DispatchedApp f(script);
  auto& app = *f.app;
  ASSERT_NO_FATAL_FAILURE(create_mock_workflow(f));

  auto reply = app.invoke_sync("send_msg", send_args(f, "Add a greeting file."), 120s);
  ASSERT_TRUE(reply.ok) << reply.text;
  const json runs = wait_for_settled_runs(app, 150s);
  const bool answered = wait_for_event(app, "session_status", "status", "completed");
  AreaServices().stop_agent_shells();
  if (!answered) dump_events(app);
  ASSERT_TRUE(runs.contains("runs") && runs["runs"].size() == 1u) << runs.dump();
  EXPECT_EQ(runs["runs"][0]["status"], "completed");
  EXPECT_EQ(runs["runs"][0]["workflow"], "e2e");
  EXPECT_EQ(runs["runs"][0]["attempts"].size(), 5u);
  EXPECT_EQ(testing::read_file(f.home.repo() / "greeting.txt"), "hello\n");
  EXPECT_TRUE(answered);
}

// The agent reads the skill of a workflow in force whose root seat is the
// session's model: the conversation says the workflow is armed there, with
// the root model the launch handed to the agent's event reader.
TEST(WorkflowLaunchThroughDispatch, ReadingAWorkflowSkillSaysItIsArmedOnTheSessionsModel) {
  testing::test_home();  // sets the HOME the agent's skills folder is under
  const auto skills = harness::user_skills_dir();
  ASSERT_TRUE(skills);
  json read = json::object();
  read["id"] = "call-read-skill";
  read["name"] = "read";
  read["arguments"] = json{{"path", (*skills / "quorvel-e2e" / "SKILL.md").string()}};
  DispatchedApp f(json::array({{{"toolCalls", json::array({read})}}, {{"text", "Read it."}}}));
  auto& app = *f.app;
  ASSERT_NO_FATAL_FAILURE(create_mock_workflow(f));

  auto reply = app.invoke_sync("send_msg", send_args(f, "Read the e2e skill."), 120s);
  ASSERT_TRUE(reply.ok) << reply.text;
  const bool answered = wait_for_event(app, "session_status", "status", "completed");
  AreaServices().stop_agent_shells();
  ASSERT_TRUE(answered);
  std::optional<json> armed;
  for (auto& [event, payload] : app.events()) {
    if (event == "agent_event" && payload["payload"].value("type", "") == "workflow_armed")
      armed = payload["payload"];
  }
  ASSERT_TRUE(armed);
  EXPECT_EQ((*armed)["workflow"], "e2e");
  EXPECT_EQ((*armed)["rootModel"], "mock/mock-model");
  EXPECT_EQ((*armed)["sessionModel"], "mock/mock-model");
  EXPECT_EQ((*armed)["armed"], true);
}

}  // namespace
}  // namespace quorvel::app
