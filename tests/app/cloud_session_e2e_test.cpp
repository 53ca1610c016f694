// A sandboxed session through the application's own dispatch, with the
// cloud sandbox setting pointing at the fake cloud service: a send to the
// session opens its task there (project shipped, home carried, task
// started) while the window is told each setup step, and the agent reached
// through the link gets the prompt.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/cloud_wiring.h"
#include "app/launch_tasks.h"
#include "app/workflow_wiring.h"
#include "base/json_codec.h"
#include "base/log.h"
#include "cloud_fixture.h"
#include "fake_agent.h"
#include "harness/agent_files.h"
#include "harness/child_environment.h"
#include "projects/workspaces/workspace_lookups.h"
#include "sandbox/agent/replay_exchange.h"
#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/sandbox_files.h"
#include "sandbox/store/state_record.h"
#include "sandbox/store/working_state.h"
#include "store/session_events.h"
#include "store/session_index_updates.h"
#include "testing/dispatched_app.h"
#include "testing/fake_cloud_service.h"
#include "testing/file_size_limit.h"
#include "testing/test_home.h"
#include "workflow/records/sample_run.h"

namespace quorvel::app {
namespace {

using json = shell::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CloudSession : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& home =
        testing::fresh_test_home({"sessions.json", "sessions", "sandboxes", "sandbox-lifecycle",
                                  "workspaces.json", "credentials.json"});
    std::ofstream(home / "settings.json") << json{{"cloudSandboxUrl", cloud.base()}}.dump();
    sandbox::testing::connect_personal_workspace(projects::default_workspace_env(),
                                                 std::string(sandbox::testing::kKey));
  }
  void TearDown() override {
    install_agent_link_connector({});
    fs::remove(testing::test_home() / "settings.json");
  }

  // The agent at the link's end: the cloud start-up conversation, then the prompt.
  void wire(shell::NullApp& app) {
    install_cloud_wiring(app);
    testing::write_file(agent / "scenario",
                        "expect configure\nrespond {\"success\":true}\n"
                        "expect get_state\nrespond "
                        R"({"success":true,"data":{"model":{"provider":"mock","id":"mock-model"}}})"
                        "\nexpect prompt\nrespond {\"success\":true}\nwait_eof\n");
    install_agent_link_connector(
        [this](const sandbox::AgentLinkRequest& request) -> Result<process::Command> {
          tokens.push_back(request.token);
          process::Command command(FAKE_PI_PATH);
          command.args({"--mode", "rpc"})
              .env("FAKE_PI_SCENARIO", (agent / "scenario").string())
              .env("FAKE_PI_TRANSCRIPT", (agent / "transcript").string())
              .standard_input(process::Stdio::pipe);
          return command;
        });
  }

  // The session and its sandbox record, as its first send left them.
  static void seed_session(testing::DispatchedApp& f, const std::string& id) {
    const auto repo = f.home.repo().string();
    store::SessionIndexItem row;
    row.session_id = id;
    row.harness = events::HarnessKind::pi_sandbox();
    row.cwd = repo;
    row.project_path = repo;
    row.branch = "main";
    row.title = "In the cloud";
    row.model = "mock/mock-model";
    row.permission_mode = store::PermissionMode::kBypassPermissions;
    row.status = store::SessionStatus::Completed;
    row.created = "2026-01-01T00:00:00.000Z";
    row.modified = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(store::insert_session_item(store::session_index(), row));
    const auto dir = sandbox::sandbox_dir(id);
    ASSERT_TRUE(dir) << dir.error().chain();
    fs::create_directories(*dir);
    sandbox::Metadata record;
    record.id = id;
    record.name = sandbox::sandbox_name(id);
    record.source = repo;
    ASSERT_TRUE(
        sandbox::record_cloud_sandbox_state(record, sandbox::FileTree{}, sandbox::FileTree{}));
  }
  static json cloud_send(const testing::DispatchedApp& f, const std::string& id,
                         const std::string& prompt, const std::string& model = "mock/mock-model") {
    json args = testing::new_session_args(f, id, prompt, "bypassPermissions");
    args["harness"] = "pi_sandbox";
    args["isNewSession"] = false;
    args["model"] = model;
    return args;
  }

