// Judgement outcome rules over a run's attempts, their settlement when a
// run finishes (in the run's own transaction), and the session summary.
#include "workflow/store/judgements.h"

#include <gtest/gtest.h>

#include "../../app/lifecycle/log_capture.h"
#include "workflow/store/store_fixture.h"

namespace quorvel::workflow::store {
namespace {
using namespace testing_support;
namespace fs = std::filesystem;

// The first tests call the outcome and policy rules directly on runs built in memory, without a
// database. The later ones store runs and judgement rows in an SQLite file and check settling, the
// session summary and the calibration report. Time links the two halves: a judgement asked at one
// moment is settled by attempts that lie before or after it, so the small start times and question
// times used here decide the results. Judgements about a card carry a subject with "#" and take
// their outcome from the card instead of from a run.
WorkflowAttempt attempt(WorkflowStage stage, std::uint64_t started, const char* status) {
  WorkflowAttempt a = sample_attempt("a" + std::to_string(started), stage);
  a.started_at = started;
  a.status = status;
  return a;
}

// The subject is the id of the run, r1. Tests about cards replace it with the card's own subject.
JudgementRow judgement(const char* hook, const char* question, std::uint64_t at,
                       std::optional<double> value) {
  JudgementRow j;
  j.hook = hook;
  j.question = question;
  j.at = at;
  j.value = value;
  j.subject = "r1";
  return j;
}

TEST(JudgementOutcomes, RulesReadTheAttemptsAfterTheAnswer) {
  WorkflowRun run = sample_run("r1", "s1", "/w1");
  // The start times leave gaps so that a question can be placed between two attempts. One asked at
  // 25, for example, comes after the worker of 20 and before the judge of 30.
  run.attempts = {attempt(WorkflowStage::critic, 10, "rejected"),
                  attempt(WorkflowStage::worker, 20, "completed"),
                  attempt(WorkflowStage::judge, 30, "rejected"),
                  attempt(WorkflowStage::worker, 40, "failed"),
                  attempt(WorkflowStage::judge, 50, "running")};
  struct Case {
    const char* name;
    JudgementRow j;
    std::optional<bool> expected;
  };
  // Verify at 25 meets the rejecting judge of 30 and is settled as true, but from 15 the worker of
  // 20 comes first and it stays open. Screen at 5 sees the critic of 10; at 11 that critic is
  // already past. The worker question at 45 looks back instead, to the failed worker of 40.
  const Case cases[] = {
      {"verify under the bar: the judge rejected", judgement("verify", "overclaims", 25, 0.3),
       true},
      {"verify over the bar is never settled", judgement("verify", "overclaims", 25, 0.8),
       std::nullopt},
      {"verify: a new worker attempt comes first", judgement("verify", "unfinished", 15, 0.1),
       std::nullopt},
      {"screen without a policy is settled at any value", judgement("screen", "other", 5, 0.99),
       true},
      {"screen after the critic", judgement("screen", "untestable", 11, 0.1), std::nullopt},
      {"triage: the next worker completed", judgement("triage", "retry_same_seat", 15, 0.1), true},
      {"worker: the last worker before failed", judgement("worker", "stuck", 45, 0.1), true},
      {"step plan: the critic rejected", judgement("step_effort", "plan", 0, std::nullopt), false},
      {"step implement: accepted then judged",
       judgement("step_effort", "implement", 25, std::nullopt), false},
      {"unlabelled pair", judgement("intake", "subtle", 0, 0.1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judgement_outcome(c.j, &run, {}), c.expected);
  }
  // Without a run there are no attempts to read, so the outcome is unknown and not false.
  EXPECT_EQ(judgement_outcome(judgement("verify", "overclaims", 15, 0.3), nullptr, {}),
            std::nullopt);
  // A card needs no run: its outcome is looked up by subject in the map. It is settled even at
  // 0.9, which is over the 0.7 the policy table gives this question.
  JudgementRow card = judgement("command", "sends_data_out", 0, 0.9);
  card.subject = "s1#c1";
  EXPECT_EQ(judgement_outcome(card, nullptr, {{"s1#c1", true}}), true);
}

TEST(JudgementOutcomes, RoutedWorkerOnItsRouteSeatStaysUnknown) {
  WorkflowRun run = sample_run("r1", "s1", "/w1");
  Contract contract;
  contract.route = "ui";
  run.contracts.push_back(contract);
  run.spec.worker_ui = sample_seat("ui-provider", "ui-model");
  WorkflowAttempt worker = attempt(WorkflowStage::worker, 20, "completed");
  // The worker ran on exactly the seat that the route "ui" names, so its success says nothing
  // about whether another seat would have done as well, and the outcome stays unknown.
  worker.provider = "ui-provider";
  worker.model = "ui-model";
  run.attempts = {worker, attempt(WorkflowStage::judge, 30, "completed")};
  const JudgementRow j = judgement("worker_route", "route", 10, 0.5);
  EXPECT_EQ(judgement_outcome(j, &run, {}), std::nullopt);
  // Changing the model alone is enough to leave the route's seat. The same attempts, a completed
  // worker and then a completed judge, now settle the question as true.
  run.attempts[0].model = "other";
  EXPECT_EQ(judgement_outcome(j, &run, {}), true);
}

TEST(JudgementPolicy, TableAndPrefixes) {
  struct Case {
    std::string_view hook, question;
    std::optional<CalibrationPolicy> policy;
  };
  // Some hooks answer for any question, such as stage, while others know a fixed list and give
  // nothing for "other". Sensor questions match by prefix: "weak_test_x" and "wrong_reason_3" have
  // a policy, but "weak" is shorter than any of the prefixes and has none. Hook names are
  // case-sensitive, so "Turn" is unknown.
  const Case cases[] = {
      {"turn", "outcome", CalibrationPolicy{0.6, true, false}},
      {"stage", "anything", CalibrationPolicy{0.5, true, false}},
      {"route", "intent", CalibrationPolicy{0.9, true, false}},
      {"route", "difficulty", CalibrationPolicy{0.5, false, true}},
      {"intake", "subtle", CalibrationPolicy{0.8, true, false}},
      {"intake", "confined", CalibrationPolicy{0.85, true, false}},
      {"intake", "wants_visible_check", CalibrationPolicy{0.7, true, false}},
      {"intake", "other", std::nullopt},
      {"screen", "contradicts_constraint", CalibrationPolicy{0.7, true, false}},
      {"triage", "kind", CalibrationPolicy{0.8, true, false}},
      {"triage", "retry_same_seat", CalibrationPolicy{0.6, true, false}},
      {"verify", "unfinished", CalibrationPolicy{0.7, true, false}},
      {"bypass", "changes_system", CalibrationPolicy{0.8, true, false}},
      {"bypass", "other", std::nullopt},
      {"command", "sends_data_out", CalibrationPolicy{0.7, true, false}},
      {"reader", "answered", CalibrationPolicy{0.85, true, false}},
      {"worker", "drifting", CalibrationPolicy{0.85, true, false}},
      {"sensors", "new_failure_", CalibrationPolicy{0.6, true, false}},
      {"sensors", "weakens_", CalibrationPolicy{0.65, true, false}},
      {"sensors", "weak_test_x", CalibrationPolicy{0.75, true, false}},
      {"sensors", "wrong_reason_3", CalibrationPolicy{0.85, true, false}},
      {"sensors", "weak", std::nullopt},
      {"caveats", "materiality", CalibrationPolicy{0.75, true, true}},
      {"guardrail", "targets_secrets", CalibrationPolicy{0.8, true, false}},
      {"milestone", "mid_operation", CalibrationPolicy{0.5, false, false}},
      {"result_value", "any", CalibrationPolicy{0.1, false, false}},
      {"result_relevance", "any", CalibrationPolicy{0.1, false, false}},
      {"Turn", "outcome", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hook) + "/" + std::string(c.question));
    const auto policy = judgement_calibration_policy(c.hook, c.question);
    // Whether a policy exists is compared first, because the fields below can be read only when
    // both sides have one.
    ASSERT_EQ(policy.has_value(), c.policy.has_value());
    if (!policy) continue;
    EXPECT_DOUBLE_EQ(policy->threshold, c.policy->threshold);
    EXPECT_EQ(policy->fires_above, c.policy->fires_above);
    EXPECT_EQ(policy->uncounted, c.policy->uncounted);
  }
}

class StoredJudgements : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path path_ = dir_ / "runtime.sqlite";
  WorkflowStore store_ = open_store(path_);

