// The pull-request draft of a session's finished work in a real repository
// with a remote: which run is chosen, the later-run note, the commits from
// before the run, and the title.
#include "workflow/summaries/pull_request_draft.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "workflow/store/store_fixture.h"
#include "workflow/summaries/checkout_states.h"
#include "workflow/summaries/git_fixture.h"

namespace quorvel::workflow {
namespace {
using namespace testing_support;
using namespace store::testing_support;
using store::Json;
namespace fs = std::filesystem;

Json run_gate(const std::string& attempt, const std::string& scope, const std::string& outcome,
              const std::string& base) {
  Json gate = gate_receipt_json(attempt, scope, outcome);
  gate["baseHead"] = base;
  gate["changed"] = Json::array({{{"path", "a.txt"}, {"change", "modified"}}});
  gate["changedTotal"] = 1;
  return gate;
}

class PullRequestDraftTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path remote_ = dir_ / "remote.git";
  fs::path repo_ = dir_ / "repo";
  fs::path db_ = dir_ / "runtime.sqlite";
  std::string base_;

  void SetUp() override {
    fs::create_directories(remote_);
    git_output(remote_, {"init", "-q", "--bare", "-b", "main", "."});
    init_repository(repo_);
    testing::write_file(repo_ / "a.txt", "one\n");
    commit_all(repo_, "first");
    git_output(repo_, {"remote", "add", "origin", remote_.string()});
    git_output(repo_, {"push", "-q", "origin", "main"});
    git_output(repo_, {"remote", "set-head", "origin", "main"});
    git_output(repo_, {"checkout", "-q", "-b", "topic"});
    testing::write_file(repo_ / "b.txt", "earlier\n");
    commit_all(repo_, "earlier 1");
    testing::write_file(repo_ / "c.txt", "earlier\n");
    base_ = commit_all(repo_, "earlier 2");
    testing::write_file(repo_ / "a.txt", "changed by the run\n");
    commit_all(repo_, "the run");
  }

  void store_run(const std::string& id, const std::string& status, Json gates,
                 const std::string& workspace, const std::string& title = "Fix it") {
    Json run = make_run(id, "s1", workspace, status);
    run["title"] = title;
    run["attempts"][0]["status"] = "completed";
    run["evidence"]["gates"] = std::move(gates);
    run["verifiedFiles"] = {{"attempt", "verify-1"},
                            {"cut", 0},
                            {"files", state_fingerprints(repo_, {"a.txt"})},
                            {"head", nullptr}};
    auto store = open_store(db_);
    auto inserted = store::insert_new_run(store, {run, std::nullopt});
    ASSERT_TRUE(inserted) << inserted.error().chain();
  }
};

TEST_F(PullRequestDraftTest, ChoosesTheNewestRunWithAPassedRunGate) {
  const std::string key = repo_.string();
  store_run("chosen", "completed", Json::array({run_gate("verify-1", "run", "passed", base_)}), key,
            "Fix it with token=ghp_abcdefghijklmnopqrstuvwxyz0123456789 " + std::string(400, 't'));
  store_run("route-only", "completed",
            Json::array({run_gate("verify-1", "route", "passed", base_)}), key);
  store_run("elsewhere", "completed", Json::array({run_gate("verify-1", "run", "passed", base_)}),
            "/another/checkout");
  store_run("gave-up", "cancelled", Json::array(), "/another/checkout", "Second try");
  auto draft = draft_workflow_pull_request(db_, "s1", key, {"./a.txt"}, checkout_reader());
  ASSERT_TRUE(draft) << draft.error().chain();
  ASSERT_TRUE(*draft);
  EXPECT_EQ((*draft)->run_id, "chosen");
  EXPECT_TRUE((*draft)->compared);
  EXPECT_FALSE((*draft)->stale);
  EXPECT_EQ((*draft)->run_title.find("ghp_abcdef"), std::string::npos);
  EXPECT_EQ(text::count_chars((*draft)->run_title), 300u);
  const std::string& body = (*draft)->body;
  EXPECT_NE(body.find("This branch also carries 2 earlier commits; the checks ran with them in "
                      "place, and the run did not write them."),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("A later run in this task, \u201cSecond try\u201d, ended cancelled;"),
            std::string::npos);
  EXPECT_EQ(pull_request_draft_json(**draft)["tier"], "low");

  // The checkout drifted from what the gate verified.
  testing::write_file(repo_ / "a.txt", "edited after the gate\n");
  auto stale = draft_workflow_pull_request(db_, "s1", key, {"a.txt"}, checkout_reader());
  ASSERT_TRUE(stale && *stale);
  EXPECT_TRUE((*stale)->stale);
  EXPECT_EQ((*stale)->tier, Tier::high);
}

TEST_F(PullRequestDraftTest, NoDraftWithoutAPassedRunGateHere) {
  store_run("failed", "completed", Json::array({run_gate("verify-1", "run", "failed", base_)}),
            repo_.string());
  auto none = draft_workflow_pull_request(db_, "s1", repo_.string(), {}, checkout_reader());
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(*none);
  WorkflowRun run = *decode_workflow_run(make_run("x", "s1", repo_.string(), "completed"));
  for (const char* base : {"abc123", "abcdefg1"}) {  // too short; not hexadecimal
    run.evidence.gates = {};
    GateReceipt gate;
    gate.scope = GateScope::run;
    gate.base_head = base;
    run.evidence.gates.push_back(gate);
    EXPECT_FALSE(count_earlier_commits(run)) << base;
  }
}

}  // namespace
}  // namespace quorvel::workflow
