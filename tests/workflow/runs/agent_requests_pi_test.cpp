// The real pinned pi with the bundled extension in manual mode, its workflow
// requests served by the host: the gate's "guard" before an allowed bash
// call is admitted under the workspace's tool lease, the call runs, and its
// "release" frees the lease.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "harness/extension_requests.h"
#include "harness/pi/rpc.h"
#include "harness/session_driver.h"
#include "real_pi_fixture.h"
#include "testing/temp_dir.h"
#include "workflow/runs/agent_requests.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow {
namespace {

using json = pi::JsonValue;
namespace fixture = harness::fixture;

using Recorder = fixture::EventRecorder;

TEST(WorkflowRequestsWithRealPi, AnAllowedBashCallIsAdmittedRunsAndIsReleased) {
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

  const std::string session_id = "task-guard-pi";
  const std::string key = harness::make_session_key();
  const auto database = dir.path() / "runtime.sqlite";
  runtime::Runtime runtime;
  Recorder recorder;

  harness::ExtensionRouterOptions router_options;
  router_options.session_id = session_id;
  router_options.control_key = key;
  router_options.permissions.session_id = session_id;
  router_options.permissions.project_path = home.repo().string();
  router_options.permissions.working_directory = home.repo().string();
  router_options.permissions.rules_file = home.app() / "permissions.json";
  router_options.permissions.mode = permissions::PermissionMode::kManual;
  router_options.decision_services = {};
  AgentRequestSession session{session_id, home.repo().string()};
  session.database_path = [database]() -> Result<std::filesystem::path> { return database; };
  router_options.services.serve_workflow =
      workflow_request_service(runtime, std::move(session), nullptr);
  auto router = harness::ExtensionRouter::create(runtime, std::move(router_options));

  harness::LocalAgentOptions options;
  options.on_agent_event = [&](events::AgentEvent event) { recorder.add(std::move(event)); };
  options.started_model = fixture::mock_model().id;
  router->install(options);
  auto agent = fixture::start_agent(runtime, home, session_id, std::move(options), true,
                                    [&](harness::LocalLaunchRequest& request) {
                                      request.bridge_key = key;
                                      request.permission_mode = "manual";
                                    });
  ASSERT_TRUE(agent) << agent.error().chain();
  harness::SessionStart start;
  start.model = fixture::mock_model();
  start.host_notice = [](std::string) -> Result<void> { return ok(); };
  ASSERT_TRUE(harness::drive_pi_session(*agent, start));

  const std::string prompt = "Write hello into out.txt.";
  ASSERT_TRUE(
      (*agent)->request("prompt", pi::build_prompt_message(prompt), pi::prompt_time_limit(prompt)));
  auto card = recorder.wait_for("permission_requested", std::chrono::seconds(60));
  ASSERT_TRUE(card);
  const auto& requested = std::get<events::payload::PermissionRequested>(card->payload);
  ASSERT_TRUE(harness::respond_permission_card(session_id, requested.request_id, "once"));
  ASSERT_TRUE(recorder.wait_for("turn_completed", std::chrono::seconds(60)));
  auto completed = recorder.wait_for("tool_call_completed", std::chrono::seconds(1));
  ASSERT_TRUE(completed);
  const auto& result = std::get<events::payload::ToolCallCompleted>(completed->payload).result;
  EXPECT_FALSE(result.is_error) << result.text;
  EXPECT_EQ(testing::read_file(home.repo() / "out.txt"), "hello\n");

  // The guard took the workspace's lease and the release gave it back.
  auto store = store::open_workflow_store(database, store::current_host_epoch());
  ASSERT_TRUE(store) << store.error().chain();
  EXPECT_EQ(store->connection.query_int("SELECT count(*) FROM tool_leases").value_or(-1), 1);
  // The release may still be on its way when the turn has ended.
  std::int64_t held = -1;
  for (int i = 0; i < 100 && held != 0; ++i) {
    held =
        store->connection.query_int("SELECT count(*) FROM tool_leases WHERE active=1").value_or(-1);
    if (held != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(held, 0);

  ASSERT_TRUE((*agent)->stop());
  ASSERT_TRUE((*agent)->wait_ended(std::chrono::seconds(15)));
}

}  // namespace
}  // namespace quorvel::workflow
