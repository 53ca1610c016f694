// A cloud task's agent started through the application's cloud wiring: the
// harness's installed client opens the session's task on the fake cloud
// service named by the settings, the window is told each setup phase, and
// the agent reached through the installed link connector is configured.
#include "app/cloud_wiring.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/hash.h"
#include "cloud_fixture.h"
#include "platform/process/run.h"
#include "platform/shell/null/null_app.h"
#include "sandbox/store/cloud_services.h"
#include "sandbox/store/working_state.h"
#include "testing/fake_cloud.h"
#include "testing/fake_cloud_service.h"
#include "testing/test_home.h"

namespace quorvel::app {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using sandbox::testing::git_in;
using sandbox::testing::kKey;
using sandbox::testing::kTask;
using sandbox::testing::kVault;

// Launches a cloud agent through the installed wiring, with fakes only at the edges: a local cloud
// service, and a scripted agent program in place of the far end of the link. Setup writes the
// settings that name the service, commits a small repository, records the session's sandbox and
// then installs the wiring and a link connector. The tests start the agent through the bench and
// compare what the window was told, what the agent was sent and what the service holds.
class CloudWiring : public sandbox::testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    quorvel::testing::fresh_test_home({"sandboxes", "sandbox-lifecycle"});
    // The stream is a temporary, so the file is flushed and closed by the end of the statement,
    // before anything can read it.
    std::ofstream(quorvel::testing::test_home() / "settings.json")
        << Json{{"cloudSandboxUrl", cloud.base()}}.dump();
    repo = bench.dir / "repo";
    git_in(repo, {"init", "-q"});
    std::ofstream(repo / "README") << "hello\n";
    git_in(repo, {"add", "README"});
    git_in(repo, {"commit", "-q", "-m", "first"});
    // The launch finds a record for the task already on disk, naming the repository as its source,
    // with two empty file trees.
    const auto dir = sandbox::sandbox_dir(kTask);
    ASSERT_TRUE(dir);
    std::filesystem::create_directories(*dir);
    sandbox::Metadata record;
    record.id = std::string(kTask);
    record.name = sandbox::sandbox_name(kTask);
    record.source = repo.string();
    ASSERT_TRUE(
        sandbox::record_cloud_sandbox_state(record, sandbox::FileTree{}, sandbox::FileTree{}));

    install_cloud_wiring(app);
    bench.sources.client = nullptr;  // the installed one
    // The script the fake agent follows: it expects `configure` and then `get_state`, with an
    // answer for each. The first test checks the same two types in that order, so the two must
    // change together.
    quorvel::testing::write_file(
        bench.dir / "scenario",
        "expect configure\nrespond {\"success\":true}\n"
        "expect get_state\nrespond "
        R"({"success":true,"data":{"model":{"provider":"mock","id":"m1"}}})"
        "\n");
    // Stands in for the real link: it notes the token it was given and returns a command that runs
    // the fake agent locally. It captures the fixture by pointer.
    install_agent_link_connector(
        [this](const sandbox::AgentLinkRequest& request) -> Result<process::Command> {
          tokens.push_back(request.token);
          process::Command command(FAKE_PI_PATH);
          command.args({"--mode", "rpc"})
              .env("FAKE_PI_SCENARIO", (bench.dir / "scenario").string())
              .env("FAKE_PI_TRANSCRIPT", (bench.dir / "transcript").string())
              .standard_input(process::Stdio::pipe);
          return command;
        });
  }
  // The connector is installed outside the fixture and points into it, so it must be removed
  // before the fixture is destroyed.
  void TearDown() override {
    install_agent_link_connector({});
    std::filesystem::remove(quorvel::testing::test_home() / "settings.json");
  }

  harness::CloudLaunchRequest request() const {
    auto r = bench.request();
    r.session_id = std::string(kTask);
    r.working_dir = repo;
    return r;
  }

  // Only this task's phases are kept, in the order the window was sent them.
  std::vector<std::string> setup_phases() {
    app.pump(20ms);
    std::vector<std::string> phases;
    for (const auto& [event, payload] : app.events())
      if (event == "session_setup" && payload["sessionId"] == kTask)
        phases.push_back(payload["phase"]);
    return phases;
  }

  quorvel::testing::FakeCloudService cloud{std::string(kKey), std::string(kVault)};
  shell::NullApp app{shell::ShellSettings{}};
  quorvel::testing::CloudStartBench bench{FAKE_PI_PATH};
  std::filesystem::path repo;
  std::vector<std::string> tokens;
};

TEST_F(CloudWiring, TheInstalledClientOpensTheTaskOnTheServiceAndConfiguresItsAgent) {
  auto started = bench.start(request(), bench.session_start());
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(setup_phases(),
            (std::vector<std::string>{"baseline", "pushing", "staging", "starting", "ready"}));
  EXPECT_EQ(bench.sent_types(), (std::vector<std::string>{"configure", "get_state"}));
  const auto task = cloud.state()["tasks"][std::string(kTask)];
  EXPECT_EQ(task["phase"], "running");
  // One launch asks for one link, with the very token the service holds for the task.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0], task["token"]);
  EXPECT_TRUE(started->started.agent->stop());

  // Attached again, the running task is reopened: no second start.
  {
    // The block ends the marker's life with the second start, before the checks that follow.
    sandbox::ReopenAttemptMarker reopen;
    auto request_again = request();
    request_again.is_new_session = false;
    auto again = bench.start(request_again, bench.session_start());
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_TRUE(again->started.agent->stop());
  }
  // Two launches leave one start request on the service, yet the connector ran twice: attaching
  // again needs a new link, not a new start.
  EXPECT_EQ(cloud.requests_to("POST", "/v1/tasks/" + std::string(kTask) + "/start").size(), 1u);
  EXPECT_EQ(tokens.size(), 2u);
  // Deleting the task goes to the same service.
  ASSERT_TRUE(sandbox::installed_sandbox_cloud_services()->delete_cloud_task(kTask));
  EXPECT_FALSE(cloud.state()["tasks"].contains(std::string(kTask)));
}

TEST_F(CloudWiring, WithoutALinkConnectorTheLaunchSaysSoAndStopsTheTask) {
  // Undoes the connector that the fixture's setup installed.
  install_agent_link_connector({});
  auto started = bench.start(request(), bench.session_start());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), kNoAgentLink);
  // The service still lists the task, so the launch got as far as opening it before failing; it
  // must not be left running.
  EXPECT_EQ(cloud.state()["tasks"][std::string(kTask)]["phase"], "stopped");
}

}  // namespace
}  // namespace quorvel::app