  // The agents at the link's end, one scenario per start, in turn.
  void wire_agents(shell::NullApp& app, std::vector<std::string> scenarios) {
    install_cloud_wiring(app);
    for (std::size_t i = 0; i < scenarios.size(); ++i)
      testing::write_file(agent / ("scenario" + std::to_string(i)), scenarios[i]);
    install_agent_link_connector(
        [this](const sandbox::AgentLinkRequest&) -> Result<process::Command> {
          const auto n = std::to_string(starts++);
          process::Command command(FAKE_PI_PATH);
          command.args({"--mode", "rpc"})
              .env("FAKE_PI_SCENARIO", (agent / ("scenario" + n)).string())
              .env("FAKE_PI_TRANSCRIPT", (agent / ("transcript" + n)).string())
              .standard_input(process::Stdio::pipe);
          return command;
        });
  }

  std::vector<json> log_of(const std::string& id) {
    std::vector<json> payloads;
    auto events = store::read_session_events(id);
    if (events)
      for (const auto& event : *events)
        payloads.push_back(json::parse(events::serialize_agent_event(event))["payload"]);
    return payloads;
  }
  static std::size_t count_of(const std::vector<json>& payloads, std::string_view type) {
    return std::count_if(payloads.begin(), payloads.end(),
                         [&](const json& payload) { return payload.value("type", "") == type; });
  }
  // The index of the first request to `method` `path` from `from` on; the
  // requests' count when none.
  std::size_t request_index(const json& requests, std::string_view method, const std::string& path,
                            std::size_t from = 0) {
    for (std::size_t i = from; i < requests.size(); ++i)
      if (requests[i]["method"] == method && requests[i]["path"] == path) return i;
    return requests.size();
  }

  // Sends the first prompt and waits for its turn's end in the log.
  void begin_a_turn(testing::DispatchedApp& f, const std::string& id) {
    auto sent = f.app->invoke_sync("send_msg", cloud_send(f, id, "Begin"), 180s);
    ASSERT_TRUE(sent.ok) << sent.text;
    ASSERT_TRUE(testing::wait_until(
        [&] {
          f.app->pump(20ms);
          return count_of(log_of(id), "turn_completed") == 1;
        },
        60s));
  }

  // The phases of `event` ("session_setup", "sandbox_lifecycle") the window
  // was told for `id`, from the `from`th event on.
  static std::vector<std::string> phases_of(shell::NullApp& app, std::string_view event,
                                            const std::string& id, std::size_t from = 0) {
    std::vector<std::string> phases;
    const auto events = app.events();
    for (std::size_t i = from; i < events.size(); ++i)
      if (events[i].first == event && events[i].second.value("sessionId", "") == id)
        phases.push_back(events[i].second["phase"]);
    return phases;
  }

  // The service's task, with its agent behind `remote`'s address.
  void wire_remote(shell::NullApp& app, testing::FakeAgent& remote) {
    install_cloud_wiring(app);
    install_agent_link_connector([this, &remote](const sandbox::AgentLinkRequest& request) {
      cursors.push_back(request.cursor);
      auto link = request;
      link.task.client.base_url = remote.base_url();
      link.token = "task-token";
      return connect_link_program(link);
    });
  }
  // Sends the first prompt; the remote agent begins its turn (entries 1 and 2).
  static void begin_remote_turn(testing::DispatchedApp& f, const std::string& id) {
    auto sent = f.app->invoke_sync("send_msg", cloud_send(f, id, "Begin"), 180s);
    ASSERT_TRUE(sent.ok) << sent.text;
    ASSERT_TRUE(testing::wait_until([&] { return sandbox::load_agent_cursor(id) == 2u; }, 60s));
  }
  // The remote agent ends the turn it kept working on: one turn in the
  // log, its start shown once.
  void finish_remote_turn(testing::DispatchedApp& f, testing::FakeAgent& remote,
                          const std::string& id) {
    remote.send(R"({"type":"agent_start","entryId":3})");
    remote.send(R"({"type":"agent_settled","entryId":4})");
    ASSERT_TRUE(testing::wait_until(
        [&] {
          f.app->pump(20ms);
          return count_of(log_of(id), "turn_completed") == 1;
        },
        60s));
    EXPECT_EQ(count_of(log_of(id), "turn_started"), 1u);
    EXPECT_TRUE(testing::wait_until([&] { return sandbox::load_agent_cursor(id) == 4u; }, 30s));
  }

  testing::FakeCloudService cloud{std::string(sandbox::testing::kKey),
                                  std::string(sandbox::testing::kVault)};
  testing::TempDir agent;
  std::vector<std::string> tokens;
  std::vector<std::optional<std::uint64_t>> cursors;
  int starts = 0;
};

