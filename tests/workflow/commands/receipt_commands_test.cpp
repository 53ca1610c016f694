// The receipt view of a stored run: its keys in the interface's order, the
// run's gate receipts as kept, null for an analysis, and another task's run
// refused.
#include "workflow/commands/receipt_commands.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "workflow/records/sample_run.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::engine {
namespace {

// Both tests' stores live in a temporary directory of the fixture's own. dir_ is declared before
// database_ because database_'s initializer reads it, and members are initialized in declaration
// order.
class ReceiptCommand : public ::testing::Test {
 protected:
  quorvel::testing::TempDir dir_;
  std::filesystem::path database_ = dir_ / "runtime.sqlite";

  // Opens a store for this one insert and drops it on return, so the command under test opens the
  // file itself. The ASSERT macros need a void function and return from this helper only, not from
  // the calling test.
  void insert(WorkflowRun run) {
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    ASSERT_TRUE(store) << store.error().chain();
    ASSERT_TRUE(store::insert_new_run(*store, {*serialize_workflow_run(run), std::nullopt}));
  }
};

TEST_F(ReceiptCommand, AFinishedRunsReceiptListsItsGatesInTheInterfacesOrder) {
  WorkflowRun run = sample_run("r1", "s1", "/repo");
  run.attempts.front().status = "completed";
  run.status = WorkflowStatus::completed;
  // Only the fields the assertions read are filled in. The base head is left unset, which is why
  // it is expected back as null further down.
  GateReceipt gate;
  gate.attempt_id = run.attempts.front().id;
  gate.tier = Tier::high;
  gate.tier_reasons = {{"H2", std::string(".github/workflows/ci.yml"), "CI definition changed"}};
  gate.checks_cut = {};
  gate.facts = {{FactKind::weak_test, FactSource::reading, "A test asserts nothing"}};
  gate.changed = {{"src/a.cpp", PathChange::added}};
  run.evidence.gates = {gate};
  // The dropped count is stored apart from the list: one gate is kept while three are counted as
  // dropped, and the reply must give both figures unchanged.
  run.evidence.gates_dropped = 3;
  insert(run);
  WorkflowRun analysis = sample_run("r2", "s1", "/other");
  analysis.analysis = true;
  analysis.status = WorkflowStatus::completed;
  insert(analysis);

  auto reply = workflow_receipt_reply(database_, "s1", "r1", std::nullopt, false);
  ASSERT_TRUE(reply) << reply.error().text();
  // Collecting the keys into a vector makes their order part of the comparison, which looking each
  // key up by name would not.
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply->items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"runId", "status", "summary", "finalAttemptId", "finalChecks",
                                      "gates", "gatesDropped", "tier", "tierReasons", "readings",
                                      "misses", "revert", "policy", "skippedByReview", "drift"}));
  EXPECT_EQ((*reply)["status"], "completed");
  EXPECT_EQ((*reply)["gatesDropped"], 3);
  ASSERT_EQ((*reply)["gates"].size(), 1u);
  EXPECT_EQ((*reply)["gates"][0]["tier"], "high");
  keys.clear();
  for (const auto& [key, value] : (*reply)["gates"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"attemptId", "stage", "route", "scope", "at", "outcome",
                                      "baseHead", "tree", "reviewed", "checks", "facts", "changed",
                                      "changedTotal", "tier", "tierReasons", "skippedByReview",
                                      "sourceWithoutTests", "addedTotal", "deletedTotal"}));
  EXPECT_TRUE((*reply)["gates"][0]["baseHead"].is_null());
  // Comparing the dumped text fixes the key order, the enum spellings and the absence of further
  // keys in one check.
  EXPECT_EQ((*reply)["gates"][0]["facts"][0].dump(),
            R"({"kind":"weak_test","source":"reading","text":"A test asserts nothing"})");
  EXPECT_EQ((*reply)["gates"][0]["changed"][0].dump(), R"({"path":"src/a.cpp","change":"added"})");
  EXPECT_EQ((*reply)["gates"][0]["tierReasons"][0]["rule"], "H2");
  EXPECT_TRUE((*reply)["drift"].is_null());

  // An analysis run gives a successful reply holding JSON null, which callers must tell apart from
  // the error a refused request gives.
  auto none = workflow_receipt_reply(database_, "s1", "r2", std::nullopt, true);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->is_null());

  auto foreign = workflow_receipt_reply(database_, "s2", "r1", std::nullopt, false);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "Workflow does not belong to this task");
  // The shift gives 9223372036854775808, one more than a signed 64-bit integer can hold, and it is
  // refused as a revision instead of being looked up.
  EXPECT_EQ(
      workflow_receipt_reply(database_, "s1", "r1", std::uint64_t{1} << 63, false).error().text(),
      "Invalid checkpoint revision");
  // The run's owner is checked before the revision's range.
  EXPECT_EQ(
      workflow_receipt_reply(database_, "s2", "r1", std::uint64_t{1} << 63, false).error().text(),
      "Workflow does not belong to this task");
}

}  // namespace
}  // namespace quorvel::workflow::engine
