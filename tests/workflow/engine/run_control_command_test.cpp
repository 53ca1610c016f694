// Run control on a real store file: an applied action is stored with a new
// revision, a refused one leaves the stored run as it was.
#include "workflow/engine/commands/run_control_command.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "workflow/engine/run_control.h"
#include "workflow/records/sample_run.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::engine {
namespace {

// Members are initialised in the order they are declared, so dir_ must stay above database_, whose
// path is built from it.
class RunControlCommand : public ::testing::Test {
 protected:
  quorvel::testing::TempDir dir_;
  std::filesystem::path database_ = dir_ / "runtime.sqlite";

  // The run is stored paused, so that resume applies to it, and with its first attempt completed,
  // so that cancel can finish at once and not wait for a step.
  void SetUp() override {
    WorkflowRun run = sample_run("r1", "s1", "/repo");
    run.attempts.front().status = "completed";
    run.status = WorkflowStatus::paused;
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    ASSERT_TRUE(store) << store.error().chain();
    ASSERT_TRUE(store::insert_new_run(*store, {*serialize_workflow_run(run), std::nullopt}));
  }

  // Opens the store anew for each read, so the checks see what was written to the file and not a
  // run kept in memory.
  WorkflowRun stored() {
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    auto value = store::load_session_run(*store, "r1", "s1", true);
    EXPECT_TRUE(value);
    return *decode_workflow_run(*value);
  }
};

TEST_F(RunControlCommand, StoresAnAppliedActionAndLeavesARefusedOneOut) {
  const WorkflowRun before = stored();
  // A revision the store has not reached yet is refused as stale, just like an old one.
  auto refused = control_workflow_run(database_, "s1", "r1", "resume", before.revision + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kStaleRevision);
  auto invalid = control_workflow_run(database_, "s1", "r1", "reconcile", before.revision);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), kInvalidAction);
  // The whole run is compared, its revision included, after both refusals.
  EXPECT_EQ(stored(), before);

  auto resumed = control_workflow_run(database_, "s1", "r1", "resume", before.revision);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(resumed->status, WorkflowStatus::running);
  EXPECT_TRUE(resumed->adoption_pending);
  const WorkflowRun after = stored();
  EXPECT_EQ(after.status, WorkflowStatus::running);
  EXPECT_GT(after.revision, before.revision);

  // Another task's run is not reached.
  EXPECT_FALSE(control_workflow_run(database_, "s2", "r1", "cancel", after.revision));
  // Cancel is sent with the revision from before the resume, which is out of date by now, and is
  // still accepted.
  auto cancelled = control_workflow_run(database_, "s1", "r1", "cancel", before.revision);
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_EQ(stored().status, WorkflowStatus::cancelled);
}

}  // namespace
}  // namespace quorvel::workflow::engine