// An agent behind the link that has begun a turn and is still working on
// it, so a link opened again finds it streaming; its handshakes answered
// with `handshake_statuses` in turn.
std::unique_ptr<testing::FakeAgent> working_agent(std::vector<int> handshake_statuses = {}) {
  using testing::agent_response;
  return testing::FakeAgent::start(
      {.handshake_statuses = std::move(handshake_statuses),
       .on_open = {},
       .answer = [](const json& frame) -> std::vector<std::string> {
         const std::string type = frame.value("type", "");
         if (type == "get_state")
           return {agent_response(frame, {{"model", {{"provider", "mock"}, {"id", "mock-model"}}},
                                          {"isStreaming", true}})};
         if (type == "prompt")
           return {agent_response(frame), R"({"type":"agent_start","entryId":1})",
                   R"({"type":"turn_start","entryId":2})"};
         if (frame.contains("id")) return {agent_response(frame)};
         return {};
       }});
}

// The cloud start-up conversation answered with `model`, then the prompt.
std::string start_scenario(const std::string& model) {
  return "expect configure\nrespond {\"success\":true}\n"
         "expect get_state\nrespond {\"success\":true,\"data\":{\"model\":{\"provider\":"
         "\"mock\",\"id\":\"" +
         model + "\"}}}\nexpect prompt\nrespond {\"success\":true}\n";
}

TEST_F(CloudSession, ASendOpensTheTaskOnTheServiceAndTheAgentGetsThePrompt) {
  testing::DispatchedApp f(nlohmann::json::array(), [this](shell::NullApp& app) { wire(app); });
  const std::string id = "5e0d9b1c-9c2a-4b48-8d69-0a1b2c3d4e5f";
  ASSERT_NO_FATAL_FAILURE(seed_session(f, id));
  json args = cloud_send(f, id, "Tidy the read me");
  auto sent = f.app->invoke_sync("send_msg", args, 180s);
  ASSERT_TRUE(sent.ok) << sent.text;

  ASSERT_TRUE(testing::wait_for_event(*f.app, "session_setup", "phase", "ready"));
  const auto phases = phases_of(*f.app, "session_setup", id);
  for (const std::string phase : {"baseline", "pushing", "staging", "starting", "ready"})
    EXPECT_NE(std::find(phases.begin(), phases.end(), phase), phases.end()) << phase;
  EXPECT_TRUE(testing::wait_for_event(*f.app, "sandbox_lifecycle", "phase", "running"));

  const auto task = cloud.state()["tasks"][id];
  EXPECT_EQ(task["phase"], "running");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0], task["token"]);
  const auto start = cloud.requests_to("POST", "/v1/tasks/" + id + "/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["body"]["branch"], sandbox::sandbox_branch_name(id));
  auto launched = sandbox::load_sandbox_state(id);
  ASSERT_TRUE(launched) << launched.error().chain();
  EXPECT_TRUE(launched->created && launched->seeded);

  // The prompt reached the agent at the link's end.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string transcript;
  while (std::chrono::steady_clock::now() < deadline &&
         transcript.find("\"type\":\"prompt\"") == std::string::npos) {
    f.app->pump(50ms);
    transcript = testing::read_file(agent / "transcript");
  }
  EXPECT_NE(transcript.find("Tidy the read me"), std::string::npos) << transcript;
  AreaServices().stop_agent_shells();
}

