// A cloud task's agent starting again, through the application's workflow
// wiring: the session's runs whose driver the new agent no longer reports
// are let go in the store of the test home, and the interface is told; a
// store that cannot be opened is logged and the start goes on. Its own
// binary: the application home is fixed once per process, and main points
// it at a temporary folder first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "../../app/lifecycle/log_capture.h"
#include "app/workflow_wiring.h"
#include "harness/workflow_hooks.h"
#include "platform/shell/null/null_app.h"
#include "testing/fake_cloud.h"
#include "workflow/runs/run_loading.h"
#include "workflow/store/store_fixture.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using workflow::store::testing_support::make_run;
using workflow::store::testing_support::query_text;

testing::TempDir* app_home = nullptr;

std::string state_reply(std::string_view drivers) {
  return R"({"success":true,"data":{"model":{"provider":"mock","id":"m1"},"workflowDrivers":)" +
         std::string(drivers) + "}}";
}

class CloudRecovery : public ::testing::Test {
 protected:
  CloudRecovery() {
    fs::remove_all(database().parent_path());
    install_workflow_wiring(app_);
  }
  ~CloudRecovery() override { harness::install_workflow_hooks({}); }

  static fs::path database() { return app_home->path() / "orchestration" / "runtime.sqlite"; }

  // An active run of `session` driven by `driver`, in the middle of a step.
  void add_run(const std::string& id, const std::string& driver,
               const std::string& session = "cloud-1") {
    auto run = make_run(id, session, "/w/" + id);
    run["driver"] = driver;
    auto store = workflow::store::testing_support::open_store(database());
    auto inserted = workflow::store::insert_new_run(store, {run, std::nullopt});
    ASSERT_TRUE(inserted) << inserted.error().chain();
  }
  static std::string status(const std::string& id) {
    return query_text(database(),
                      "SELECT json_extract(state,'$.status') FROM runs WHERE id='" + id + "'");
  }

  // Starts the task's agent reporting `drivers` and stops it again; the
  // start must succeed. Gives how often the start announced the task.
  int start_reporting(std::string_view drivers) {
    fs::remove(bench_.dir / "transcript");
    testing::write_file(bench_.dir / "scenario",
                        "expect configure\nrespond {\"success\":true}\n"
                        "expect get_state\nrespond " +
                            state_reply(drivers) + "\n");
    auto start = bench_.session_start();
    start.record_event = [](events::AgentEventPayload) -> Result<void> { return ok(); };
    start.log_summary = [] { return Result<events::SessionSummary>(events::SessionSummary{}); };
    start.cloud.emplace();  // recovery and announcement come from the wiring
    auto request = bench_.request();
    request.is_new_session = false;
    const int before = announcements();
    auto started = bench_.start(request, std::move(start));
    if (!started) {
      ADD_FAILURE() << started.error().chain();
      return -1;
    }
    // Counted before the stop, whose end of the agent's loop announces too.
    const int announced = announcements() - before;
    EXPECT_EQ(bench_.sent_types(), (std::vector<std::string>{"configure", "get_state"}));
    EXPECT_TRUE(started->started.agent->stop());
    return announced;
  }

  int announcements() {
    app_.pump(50ms);
    int count = 0;
    for (const auto& [name, payload] : app_.events()) {
      if (name == "workflow_changed" && payload == shell::Json("cloud-1")) ++count;
    }
    return count;
  }

  shell::NullApp app_{shell::ShellSettings{}};
  testing::CloudStartBench bench_{FAKE_PI_PATH};
};

TEST_F(CloudRecovery, ARunWhoseDriverTheNewAgentLacksIsLetGoAndTheInterfaceTold) {
  add_run("kept", "d1");
  add_run("lost", "d2");
  add_run("elsewhere", "d2", "cloud-2");
  EXPECT_EQ(start_reporting(R"(["d1",7])"), 1);  // a number is no driver
  EXPECT_EQ(status("kept"), "running");
  EXPECT_EQ(status("lost"), "needs_reconciliation");
  EXPECT_EQ(status("elsewhere"), "running");

  // An agent that reports no drivers at all lets go of the rest.
  EXPECT_EQ(start_reporting("null"), 1);
  EXPECT_EQ(status("kept"), "needs_reconciliation");
  EXPECT_EQ(status("elsewhere"), "running");
}

TEST_F(CloudRecovery, WithoutAStoreNoneIsMadeAndAnUnreadableOneIsOnlyLogged) {
  EXPECT_EQ(start_reporting("[]"), 1);
  EXPECT_FALSE(fs::exists(database()));

  testing::LogCapture log;
  fs::create_directories(database().parent_path());
  testing::write_file(database(), "this is not a database, only text in its place");
  EXPECT_EQ(start_reporting("[]"), 1);
  EXPECT_TRUE(log.contains("workflow recovery: ")) << log.text();
}

}  // namespace
}  // namespace quorvel::app

int main(int argc, char** argv) {
  auto home = std::make_unique<quorvel::testing::TempDir>();
  quorvel::app::app_home = home.get();
  ::setenv("QUORVEL_HOME", home->path().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