  // Writes the row directly, with value 0.1 and no outcome or settling time, so it starts out
  // open. The texts are pasted into the SQL and must not contain quotes.
  void add(const std::string& subject, const std::string& hook, const std::string& question,
           std::int64_t at, const std::string& backend = "typesafe") {
    ASSERT_TRUE(store_.connection.execute(
        "INSERT INTO judgements(at,subject,hook,question,kind,value,backend) VALUES (" +
        std::to_string(at) + ",'" + subject + "','" + hook + "','" + question + "','noul',0.1,'" +
        backend + "')"));
  }
};

TEST_F(StoredJudgements, ARunThatSettlesSettlesItsJudgementsInTheSameTransaction) {
  Json run = make_run("r1", "s1", "/w1");
  ASSERT_TRUE(insert_new_run(store_, {run, std::nullopt}));
  add("r1", "triage", "retry_same_seat", 0);
  add("r1", "command", "sends_data_out", 0);
  // The worker attempt is now completed, which would already answer the triage question, but the
  // run is still running. Judgements wait for the run itself to settle, so none is written yet.
  ASSERT_TRUE(transition_run(store_, "r1", "s1", [](Json& r) -> Result<void> {
    r["attempts"][0]["stage"] = "worker";
    r["attempts"][0]["status"] = "completed";
    return ok();
  }));
  EXPECT_EQ(query_int(path_, "SELECT COUNT(*) FROM judgements WHERE settled_at IS NOT NULL"), 0);
  ASSERT_TRUE(transition_run(store_, "r1", "s1", [](Json& r) -> Result<void> {
    r["status"] = "completed";
    return ok();
  }));
  // The completed worker gives triage the outcome 1. The command judgement stays open although it
  // names the same run, since its outcome would come from a card.
  EXPECT_EQ(query_int(path_, "SELECT outcome FROM judgements WHERE hook='triage'"), 1);
  EXPECT_EQ(query_int(path_, "SELECT COUNT(*) FROM judgements WHERE settled_at IS NOT NULL"), 1);
}

// A settling that fails is logged and the run's own change still commits.
TEST_F(StoredJudgements, AFailedSettlingIsLoggedAndTheRunStillSettles) {
  testing::LogCapture log;
  ASSERT_TRUE(insert_new_run(store_, {make_run("r1", "s1", "/w1"), std::nullopt}));
  add("r1", "triage", "retry_same_seat", 0);
  // RAISE(ABORT) undoes just the failing update and keeps the transaction open, so the run's own
  // change can still be committed after the settling has failed.
  ASSERT_TRUE(
      store_.connection.execute("CREATE TRIGGER stuck BEFORE UPDATE ON judgements "
                                "BEGIN SELECT RAISE(ABORT,'judgements are read-only'); END"));
  auto done = transition_run(store_, "r1", "s1", [](Json& r) -> Result<void> {
    r["status"] = "cancelled";
    return ok();
  });
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(query_int(path_, "SELECT active FROM runs WHERE id='r1'"), 0);
  EXPECT_EQ(query_int(path_, "SELECT COUNT(*) FROM judgements WHERE settled_at IS NOT NULL"), 0);
  // The log is the one place where the failure shows: the call succeeds and the judgement stays
  // open.
  EXPECT_TRUE(log.contains("[workflow] outcomes of r1: ")) << log.text();
  EXPECT_TRUE(log.contains("judgements are read-only")) << log.text();
}

TEST_F(StoredJudgements, SessionSummaryCountsOneAskOnceAndLeavesReadersOut) {
  Json run = make_run("r1", "s1", "/w1");
  ASSERT_TRUE(insert_new_run(store_, {run, std::nullopt}));
  // Four of these six rows belong in the summary of s1. The run r1 is included because its session
  // is s1; the row with the reader backend and the one of s2 are left out.
  add("s1", "intake", "subtle", 5);
  add("s1", "intake", "confined", 5);  // same hook, subject and time: one ask
  add("s1#card", "command", "sends_data_out", 6);
  add("r1", "verify", "overclaims", 7);
  add("s1", "reader", "answered", 8, "reader");
  add("s2", "intake", "subtle", 9);
  auto summary = load_session_judgements(path_, "s1");
  ASSERT_TRUE(summary) << summary.error().chain();
  // The two intake rows share hook, subject and time and count as one ask, so the four rows give a
  // total of 3.
  EXPECT_EQ((*summary)["total"], 3);
  EXPECT_EQ(
      (*summary)["byHook"].dump(),
      R"([{"name":"command","count":1},{"name":"intake","count":1},{"name":"verify","count":1}])");
  EXPECT_EQ(
      (*summary)["byPath"].dump(),
      R"([{"name":"card","count":1},{"name":"session","count":1},{"name":"workflow","count":1}])");
  // The latest list holds single rows, not asks, so both intake rows are in it. The newest is r1
  // at time 7, as the reader row at 8 is left out.
  ASSERT_EQ((*summary)["latest"].size(), 4u);
  EXPECT_EQ((*summary)["latest"][0]["subject"], "r1");
  EXPECT_TRUE((*summary)["latest"][0]["choice"].is_null());

  // An unknown session gets the full shape with zero and empty lists, so a caller does not need a
  // special case.
  auto empty = load_session_judgements(path_, "nobody");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), R"({"total":0,"byHook":[],"byBackend":[],"byPath":[],"latest":[]})");
}