// The cloud agent is given the definitions of every model a workflow in
// force seats, not only its root: a planner seat's model from pi's own
// model store reaches the agent's configure.
TEST_F(CloudSession, EveryWorkflowSeatsModelReachesTheCloudAgent) {
  testing::DispatchedApp f(nlohmann::json::array(), [this](shell::NullApp& app) {
    wire(app);
    install_workflow_wiring(app);
  });
  const std::string id = "5e0d9b1c-9c2a-4b48-8d69-0a1b2c3d4e61";
  ASSERT_NO_FATAL_FAILURE(seed_session(f, id));
  auto spec = workflow::sample_spec("seated");
  spec.root.provider = "mock";
  spec.root.model = "mock-model";
  spec.plan.provider = "mock";
  spec.plan.model = "planner";
  const auto orchestration = harness::orchestration_dir(testing::test_home());
  fs::create_directories(orchestration);
  testing::write_file(orchestration / "workflows.json",
                      R"({"workflows":[)" + quorvel::json::write(spec) + "]}");
  const auto agent_dir = harness::pi_agent_dir(testing::test_home());
  ASSERT_TRUE(agent_dir) << agent_dir.error().chain();
  testing::write_file(*agent_dir / "models-store.json",
                      R"({"mock":{"models":[{"id":"planner","name":"Planner"},)"
                      R"({"id":"unseated","name":"Unseated"}]}})");
  auto sent = f.app->invoke_sync("send_msg", cloud_send(f, id, "Plan it"), 180s);
  fs::remove(orchestration / "workflows.json");
  fs::remove(*agent_dir / "models-store.json");
  ASSERT_TRUE(sent.ok) << sent.text;

  std::optional<json> configure;
  std::istringstream lines(testing::read_file(agent / "transcript"));
  for (std::string line; !configure && std::getline(lines, line);) {
    if (!line.starts_with("stdin ")) continue;
    auto value = json::parse(line.substr(6), nullptr, false);
    if (value.is_object() && value.value("type", "") == "configure") configure = value;
  }
  ASSERT_TRUE(configure) << testing::read_file(agent / "transcript");
  std::vector<std::string> models;
  for (const auto& model : (*configure)["models"])
    models.push_back(model.value("provider", "") + "/" + model.value("id", ""));
  EXPECT_NE(std::find(models.begin(), models.end(), "mock/planner"), models.end())
      << configure->dump();
  EXPECT_EQ(std::find(models.begin(), models.end(), "mock/unseated"), models.end())
      << configure->dump();
  AreaServices().stop_agent_shells();
}

// The link opens, but the agent behind it cannot be reached (the service
// has no agent for the task): the launch failed, so the task is stopped on
// the service, its stop recorded, and the user told which end was missing.
TEST_F(CloudSession, ALinkThatFailsItsHandshakeStopsTheTaskAndNamesTheAgent) {
  testing::DispatchedApp f(nlohmann::json::array(),
                           [](shell::NullApp& app) { install_cloud_wiring(app); });
  const std::string id = "6a1e0c2d-0d3b-4c59-9e7a-1b2c3d4e5f60";
  ASSERT_NO_FATAL_FAILURE(seed_session(f, id));
  auto sent = f.app->invoke_sync("send_msg", cloud_send(f, id, "Tidy the read me"), 180s);
  ASSERT_FALSE(sent.ok);
  EXPECT_TRUE(sent.text.starts_with(sandbox::kAgentUnreachable)) << sent.text;

  const auto tasks = "/v1/tasks/" + id;
  EXPECT_FALSE(cloud.requests_to("GET", tasks + "/agent").empty());
  EXPECT_EQ(cloud.requests_to("POST", tasks + "/stop").size(), 1u);
  EXPECT_EQ(cloud.state()["tasks"][id]["phase"], "stopped");
  auto lifecycle = sandbox::load_sandbox_lifecycle(id);
  ASSERT_TRUE(lifecycle) << lifecycle.error().chain();
  EXPECT_TRUE(lifecycle->stopped_at.has_value());

  std::optional<std::string> shown;
  for (const auto& [event, payload] : f.app->events())
    if (event == "sandbox_lifecycle" && payload.value("phase", "") == "error")
      shown = payload.value("message", "");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->starts_with(sandbox::kAgentUnreachable)) << *shown;
  EXPECT_EQ(shown->find(id), std::string::npos) << *shown;
  // The link never opened: the window was never told the sandbox runs.
  const auto lifecycle_phases = phases_of(*f.app, "sandbox_lifecycle", id);
  EXPECT_EQ(std::count(lifecycle_phases.begin(), lifecycle_phases.end(), "running"), 0);
  EXPECT_EQ(lifecycle_phases.back(), "error");
  const auto setup = phases_of(*f.app, "session_setup", id);
  EXPECT_EQ(std::count(setup.begin(), setup.end(), "ready"), 0);
  AreaServices().stop_agent_shells();
}

// A new cloud session whose first start fails: its log holds the message
// and the start's one error after it, nothing of the link that ended.
TEST_F(CloudSession, AFailedFirstStartRecordsTheMessageAndOneErrorAfterIt) {
  testing::DispatchedApp f(nlohmann::json::array(),
                           [](shell::NullApp& app) { install_cloud_wiring(app); });
  const std::string id = "7b2f1d3e-1e4c-4d6a-8f8b-2c3d4e5f6071";
  json args = cloud_send(f, id, "Tidy the read me");
  args["isNewSession"] = true;
  auto sent = f.app->invoke_sync("send_msg", args, 180s);
  ASSERT_FALSE(sent.ok);
  EXPECT_TRUE(sent.text.starts_with(sandbox::kAgentUnreachable)) << sent.text;

  const auto logged = log_of(id);
  ASSERT_EQ(logged.size(), 2u) << json(logged).dump();
  EXPECT_EQ(logged[0]["type"], "user_message");
  EXPECT_EQ(logged[0]["text"], "Tidy the read me");
  EXPECT_EQ(logged[1]["type"], "error");
  EXPECT_EQ(logged[1]["message"], sent.text);
  EXPECT_EQ(logged[1]["fatal"], true);
  AreaServices().stop_agent_shells();
}

