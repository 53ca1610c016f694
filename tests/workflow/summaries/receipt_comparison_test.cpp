// A receipt compared with a real checkout that drifted after the gate: the
// files the gate verified, the files a commit carries that no gate saw, and
// the sentences for comparisons that would mean nothing.
#include "workflow/summaries/receipt_comparison.h"

#include <gtest/gtest.h>

#include "workflow/stages/artifact_inspection.h"
#include "workflow/stages/attempt_receipts.h"
#include "workflow/store/store_fixture.h"
#include "workflow/summaries/checkout_states.h"
#include "workflow/summaries/git_fixture.h"

namespace quorvel::workflow {
namespace {
using namespace testing_support;
using namespace store::testing_support;
using store::Json;
namespace fs = std::filesystem;

class ReceiptComparison : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path repo_ = dir_ / "repo";
  fs::path db_ = dir_ / "runtime.sqlite";
  WorkflowRun run_;

  void SetUp() override {
    init_repository(repo_);
    for (const char* name : {"src/a.rs", "src/b.rs", "README", "carried.txt", "docs/old.md"}) {
      fs::create_directories((repo_ / name).parent_path());
      testing::write_file(repo_ / name, std::string("start ") + name + "\n");
    }
    commit_all(repo_, "start");
  }

  // Stores a completed run whose gate verified the files as they are now.
  void store_run(const std::vector<std::string>& verified, Json extra = Json::object()) {
    const Json files = state_fingerprints(repo_, verified);
    Json baseline_files = Json::object();
    for (const char* name : {"carried.txt", "docs/old.md"})
      baseline_files[name] = path_state(repo_, name);
    Json run = make_run("r1", "s1", repo_.string(), "completed");
    run["attempts"][0]["status"] = "completed";
    run["verifiedFiles"] = {{"attempt", "verify-1"},
                            {"cut", 0},
                            {"files", files},
                            {"head", git_output(repo_, {"rev-parse", "HEAD"})}};
    run["verifiedFiles"].update(extra);
    run["baseline"] = {{"files", baseline_files}};
    run["evidence"]["gates"] = Json::array({gate_receipt_json("verify-1", "run", "passed")});
    auto store = open_store(db_);
    ASSERT_TRUE(store::insert_new_run(store, {run, std::nullopt}));
    run_ = *decode_workflow_run(run);
  }
};

TEST_F(ReceiptComparison, ADriftedCheckoutListsWhatChangedAfterTheGate) {
  store_run({"src/a.rs", "src/b.rs", "README"});
  testing::write_file(repo_ / "src/a.rs", "edited by hand\n");
  fs::remove(repo_ / "README");
  testing::write_file(repo_ / "docs/old.md", "changed since the run began\n");
  const auto result = compare_receipt_checkout(
      db_, run_,
      strip_dot_slash_paths({"./carried.txt", "docs/old.md", "./", "src/b.rs", "x/../y"}), true,
      checkout_reader());
  EXPECT_TRUE(result.compared);
  EXPECT_EQ(result.changed, (std::vector<std::string>{"README", "docs/old.md", "src/a.rs"}));
  EXPECT_EQ(result.carried, (std::vector<std::string>{"carried.txt"}));
  EXPECT_EQ(result.uncompared, 1u);  // the path the script would not read
  EXPECT_FALSE(result.note);
  EXPECT_FALSE(result.head_moved);

  // Put back as verified, nothing is listed.
  testing::write_file(repo_ / "src/a.rs", "start src/a.rs\n");
  testing::write_file(repo_ / "README", "start README\n");
  const auto clean = compare_receipt_checkout(db_, run_, {}, true, checkout_reader());
  EXPECT_TRUE(clean.compared);
  EXPECT_TRUE(clean.changed.empty());
  EXPECT_FALSE(clean.head_moved);
  commit_all(repo_, "after the run");
  EXPECT_TRUE(compare_receipt_checkout(db_, run_, {}, true, checkout_reader()).head_moved);
}

// A receipt as the engine builds it from the gate's own inventories: the
// checkout left as the gate saw it shows no drift, and a file the commit
// carries unchanged since the baseline is carried, not changed.
TEST_F(ReceiptComparison, ARealReceiptMatchesTheUntouchedCheckout) {
  auto interpreter = stages::gate_interpreter();
  ASSERT_TRUE(interpreter) << interpreter.error().chain();
  stages::LocalGateRunner runner(repo_, *interpreter);
  auto baseline = stages::run_artifact_inspection(runner, {}, {"src", "carried.txt"});
  ASSERT_TRUE(baseline) << baseline.error().chain();
  testing::write_file(repo_ / "src/a.rs", "the worker's change\n");
  auto artifact = stages::run_artifact_inspection(runner, {}, {"src", "carried.txt"});
  ASSERT_TRUE(artifact) << artifact.error().chain();
  const Json receipt = stages::attempt_receipt(*baseline, *artifact, "verify-1");
  ASSERT_TRUE(receipt["files"].contains("src/a.rs")) << receipt.dump();
  ASSERT_TRUE((*artifact)["files"]["src/a.rs"].contains("mode"));

  Json run = make_run("r1", "s1", repo_.string(), "completed");
  run["attempts"][0]["status"] = "completed";
  run["verifiedFiles"] = receipt;
  run["baseline"] = *baseline;
  run["evidence"]["gates"] = Json::array({gate_receipt_json("verify-1", "run", "passed")});
  {
    auto store = open_store(db_);
    ASSERT_TRUE(store::insert_new_run(store, {run, std::nullopt}));
  }
  run_ = *decode_workflow_run(run);
  const auto result =
      compare_receipt_checkout(db_, run_, {"src/a.rs", "carried.txt"}, true, checkout_reader());
  EXPECT_TRUE(result.compared);
  EXPECT_TRUE(result.changed.empty()) << result.changed.front();
  EXPECT_EQ(result.carried, (std::vector<std::string>{"carried.txt"}));
  EXPECT_EQ(result.uncompared, 0u);
}

TEST_F(ReceiptComparison, CutRecordsSayWhatWasNotCompared) {
  store_run({"src/a.rs"}, {{"cut", 3}, {"past", {"p1", "p2"}}});
  const auto result = compare_receipt_checkout(db_, run_, {"carried.txt"}, true, checkout_reader());
  EXPECT_EQ(result.note,
            "3 files the run changed were past the 500 its gate kept, and were not compared. Nor "
            "was 1 other file this commit carries, which may be one of them.");
  EXPECT_TRUE(result.carried.empty());
}

TEST_F(ReceiptComparison, MeaninglessComparisonsAreNotMade) {
  store_run({"src/a.rs"});
  int calls = 0;
  WorkflowRun cloud = run_;
  cloud.sandbox = true;
  EXPECT_EQ(
      compare_receipt_checkout(db_, cloud, {}, false, checkout_reader(&calls)).note,
      "The checks ran in the cloud task's workspace; this computer's files were not compared.");
  EXPECT_EQ(compare_receipt_checkout(db_, run_, {}, false, checkout_reader(&calls)).note,
            "A later run in this task has started on the checkout since, so these checks are not "
            "compared with it.");
  WorkflowRun other = run_;
  other.evidence.gates[0].attempt_id = "verify-2";
  EXPECT_EQ(compare_receipt_checkout(db_, other, {}, true, checkout_reader(&calls)).note,
            " The files were last verified at an earlier gate, not at the gate these results come "
            "from, so the checkout was not compared.");
  const CheckoutStatesReader broken = [](const std::string&,
                                         const std::vector<std::string>&) -> Result<Json> {
    return Json{{"head", nullptr}};
  };
  EXPECT_EQ(compare_receipt_checkout(db_, run_, {}, true, broken).note,
            "The checkout could not be read, so it was not compared.");
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quorvel::workflow