TEST_F(StoredJudgements, CalibrationDerivesUnsettledOutcomesAndMarksTheLimit) {
  Json run = make_run("r1", "s1", "/w1");
  run["attempts"][0]["stage"] = "worker";
  run["attempts"][0]["status"] = "completed";
  // The triage question is asked at 5, so a worker that starts at 10 counts as the next one.
  run["attempts"][0]["startedAt"] = 10;
  ASSERT_TRUE(insert_new_run(store_, {run, std::nullopt}));
  add("r1", "triage", "retry_same_seat", 5);
  add("s1#c", "card", "outcome", 6);  // value 0.1: not denied
  add("s1#c", "command", "sends_data_out", 7);
  // There are exactly three rows, yet a limit of 3 marks the report as truncated: the mark means
  // that the limit was reached, not that rows are known to be left over. With a limit of 4 it is
  // not set.
  auto report = load_judgement_calibration(path_, 3);
  ASSERT_TRUE(report) << report.error().chain();
  EXPECT_TRUE(report->truncated);
  ASSERT_EQ(report->rows.size(), 3u);
  // The first row is the triage question, true through the completed worker. The third is the
  // command question, false because the card outcome of the same subject, with 0.1, was not a
  // denial.
  EXPECT_EQ(report->rows[0].outcome, true);
  EXPECT_EQ(report->rows[2].outcome, false);
  // Derived outcomes are never written back.
  EXPECT_EQ(query_int(path_, "SELECT COUNT(*) FROM judgements WHERE outcome IS NOT NULL"), 0);
  auto whole = load_judgement_calibration(path_, 4);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->truncated);
}

}  // namespace
}  // namespace quorvel::workflow::store