// A send under another model to an idle cloud agent retires it: its task is
// checkpointed (asked only if ready, and a runtime that is not is left
// alone) and stopped on the service before the new agent's task starts.
TEST_F(CloudSession, RetiringACloudAgentForNewSettingsCheckpointsAndStopsItsTask) {
  const std::string first = start_scenario("mock-model") + "emit {\"type\":\"agent_start\"}\n" +
                            "emit {\"type\":\"agent_settled\"}\nwait_eof\n";
  testing::DispatchedApp f(nlohmann::json::array(), [&](shell::NullApp& app) {
    wire_agents(app, {first, start_scenario("other-model") + "wait_eof\n"});
  });
  const std::string id = "7b2f1d3e-1e4c-4d6a-8f8b-2c3d4e5f6071";
  ASSERT_NO_FATAL_FAILURE(seed_session(f, id));
  const auto tasks = "/v1/tasks/" + id;
  const json not_ready = {{"status", 409}, {"body", {{"code", "RUNTIME_NOT_READY"}}}};
  cloud.script("POST", tasks + "/checkpoint", json::array({not_ready, not_ready, not_ready}));

  ASSERT_NO_FATAL_FAILURE(begin_a_turn(f, id));
  auto again =
      f.app->invoke_sync("send_msg", cloud_send(f, id, "Carry on", "mock/other-model"), 180s);
  ASSERT_TRUE(again.ok) << again.text;

  const json requests = cloud.requests();
  const auto first_start = request_index(requests, "POST", tasks + "/start");
  const auto stop = request_index(requests, "POST", tasks + "/stop");
  const auto second_start = request_index(requests, "POST", tasks + "/start", first_start + 1);
  ASSERT_LT(stop, requests.size());
  EXPECT_LT(stop, second_start);
  EXPECT_LT(second_start, requests.size());
  EXPECT_EQ(cloud.requests_to("POST", tasks + "/stop").size(), 1u);
  const auto checkpoint = request_index(requests, "POST", tasks + "/checkpoint", first_start);
  EXPECT_LT(checkpoint, stop);
  for (const auto& asked : cloud.requests_to("POST", tasks + "/checkpoint"))
    EXPECT_EQ(asked["body"], (json{{"ifReady", true}}));
  auto lifecycle = sandbox::load_sandbox_lifecycle(id);
  ASSERT_TRUE(lifecycle) << lifecycle.error().chain();
  EXPECT_FALSE(lifecycle->export_failed_at.has_value());

  // The new agent, started under the new model, got the prompt.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return testing::read_file(agent / "transcript1").find("Carry on") != std::string::npos;
      },
      60s));
  AreaServices().stop_agent_shells();
}

// The link drops while the cloud agent works on a turn: no failed turn, and
// the re-attach opens the link again after the last entry this machine
// saw. The resumed agent's turn is still the same turn: its start is not
// shown twice, and its end closes it.
TEST_F(CloudSession, ADroppedLinkIsNoFailedTurnAndResumesFromItsSavedEntry) {
  auto remote = working_agent();
  testing::DispatchedApp f(nlohmann::json::array(),
                           [&](shell::NullApp& app) { wire_remote(app, *remote); });
  const std::string id = "8c3a2e4f-2f5d-4e7b-9a9c-3d4e5f607182";
  ASSERT_NO_FATAL_FAILURE(seed_session(f, id));
  ASSERT_NO_FATAL_FAILURE(begin_remote_turn(f, id));

  remote->drop();
  ASSERT_TRUE(testing::wait_for_event(*f.app, "agent_link_state", "state", "dropped"));
  f.app->pump(100ms);
  const auto dropped = log_of(id);
  EXPECT_EQ(count_of(dropped, "error"), 0u);
  for (const auto& [event, payload] : f.app->events()) {
    if (event == "session_status" && payload.value("sessionId", "") == id) {
      EXPECT_NE(payload.value("status", ""), "failed");
    }
  }

  const auto seen = f.app->events().size();
  AreaServices().reattach_dropped_sandbox_link(*f.app, id);
  ASSERT_EQ(cursors.size(), 2u);
  EXPECT_EQ(cursors[1], std::optional<std::uint64_t>(2));
  EXPECT_EQ(remote->opened(), 2);
  EXPECT_EQ(remote->last_target(), "/v1/tasks/" + id + "/agent?after=2");
  EXPECT_EQ(cloud.requests_to("POST", "/v1/tasks/" + id + "/start").size(), 1u);
  f.app->pump(50ms);
  EXPECT_EQ(phases_of(*f.app, "sandbox_lifecycle", id, seen),
            (std::vector<std::string>{"starting", "running"}));

  ASSERT_NO_FATAL_FAILURE(finish_remote_turn(f, *remote, id));
  AreaServices().stop_agent_shells();
}

