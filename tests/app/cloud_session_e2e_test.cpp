// A sandboxed session through the application's own dispatch, with the
// cloud sandbox setting pointing at the fake cloud service: a send to the
// session opens its task there (project shipped, home carried, task
// started) while the window is told each setup step, and the agent reached
// through the link gets the prompt.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/cloud_wiring.h"
#include "app/launch_tasks.h"
#include "cloud_fixture.h"
#include "projects/workspaces/workspace_lookups.h"
#include "sandbox/store/state_record.h"
#include "sandbox/store/working_state.h"
#include "store/session_index_updates.h"
#include "testing/dispatched_app.h"
#include "testing/fake_cloud_service.h"
#include "testing/test_home.h"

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

  std::vector<std::string> setup_phases(shell::NullApp& app, const std::string& id) {
    std::vector<std::string> phases;
    for (const auto& [event, payload] : app.events())
      if (event == "session_setup" && payload.value("sessionId", "") == id)
        phases.push_back(payload["phase"]);
    return phases;
  }

  testing::FakeCloudService cloud{std::string(sandbox::testing::kKey),
                                  std::string(sandbox::testing::kVault)};
  testing::TempDir agent;
  std::vector<std::string> tokens;
};

TEST_F(CloudSession, ASendOpensTheTaskOnTheServiceAndTheAgentGetsThePrompt) {
  testing::DispatchedApp f(nlohmann::json::array(), [this](shell::NullApp& app) { wire(app); });
  const std::string id = "5e0d9b1c-9c2a-4b48-8d69-0a1b2c3d4e5f";
  // The session and its sandbox record, as its first send left them.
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

  json args = testing::new_session_args(f, id, "Tidy the read me", "bypassPermissions");
  args["harness"] = "pi_sandbox";
  args["isNewSession"] = false;
  auto sent = f.app->invoke_sync("send_msg", args, 180s);
  ASSERT_TRUE(sent.ok) << sent.text;

  ASSERT_TRUE(testing::wait_for_event(*f.app, "session_setup", "phase", "ready"));
  const auto phases = setup_phases(*f.app, id);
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

}  // namespace
}  // namespace quorvel::app
