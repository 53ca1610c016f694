// The receipt view's load (as it stands or at a revision, and whether it is
// the workspace's newest run) and the JSON of its pieces.
#include "workflow/summaries/receipt_view.h"

#include <gtest/gtest.h>

#include "workflow/store/store_fixture.h"

namespace quorvel::workflow {
namespace {
using namespace store::testing_support;
using store::Json;

// Checks that a receipt load returns the requested revision of a run together with a flag for
// whether that run is the newest in its workspace, and that the JSON helpers treat unset values as
// expected. The store tests write runs through the fixture's store and load them back by its path.
// The JSON test needs no store and builds its inputs directly.
class ReceiptView : public StoreFileTest {};

TEST_F(ReceiptView, LatestIsTheNewestWritingRunOfTheWorkspace) {
  insert(make_run("r1", "s1", "/w", "completed"));
  // This stores a second revision whose title differs from the inserted "Fix r1", so the title
  // tells which revision a load returned.
  ASSERT_TRUE(store::transition_run(store_, "r1", "s1", [](Json& run) -> Result<void> {
    run["title"] = "Renamed";
    return ok();
  }));
  auto now = load_run_for_receipt(path_, "r1", "s1", std::nullopt);
  ASSERT_TRUE(now) << now.error().chain();
  EXPECT_TRUE(now->latest);
  EXPECT_EQ(now->run.title, "Renamed");
  // A newer run inserted with the final true argument leaves r1 the latest; r2 below, inserted
  // without it, takes the flag away.
  insert(make_run("look", "s1", "/w", "completed", true));
  EXPECT_TRUE(load_run_for_receipt(path_, "r1", "s1", std::nullopt)->latest);
  insert(make_run("r2", "s1", "/w", "completed"));
  auto then = load_run_for_receipt(path_, "r1", "s1", 1);
  ASSERT_TRUE(then) << then.error().chain();
  EXPECT_FALSE(then->latest);
  EXPECT_EQ(then->run.title, "Fix r1");
  // The run exists but belongs to s1, so asking for it under another task is an error rather than
  // an empty result.
  auto other = load_run_for_receipt(path_, "r1", "s2", std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Workflow does not belong to this task");
}

TEST(ReceiptPieces, NullsAndOmissionsFollowTheView) {
  CheckLine line;
  line.command = "make test";
  line.exit = 0;
  line.by = DecidedBy::exit;
  // Comparing the whole text pins key order and nulls too. The verdict stays "not_run" although
  // exit is 0: it is not worked out from the exit code here.
  EXPECT_EQ(check_list_json({line}).dump(),
            R"([{"command":"make test","kind":"contract","before":null,"beforeFrom":null,"exit":0,)"
            R"("rerunExit":null,"timedOut":false,"permissionDenied":false,"durationMs":null,)"
            R"("verdict":"not_run","by":"exit","survivors":null}])");
  // Unset route and restoreNote lose their keys, while unset base and caution keep theirs with
  // null.
  const OrderedJson revert = revert_json(RevertInstructions{});
  EXPECT_FALSE(revert.contains("route"));
  EXPECT_FALSE(revert.contains("restoreNote"));
  EXPECT_TRUE(revert["base"].is_null());
  EXPECT_TRUE(revert["caution"].is_null());
  EXPECT_TRUE(policy_json(std::nullopt).is_null());
  EXPECT_TRUE(drift_json(std::nullopt).is_null());
  CheckoutComparison comparison;
  // The note is written under the key "why"; the value here is merely the same word.
  comparison.note = "why";
  EXPECT_EQ(drift_json(comparison).dump(),
            R"({"compared":false,"why":"why","paths":[],"more":0,"preRun":[],"uncompared":0,)"
            R"("headMoved":false,"earlierCommits":null})");
}

}  // namespace
}  // namespace quorvel::workflow