// A link lost while the task is idle, with no workflow run waiting there, is
// shown as dropped and left closed: no re-attach is asked and nothing failed.
TEST_F(CloudSession, AnIdleTasksLostLinkStaysClosedUntilTheNextSend) {
  auto remote = working_agent();
  testing::DispatchedApp f(nlohmann::json::array(),
                           [&](shell::NullApp& app) { wire_remote(app, *remote); });
  const std::string id = "8c3a2e4f-2f5d-4e7b-9a9c-3d4e5f607199";
  ASSERT_NO_FATAL_FAILURE(seed_session(f, id));
  ASSERT_NO_FATAL_FAILURE(begin_remote_turn(f, id));
  remote->send(R"({"type":"agent_settled","entryId":3})");
  ASSERT_TRUE(testing::wait_until(
      [&] {
        f.app->pump(20ms);
        return count_of(log_of(id), "turn_completed") == 1;
      },
      60s));

  remote->drop();
  ASSERT_TRUE(testing::wait_for_event(*f.app, "agent_link_state", "state", "dropped"));
  f.app->pump(200ms);
  for (const auto& [event, payload] : f.app->events())
    EXPECT_NE(event, session::kSandboxLinkDroppedEvent) << payload.dump();
  EXPECT_EQ(count_of(log_of(id), "error"), 0u);
  EXPECT_EQ(remote->opened(), 1);
  AreaServices().stop_agent_shells();
}

// A continued task whose log recorded a window of a newer context schema
// than the cloud agent reports is not started on that agent.
TEST_F(CloudSession, AContinuedTaskNeedsTheContextSchemaItsLogRecorded) {
  testing::DispatchedApp f(nlohmann::json::array(), [this](shell::NullApp& app) { wire(app); });
  const std::string id = "5e0d9b1c-9c2a-4b48-8d69-0a1b2c3d4e60";
  ASSERT_NO_FATAL_FAILURE(seed_session(f, id));
  events::AgentEvent window;
  window.id = "w0";
  window.session_id = id;
  window.seq = 0;
  events::payload::ContextWindowStarted started;
  started.window_id = "w1";
  started.context_version = 3;
  started.trigger = "new_context";
  window.payload = started;
  ASSERT_TRUE(events::session_logs().append_agent_event(id, window));
  auto sent = f.app->invoke_sync("send_msg", cloud_send(f, id, "Go on"), 180s);
  ASSERT_FALSE(sent.ok);
  EXPECT_TRUE(sent.text.starts_with(
      "This task requires native context schema 3, but the selected pi runtime supports 0."))
      << sent.text;
  EXPECT_EQ(testing::read_file(agent / "transcript").find("\"type\":\"prompt\""),
            std::string::npos);
  AreaServices().stop_agent_shells();
}

