// The workflow wiring: the roster read from "workflows.json", and the hooks
// the harness calls when a child's loop ends, on a real store file below
// the application's data folder.
#include "app/workflow_wiring.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json_codec.h"
#include "harness/workflow_hooks.h"
#include "platform/shell/null/null_app.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"
#include "workflow/records/sample_run.h"
#include "workflow/stages/artifact_inspection.h"
#include "workflow/runs/run_loading.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::app {
namespace {

using quorvel::testing::TempDir;
using quorvel::testing::write_file;

TEST(WorkflowWiring, TheRosterIsTheDefinitionsFileWithItsSwitches) {
  TempDir dir;
  const std::string spec_default = json::write(workflow::sample_spec("default"));
  const std::string spec_review = json::write(workflow::sample_spec("review"));
  write_file(dir / "workflows.json", R"({"workflows":[)" + spec_default + "," + spec_review +
                                         R"(,{"name":3}],"off":["review"]})");
  auto roster = load_workflow_roster(dir.path());
  ASSERT_TRUE(roster) << roster.error().chain();
  ASSERT_EQ(roster->size(), 2u);  // the unreadable one is left out
  EXPECT_EQ((*roster)[0].spec.name, "default");
  EXPECT_TRUE((*roster)[0].enabled);
  EXPECT_FALSE((*roster)[1].enabled);
  EXPECT_TRUE(load_workflow_roster(dir / "missing")->empty());
  write_file(dir / "workflows.json", "[");
  EXPECT_FALSE(load_workflow_roster(dir.path()));
}

TEST(WorkflowWiring, AChildsEndRetiresItsScopesAndLetsGoOfItsDriversRuns) {
  (void)testing::fresh_test_home({"orchestration"});
  const auto database = workflow::workflow_database_path();
  ASSERT_TRUE(database) << database.error().chain();
  workflow::WorkflowRun run = workflow::sample_run("r1", "s1", "/w");
  run.driver = "d1";
  run.attempts.back().status = "running";
  {
    auto store = workflow::store::open_workflow_store(*database, workflow::store::current_host_epoch());
    ASSERT_TRUE(store) << store.error().chain();
    ASSERT_TRUE(workflow::store::insert_new_run(
        *store, {*workflow::serialize_workflow_run(run), std::nullopt}));
  }
  shell::NullApp app(shell::ShellSettings{});
  std::vector<std::string> changed;
  app.listen("workflow_changed", [&](const shell::Json& payload) { changed.push_back(payload); });
  install_workflow_wiring(app);
  const auto hooks = harness::workflow_hooks();
  ASSERT_TRUE(hooks->retire_workflow_scope("s1", "scope-1"));
  ASSERT_TRUE(hooks->disconnect_workflow_executor("s1", "d1"));
  hooks->workflow_changed("s1");
  EXPECT_EQ(changed, std::vector<std::string>{"s1"});
  EXPECT_EQ(hooks->gate_script(), workflow::stages::workflow_gate_script());

  auto store = workflow::store::open_workflow_store(*database, workflow::store::current_host_epoch());
  auto value = workflow::store::load_session_run(*store, "r1", "s1", false);
  ASSERT_TRUE(value) << value.error().chain();
  EXPECT_EQ((*value)["status"], "needs_reconciliation");
  auto retired = store->connection.prepare(
      "SELECT COUNT(*) FROM retired_scopes WHERE session='s1' AND scope='scope-1'");
  ASSERT_TRUE(retired && retired->step());
  EXPECT_EQ(retired->column_int(0), 1);
  harness::install_workflow_hooks({});
}

}  // namespace
}  // namespace quorvel::app
