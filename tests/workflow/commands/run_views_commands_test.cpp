// The run views on a real store file: the change cursor, the checkpoint
// pages, the waiting runs and one attempt, after controls that change them.
#include "workflow/commands/run_views_commands.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "workflow/commands/run_control_command.h"
#include "workflow/records/sample_run.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::engine {
namespace {

// dir_ comes before database_ because the path is built from it. The views and the controls open
// this file separately, so a view can only see a control's effect through the store.
class RunViews : public ::testing::Test {
 protected:
  quorvel::testing::TempDir dir_;
  std::filesystem::path database_ = dir_ / "runtime.sqlite";

  // The attempt is marked completed so that no step is running, and the "pause" the tests send
  // takes the run directly to paused.
  void SetUp() override {
    WorkflowRun run = sample_run("r1", "s1", "/repo");
    run.attempts.front().status = "completed";
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    ASSERT_TRUE(store) << store.error().chain();
    ASSERT_TRUE(store::insert_new_run(*store, {*serialize_workflow_run(run), std::nullopt}));
  }
};

// A reply is either a full list, with reset true, or just the changes since the caller's cursor,
// with reset false. A client has to replace its list in the first case and merge into it in the
// second.
TEST_F(RunViews, TheCursorListsOnlyRunsChangedSinceIt) {
  auto first = workflow_runs_reply(database_, "s1", std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  // Without a cursor there is nothing to compare with, so the reply is the full list and says so.
  EXPECT_TRUE((*first)["reset"].get<bool>());
  ASSERT_EQ((*first)["runs"].size(), 1u);
  EXPECT_EQ((*first)["runs"][0]["id"], "r1");
  EXPECT_TRUE((*first)["owner"].is_null());
  const std::uint64_t cursor = (*first)["cursor"];

  auto unchanged = workflow_runs_reply(database_, "s1", cursor);
  ASSERT_TRUE(unchanged);
  // An empty list with reset false means that nothing changed. Read as a full list it would
  // wrongly clear the caller's runs.
  EXPECT_FALSE((*unchanged)["reset"].get<bool>());
  EXPECT_TRUE((*unchanged)["runs"].empty());

  // Storing the pause moves the run past the cursor taken earlier, so the same old cursor now
  // brings it back.
  ASSERT_TRUE(
      control_workflow_run(database_, "s1", "r1", "pause", (*first)["runs"][0]["revision"]));
  auto changed = workflow_runs_reply(database_, "s1", cursor);
  ASSERT_TRUE(changed);
  ASSERT_EQ((*changed)["runs"].size(), 1u);
  EXPECT_EQ((*changed)["runs"][0]["status"], "paused");
  // A cursor above the counter, however far, gives the whole list again.
  for (const std::uint64_t beyond : {cursor + 1000, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    SCOPED_TRACE(beyond);
    // The largest value tried is 18446744073709551615. Unlike a checkpoint cursor, which is
    // refused at 1 << 63, a change cursor out of range is answered with a reset, so a client
    // holding one recovers by itself.
    auto ahead = workflow_runs_reply(database_, "s1", beyond);
    ASSERT_TRUE(ahead) << ahead.error().text();
    EXPECT_TRUE((*ahead)["reset"].get<bool>());
    EXPECT_EQ((*ahead)["runs"].size(), 1u);
  }
}

TEST_F(RunViews, WaitingHistoryAndAttemptFollowTheControls) {
  auto runs = workflow_runs_reply(database_, "s1", std::nullopt);
  // The pause is checked against the current revision, so it is taken from the listing as a client
  // would do.
  const std::uint64_t revision = (*runs)["runs"][0]["revision"];
  // This view takes no session, so it looks across the store. The run is not waiting until the
  // pause below.
  auto waiting = workflow_waiting_reply(database_);
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->empty());
  ASSERT_TRUE(control_workflow_run(database_, "s1", "r1", "pause", revision));
  waiting = workflow_waiting_reply(database_);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0]["status"], "paused");

  auto history = workflow_history_reply(database_, "s1", "r1", std::nullopt);
  ASSERT_TRUE(history) << history.error().text();
  ASSERT_FALSE((*history)["checkpoints"].empty());
  // The newest checkpoint comes first: the pause was the last change, and it is at index 0.
  EXPECT_EQ((*history)["checkpoints"][0]["status"], "paused");
  // A null here ends the paging: no older page is left to ask for.
  EXPECT_TRUE((*history)["nextBefore"].is_null());
  auto foreign = workflow_history_reply(database_, "s2", "r1", std::nullopt);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "Workflow does not belong to this task");
  // 1 << 63 is the first value beyond the signed 64-bit range, and it gives an error where the run
  // list would start again.
  EXPECT_EQ(workflow_history_reply(database_, "s1", "r1", std::uint64_t{1} << 63).error().text(),
            "Invalid checkpoint cursor");
  // The run's owner is checked before the cursor's range.
  EXPECT_EQ(workflow_history_reply(database_, "s2", "r1", std::uint64_t{1} << 63).error().text(),
            "Workflow does not belong to this task");

  // "r1-a1" is the id sample_run gives the first attempt of r1. Leaving out the revision reads the
  // run as it stands.
  auto attempt = workflow_attempt_reply(database_, "s1", "r1", "r1-a1", std::nullopt);
  ASSERT_TRUE(attempt) << attempt.error().text();
  EXPECT_EQ((*attempt)["id"], "r1-a1");
  // The record's keys in order; "fast" only for an attempt that ran fast.
  std::vector<std::string> keys;
  for (const auto& [key, value] : attempt->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"branches",
                                            "id",
                                            "stage",
                                            "route",
                                            "status",
                                            "startedAt",
                                            "endedAt",
                                            "provider",
                                            "model",
                                            "thinking",
                                            "resolved",
                                            "prompt",
                                            "result",
                                            "usage",
                                            "artifactHash",
                                            "outputArtifactHash",
                                            "permissionDenied",
                                            "parentId",
                                            "dependencies",
                                            "contractHash",
                                            "attemptNumber",
                                            "events",
                                            "receiptHash",
                                            "receipt"}));
  // The run belongs to the caller and only the attempt id is unknown, so the error speaks of the
  // execution and not of ownership.
  auto missing = workflow_attempt_reply(database_, "s1", "r1", "nope", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Execution not found in this workflow");
  EXPECT_EQ(
      workflow_attempt_reply(database_, "s1", "r1", "r1-a1", std::uint64_t{1} << 63).error().text(),
      "Invalid checkpoint revision");
  // Both the session and the revision are wrong in this call. Getting the ownership error shows
  // that check runs first, so another task learns nothing about the run from its revision
  // argument.
  EXPECT_EQ(
      workflow_attempt_reply(database_, "s2", "r1", "r1-a1", std::uint64_t{1} << 63).error().text(),
      "Workflow does not belong to this task");
}

}  // namespace
}  // namespace quorvel::workflow::engine