// The link drops mid-turn and the link opened again to the working task is
// refused: the task is launched afresh, only the link that opened tells the
// window the sandbox runs, and the turn goes on as one.
TEST_F(CloudSession, AReopenedLinkThatWillNotOpenLaunchesTheTaskAfresh) {
  auto remote = working_agent({0, 404});
  testing::DispatchedApp f(nlohmann::json::array(),
                           [&](shell::NullApp& app) { wire_remote(app, *remote); });
  const std::string id = "2a7e6c83-6d9b-4cbf-9e3a-718293041526";
  const auto tasks = "/v1/tasks/" + id;
  ASSERT_NO_FATAL_FAILURE(seed_session(f, id));
  ASSERT_NO_FATAL_FAILURE(begin_remote_turn(f, id));
  remote->drop();
  ASSERT_TRUE(testing::wait_for_event(*f.app, "agent_link_state", "state", "dropped"));
  f.app->pump(100ms);

  const auto seen = f.app->events().size();
  AreaServices().reattach_dropped_sandbox_link(*f.app, id);
  EXPECT_EQ(remote->handshakes(), 3);
  EXPECT_EQ(remote->opened(), 2);
  EXPECT_EQ(remote->last_target(), tasks + "/agent?after=2");
  EXPECT_EQ(cloud.requests_to("POST", tasks + "/start").size(), 2u);
  EXPECT_TRUE(cloud.requests_to("POST", tasks + "/stop").empty());
  f.app->pump(50ms);
  const auto phases = phases_of(*f.app, "sandbox_lifecycle", id, seen);
  // The agent's start, the launch afresh, and one "running": the link that opened.
  EXPECT_EQ(phases, (std::vector<std::string>{"starting", "starting", "running"}));
  log::flush();
  const auto logged = testing::read_file(log::log_file_path());
  EXPECT_NE(logged.find("sandbox " + id + ": the link would not open again: "), std::string::npos);
  EXPECT_EQ(logged.find("sandbox " + id + ": link opened again"), std::string::npos);
  EXPECT_NE(logged.find("sandbox " + id + ": link dropped mid-turn; attached again"),
            std::string::npos);

  ASSERT_NO_FATAL_FAILURE(finish_remote_turn(f, *remote, id));
  EXPECT_EQ(count_of(log_of(id), "error"), 0u);
  AreaServices().stop_agent_shells();
}

// Quitting while the cloud agent works leaves its task as it is: the exit
// neither checkpoints nor stops it, and the next launch attaches to the
// task and takes its open turn up.
TEST_F(CloudSession, QuittingLeavesAWorkingCloudTaskForTheNextLaunch) {
  auto remote = working_agent();
  const std::string id = "1f6d5b72-5c8a-4bae-8d2f-607182930415";
  const auto tasks = "/v1/tasks/" + id;
  testing::DispatchedApp first(nlohmann::json::array(),
                               [&](shell::NullApp& app) { wire_remote(app, *remote); });
  ASSERT_NO_FATAL_FAILURE(seed_session(first, id));
  ASSERT_NO_FATAL_FAILURE(begin_remote_turn(first, id));
  // The sessions' part of the exit; the executor registry's part would
  // close this process to the next launch's agents.
  first.manager->stop_agent_shells();
  EXPECT_TRUE(cloud.requests_to("POST", tasks + "/stop").empty());
  EXPECT_TRUE(cloud.requests_to("POST", tasks + "/checkpoint").empty());
  EXPECT_EQ(cloud.state()["tasks"][id]["phase"], "running");
  auto lifecycle = sandbox::load_sandbox_lifecycle(id);
  ASSERT_TRUE(lifecycle) << lifecycle.error().chain();
  EXPECT_FALSE(lifecycle->stopped_at.has_value());

  testing::DispatchedApp next(nlohmann::json::array(),
                              [&](shell::NullApp& app) { wire_remote(app, *remote); });
  AreaServices().attach_waiting_cloud_workflows(*next.app);
  EXPECT_EQ(remote->opened(), 2);
  EXPECT_EQ(remote->last_target(), tasks + "/agent?after=2");
  ASSERT_NO_FATAL_FAILURE(finish_remote_turn(next, *remote, id));
  // The application's whole exit step leaves the task running too.
  AreaServices().stop_agent_shells();
  EXPECT_TRUE(cloud.requests_to("POST", tasks + "/stop").empty());
  EXPECT_EQ(cloud.state()["tasks"][id]["phase"], "running");
}

// A sandbox whose files went to the Trash takes no more sends: nothing is
// started on the service for it.
TEST_F(CloudSession, ASendToASandboxInTheTrashIsRefused) {
  testing::DispatchedApp f(nlohmann::json::array(), [this](shell::NullApp& app) { wire(app); });
  const std::string id = "9d4b3f50-3a6e-4f8c-8b0d-4e5f60718293";
  ASSERT_NO_FATAL_FAILURE(seed_session(f, id));
  for (bool retired : {false, true}) {
    ASSERT_TRUE(sandbox::modify_sandbox_lifecycle(id, [&](sandbox::Record& record) {
      if (retired)
        record.retired_at = 1;
      else
        record.retiring_at = 1;
    }));
    auto sent = f.app->invoke_sync("send_msg", cloud_send(f, id, "Tidy the read me"), 60s);
    ASSERT_FALSE(sent.ok);
    EXPECT_EQ(sent.text, session::kSandboxInTrash);
  }
  EXPECT_TRUE(cloud.requests_to("POST", "/v1/tasks/" + id + "/start").empty());
}

