// The real pinned pi with the bundled extension, in manual mode: the
// extension's permission gate signs its request with the key the launch
// handed over in a private file, the router verifies it, the permission
// policy puts a card to the user, and the user's answer lets the tool run.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "harness/extension_requests.h"
#include "harness/pi/rpc.h"
#include "harness/session_driver.h"
#include "real_pi_fixture.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using json = pi::JsonValue;

using Recorder = fixture::EventRecorder;

// The turn needs two model replies and one user answer. The first reply asks for the bash call,
// the gate holds that call until the card is answered, and the second reply ends the turn with
// plain text.
TEST(RouterWithRealPi, TheGatesSignedRequestBecomesACardWhoseAnswerLetsTheToolRun) {
  testing::TempDir dir;
  json script = json::array({{{"toolCalls",
                               {{{"id", "call_hello"},
                                 {"name", "bash"},
                                 {"arguments", {{"command", "echo hello > out.txt"}}}}}}},
                             {{"text", "Done."}}});
  auto server = fixture::ModelServer::start(testing::source_dir(), script, dir.path());
  ASSERT_TRUE(server) << server.error().chain();
  fixture::PiHome home{dir.path()};
  ASSERT_TRUE(fixture::prepare_home(home, (*server)->base_url()));

  const std::string session_id = "task-router-pi";
  const std::string key = make_session_key();
  runtime::Runtime runtime;
  Recorder recorder;

  ExtensionRouterOptions router_options;
  router_options.session_id = session_id;
  // The same key goes to the launch request as bridge_key further down. With two different keys
  // the router could not verify the gate's envelope and the expected card would not be opened.
  router_options.control_key = key;
  router_options.permissions.session_id = session_id;
  router_options.permissions.project_path = home.repo().string();
  router_options.permissions.working_directory = home.repo().string();
  router_options.permissions.rules_file = home.app() / "permissions.json";
  router_options.permissions.mode = permissions::PermissionMode::kManual;
  router_options.decision_services = {};
  // The workflow host's part (write leases, shell registration) is not the
  // router's: a stand-in grants every operation.
  std::vector<std::string> workflow_ops;
  // The handler appends to workflow_ops while the agent runs and the test body reads it at the
  // end, so both sides take this lock.
  std::mutex ops_mutex;
  // The answer repeats the id of the request, which is how the waiting caller recognises it. The
  // lock covers the list alone and is released before the line is sent.
  router_options.services.serve_workflow = [&](VerifiedPayload payload, std::string id,
                                               std::shared_ptr<PiConnection> connection) {
    {
      std::lock_guard lock(ops_mutex);
      workflow_ops.push_back(payload.value().value("op", ""));
    }
    (void)pi::send_pi_line(connection->rpc(), extension_ui_response_line(id, "{}"));
  };
  auto router = ExtensionRouter::create(runtime, std::move(router_options));

  LocalAgentOptions options;
  options.on_agent_event = [&](events::AgentEvent event) { recorder.add(std::move(event)); };
  options.started_model = fixture::mock_model().id;
  std::vector<std::string> failures;
  options.record_failure = [&](std::string_view stage, std::string_view detail, std::string_view) {
    failures.push_back(std::string(stage) + ": " + std::string(detail));
  };
  // This changes the options in place, so it has to come before they are moved into start_agent.
  // The callbacks set above are already there when the router adds its own part.
  router->install(options);
  auto agent = fixture::start_agent(runtime, home, session_id, std::move(options), true,
                                    [&](LocalLaunchRequest& request) {
                                      request.bridge_key = key;
                                      request.permission_mode = "manual";
                                    });
  ASSERT_TRUE(agent) << agent.error().chain();
  SessionStart start;
  start.model = fixture::mock_model();
  start.host_notice = [](std::string) -> Result<void> { return ok(); };
  auto state = drive_pi_session(*agent, start);
  ASSERT_TRUE(state) << state.error().chain();

  const std::string prompt = "Write hello into out.txt.";
  ASSERT_TRUE(
      (*agent)->request("prompt", pi::build_prompt_message(prompt), pi::prompt_time_limit(prompt)));
  auto card = recorder.wait_for("permission_requested", std::chrono::seconds(60));
  // The failure list may be empty when no card came, so front() is guarded here.
  ASSERT_TRUE(card) << (failures.empty() ? "" : failures.front());
  const auto& requested = std::get<events::payload::PermissionRequested>(card->payload);
  EXPECT_EQ(requested.tool_name, "bash");
  EXPECT_EQ(requested.input["command"], "echo hello > out.txt");
  // This has to be checked while the card is still open. The missing file shows that the command
  // is being held, which a check after the answer could not show.
  EXPECT_FALSE(std::filesystem::exists(home.repo() / "out.txt"));

  // The card is found by session id and request id, and "once" names one of the options it offers.
  ASSERT_TRUE(respond_permission_card(session_id, requested.request_id, "once"));
  ASSERT_TRUE(recorder.wait_for("turn_completed", std::chrono::seconds(60)));
  // The tool's result comes before the end of the turn, so this event should already be recorded
  // and a short limit is enough.
  auto completed = recorder.wait_for("tool_call_completed", std::chrono::seconds(1));
  ASSERT_TRUE(completed);
  EXPECT_FALSE(std::get<events::payload::ToolCallCompleted>(completed->payload).result.is_error)
      << std::get<events::payload::ToolCallCompleted>(completed->payload).result.text;
  EXPECT_EQ(testing::read_file(home.repo() / "out.txt"), "hello\n");
  // The streamed front() is evaluated when the expectation fails, and then the list has at least
  // one entry.
  EXPECT_TRUE(failures.empty()) << failures.front();
  {
    std::lock_guard lock(ops_mutex);
    EXPECT_FALSE(workflow_ops.empty());
    EXPECT_EQ(workflow_ops.front(), "guard");
  }

  ASSERT_TRUE((*agent)->stop());
  ASSERT_TRUE((*agent)->wait_ended(std::chrono::seconds(15)));
  // The desk goes away with the child, so the lookup has to follow wait_ended.
  EXPECT_EQ(lookup_desk(session_id), nullptr);
}

}  // namespace
}  // namespace quorvel::harness