// Every sandboxed send records its sandbox in use before anything starts,
// a new session's send creating the record: when that record cannot be
// written, the send ends there, nothing is started and a new session is
// left with no row, no events and no sandbox.
TEST_F(CloudSession, ASendWhoseSandboxActivityCannotBeRecordedIsRefused) {
  testing::DispatchedApp f(nlohmann::json::array(), [this](shell::NullApp& app) { wire(app); });
  const struct {
    const char* name;
    std::string id;
    bool new_session;
  } cases[] = {
      {"an existing session", "2b7e8c91-5d3a-4f6b-9e2c-7a8b9c0d1e2f", false},
      {"a new session", "4c8f9da2-6e4b-4a7c-8f3d-8b9c0d1e2f30", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& id = c.id;
    if (!c.new_session) {
      ASSERT_NO_FATAL_FAILURE(seed_session(f, id));
      ASSERT_TRUE(sandbox::modify_sandbox_lifecycle(
          id, [](sandbox::Record& record) { record.last_activity = 1; }));
    }
    json args = cloud_send(f, id, "Tidy the read me");
    args["isNewSession"] = c.new_session;
    testing::CommandReply sent;
    {
      // Every write of more than a few bytes fails, as on a full disk.
      testing::FileSizeLimit full(8);
      auto reply = f.app->invoke_sync("send_msg", args, 60s);
      sent = {reply.ok, reply.text};
    }
    ASSERT_FALSE(sent.ok);
    // The lifecycle record's write fails with the system's own sentence, and
    // nothing is started after it.
    EXPECT_NE(sent.text.find("File too large (os error 27)"), std::string::npos) << sent.text;
    EXPECT_TRUE(cloud.requests_to("POST", "/v1/tasks/" + id + "/start").empty());
    EXPECT_TRUE(phases_of(*f.app, "sandbox_lifecycle", id).empty());
    if (c.new_session) {
      auto row = store::session_index().find_session_item(id);
      ASSERT_TRUE(row) << row.error().chain();
      EXPECT_FALSE(row->has_value());
      EXPECT_TRUE(log_of(id).empty());
      EXPECT_FALSE(fs::exists(*sandbox::sandbox_dir(id)));
      EXPECT_FALSE(fs::exists(*sandbox::sandbox_lifecycle_path(id)));
    } else {
      EXPECT_EQ(sandbox::load_sandbox_lifecycle(id).value().last_activity, 1u);
    }
  }
  EXPECT_TRUE(tokens.empty());
}

// A skill the task does not carry goes into the prompt from this machine,
// and one that needs this machine's own access is said in the session.
TEST_F(CloudSession, ASkillLoadedFromThisMachineThatNeedsItsAccessIsSaidInTheSession) {
  const std::string turn = "emit {\"type\":\"agent_start\"}\nemit {\"type\":\"agent_settled\"}\n";
  testing::DispatchedApp f(nlohmann::json::array(), [&](shell::NullApp& app) {
    wire_agents(app, {start_scenario("mock-model") + turn +
                      "expect prompt\nrespond {\"success\":true}\nwait_eof\n"});
  });
  const std::string id = "0e5c4a61-4b7f-4a9d-9c1e-5f6071829304";
  ASSERT_NO_FATAL_FAILURE(seed_session(f, id));
  ASSERT_NO_FATAL_FAILURE(begin_a_turn(f, id));
  // Made after the task started, so the task does not carry it.
  const auto skills = harness::user_skills_dir();
  ASSERT_TRUE(skills);
  fs::create_directories(*skills / "tunnel");
  testing::write_file(*skills / "tunnel" / "SKILL.md", "Open it with kubectl port-forward.\n");
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{*skills / "tunnel"};

  auto skill = f.app->invoke_sync("send_msg", cloud_send(f, id, "/skill:tunnel now"), 180s);
  ASSERT_TRUE(skill.ok) << skill.text;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return testing::read_file(agent / "transcript0").find("kubectl port-forward") !=
               std::string::npos;
      },
      60s));
  std::vector<std::string> notices;
  for (const auto& payload : log_of(id)) {
    const std::string text = payload.value("text", "");
    if (payload.value("type", "") == "host_notice" && text.find("skill") != std::string::npos)
      notices.push_back(text);
  }
  AreaServices().stop_agent_shells();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(
      notices[0].starts_with("The tunnel skill was loaded from this computer for this prompt."))
      << notices[0];
}

}  // namespace
}  // namespace quorvel::app
