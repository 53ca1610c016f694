// The apply-result transition on a real store file: the checks that the run
// is still the one inspected, adoption by a resuming driver, the readings it
// stores, and the check-history rows written after the run change (their
// outcomes, their retention, and a failed write that leaves the run applied).
#include "workflow/runs/inspected_step.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "workflow/records/sample_run.h"
#include "workflow/runs/request_handler.h"
#include "workflow/runs/resume_answers.h"
#include "workflow/store/runs.h"
#include "workflow/store/store_fixture.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow {
namespace {
namespace fs = std::filesystem;
using store::CheckHistoryRow;
using store::testing_support::query_int;

// A record is inconclusive without an integer exit status, with status 127 (which shells use for a
// command not found), or with a timeout or denied permission, even if it exited with 0. Otherwise
// 0 is a pass, and any other status is a failure unless the rerun exited with 0, which makes it
// flaky.
TEST(CheckHistoryOutcome, TheRecordsStatusesGiveOneWord) {
  // Types count as much as values: a rerunExit of "0" is no passed rerun, a timedOut of "yes" is
  // no timeout, and an exit of 1.0 is no integer status.
  const std::pair<AnyJson, const char*> cases[] = {
      {{{"exit", 0}}, "pass"},
      {{{"exit", 1}, {"rerunExit", 0}}, "flaky"},
      {{{"exit", 1}}, "fail"},
      {{{"exit", 1}, {"rerunExit", 1}}, "fail"},
      {{{"exit", 1}, {"rerunExit", "0"}}, "fail"},
      {{{"exit", -1}}, "fail"},
      {{{"exit", 127}}, "inconclusive"},
      {{{"exit", 0}, {"timedOut", true}}, "inconclusive"},
      {{{"exit", 0}, {"permissionDenied", true}}, "inconclusive"},
      {{{"exit", 0}, {"timedOut", "yes"}}, "pass"},
      {{{"exit", 1.0}}, "inconclusive"},
      {AnyJson::object(), "inconclusive"},
  };
  for (const auto& [record, outcome] : cases)
    EXPECT_EQ(check_history_outcome(record), outcome) << record.dump();
}

// A test adds a run, takes its snapshot with input(), may alter the stored run with change(), and
// then commits. Each helper opens the store file anew, so what stored() and history() return has
// really reached the file.
class InspectedStep : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path database_ = dir_ / "runtime.sqlite";

  WorkflowRun add_run(const std::string& id, WorkflowStage stage,
                      std::vector<AnyJson> sensor_baseline = {}) {
    WorkflowRun run = sample_run(id, "s1", "/work/" + id);
    run.driver = "d1";
    run.stage = stage;
    // The attempt has to carry the stage of its run, since the result is applied to this attempt.
    run.attempts[0].stage = stage;
    run.sensors = {"lint"};
    run.sensor_baseline = std::move(sensor_baseline);
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    EXPECT_TRUE(store) << store.error().chain();
    auto inserted = store::insert_new_run(*store, {*serialize_workflow_run(run), std::nullopt});
    EXPECT_TRUE(inserted) << inserted.error().chain();
    // Decoded from what the insert returned and not from the local run, so input() takes its
    // expected revision from the store's own version.
    return *decode_workflow_run(*inserted);
  }
  WorkflowRun stored(const std::string& id) {
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    auto value = store::load_session_run(*store, id, "s1", true);
    EXPECT_TRUE(value) << value.error().chain();
    return *decode_workflow_run(*value);
  }
  // Plays another writer who gets to the run between inspection and commit. The transition raises
  // the stored revision, which makes a snapshot taken earlier out of date.
  void change(const std::string& id, const std::function<void(AnyJson&)>& edit) {
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    ASSERT_TRUE(store::transition_run(*store, id, "s1", [&](AnyJson& value) -> Result<void> {
      edit(value);
      return ok();
    }));
  }
  // Revision and attempt count are copied from `run` as it is now, so a test calls this before
  // change() when it wants a stale snapshot. A null result leaves in.result empty, as a resume
  // needs it; any other result gets the id of the last attempt.
  InspectedStepResult input(const WorkflowRun& run, AnyJson result) {
    InspectedStepResult in;
    in.database_path = database_;
    in.run_id = run.id;
    in.session_id = "s1";
    in.driver = "d1";
    in.operation = "next";
    in.expected_revision = run.revision;
    in.expected_attempts = run.attempts.size();
    if (!result.is_null()) {
      result["id"] = run.attempts.back().id;
      in.result = std::move(result);
    }
    // A key for each run keeps the rows of several cases apart in one database file. It is stored
    // in the workspace column, by which history() looks them up.
    in.history_key = "key-" + run.id;
    return in;
  }
  std::vector<CheckHistoryRow> history(const std::string& workspace) {
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    // Ordering by id gives the rows in the order they were written, which the tests compare
    // position by position.
    auto query = store->connection.prepare(
        "SELECT workspace,command,kind,at,outcome FROM check_history WHERE workspace=? ORDER BY "
        "id");
    query->bind(1, workspace);
    std::vector<CheckHistoryRow> rows;
    while (*query->step()) {
      rows.push_back({query->column_text(0), query->column_text(1), query->column_text(2),
                      query->column_int(3), query->column_text(4)});
    }
    return rows;
  }
};

TEST_F(InspectedStep, AVerificationStepsChecksBecomeHistoryRows) {
  // Only two of the four verification entries can become rows: the third has no command and the
  // fourth is a string instead of an object.
  const AnyJson result = {
      {"status", "failed"},
      {"verification", AnyJson::array({{{"command", "make test"}, {"exit", 0}},
                                       {{"command", "make e2e"}, {"exit", 1}, {"rerunExit", 0}},
                                       {{"exit", 1}},
                                       "make lint"})},
      {"sensors", AnyJson::array({{{"command", "lint"}, {"exit", 1}}})}};
  struct Case {
    const char* name;
    WorkflowStage stage;
    std::vector<AnyJson> sensor_baseline;
    AnyJson result;
    std::vector<std::pair<std::string, std::string>> rows;  // command, kind
  };
  const std::vector<AnyJson> baseline = {{{"command", "lint"}, {"exit", 0}}};
  AnyJson not_a_list = result;
  // A single check as an object, not wrapped in a list, is passed over and does not fail the
  // commit.
  not_a_list["verification"] = {{"command", "make test"}, {"exit", 0}};
  // Contract rows come from `verification` and stand before the project rows from `sensors`. The
  // lint check becomes a row only if the run has a sensor baseline, and stages other than the two
  // verifying ones write none, though they get the same result.
  const Case cases[] = {
      {"verify with project checks",
       WorkflowStage::verify,
       baseline,
       result,
       {{"make test", "contract"}, {"make e2e", "contract"}, {"lint", "project"}}},
      {"verify without a sensor baseline",
       WorkflowStage::verify,
       {},
       result,
       {{"make test", "contract"}, {"make e2e", "contract"}}},
      {"integration verify",
       WorkflowStage::integration_verify,
       baseline,
       result,
       {{"make test", "contract"}, {"make e2e", "contract"}, {"lint", "project"}}},
      {"verification not a list", WorkflowStage::verify, {}, not_a_list, {}},
      {"worker", WorkflowStage::worker, baseline, result, {}},
      {"judge", WorkflowStage::judge, baseline, result, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const WorkflowRun run = add_run("r" + std::to_string(++n), c.stage, c.sensor_baseline);
    InspectedStepResult in = input(run, c.result);
    // Test files and readings are handed in for every stage, so the worker and judge cases show
    // that these stages do not store them.
    in.tests_added = {{"src/a.test.ts", "expect(a).toBe(1)"}};
    in.sensor_readings = SensorReadings{.weak_tests = {{"src/a.test.ts", 0.8}}};
    // Taken just before the commit, as the lower bound for the time written to the rows.
    const std::uint64_t before = store::now_unix_ms();
    auto committed = commit_inspected_step_result(in);
    ASSERT_TRUE(committed) << c.name << ": " << committed.error().chain();
    const auto rows = history(in.history_key);
    ASSERT_EQ(rows.size(), c.rows.size()) << c.name;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(std::pair(rows[i].command, rows[i].kind), c.rows[i]) << c.name;
      EXPECT_EQ(rows[i].at, rows[0].at) << c.name;  // one time for the whole step
      EXPECT_GE(static_cast<std::uint64_t>(rows[i].at), before) << c.name;
    }
    // In this table a case has either no rows or at least two, so the second index is valid. Exit
    // 0 gives the pass; exit 1 with a rerun of 0 gives the flaky one.
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].outcome, "pass");
      EXPECT_EQ(rows[1].outcome, "flaky");
    }
    const WorkflowRun after = stored(run.id);
    EXPECT_TRUE(after.attempts[0].receipt_hash.has_value()) << c.name;  // the engine applied it
    const bool verification =
        c.stage == WorkflowStage::verify || c.stage == WorkflowStage::integration_verify;
    EXPECT_EQ(after.tests_added.size(), verification ? 1u : 0u) << c.name;
    EXPECT_EQ(after.sensor_readings.has_value(), verification) << c.name;
  }
}

TEST_F(InspectedStep, TheRunMustBeTheOneInspectedAndDrivenByTheRequester) {
  const AnyJson result = {
      {"status", "failed"},
      {"verification", AnyJson::array({{{"command", "make test"}, {"exit", 0}}})}};
  // A trace meanwhile raises the revision but adds no attempt: still applied.
  WorkflowRun run = add_run("traced", WorkflowStage::verify);
  InspectedStepResult in = input(run, result);
  // The snapshot now holds an older revision than the store, but the same number of attempts.
  change(run.id, [](AnyJson& value) { value["attempts"][0]["usage"] = {{"input", 5}}; });
  ASSERT_TRUE(commit_inspected_step_result(in));
  EXPECT_EQ(history(in.history_key).size(), 1u);

  struct Case {
    const char* name;
    std::function<void(AnyJson&)> meanwhile;
    std::function<void(InspectedStepResult&)> request;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"a new revision and a new attempt",
       [](AnyJson& value) {
         // The attempt is closed and copied as a new running one. The store then holds one attempt
         // more than the snapshot counted, and that is what the commit refuses.
         value["attempts"][0]["status"] = "failed";
         AnyJson next = value["attempts"][0];
         next["id"] = "extra";
         next["status"] = "running";
         value["attempts"].push_back(next);
       },
       nullptr, kAdvancedDuringInspection},
      {"another driver", nullptr, [](InspectedStepResult& r) { r.driver = "d2"; },
       kExecutorReplaced},
  };
  int n = 0;
  for (const auto& c : cases) {
    run = add_run("moved" + std::to_string(++n), WorkflowStage::verify);
    in = input(run, result);
    // Has to follow input(), or the snapshot would already include the change and nothing would be
    // refused.
    if (c.meanwhile) change(run.id, c.meanwhile);
    if (c.request) c.request(in);
    // Read after the change made meanwhile, so the comparison below shows only what the refused
    // commit itself did: nothing, not even a new revision.
    const WorkflowRun before = stored(run.id);
    auto refused = commit_inspected_step_result(in);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text(), c.refusal) << c.name;
    EXPECT_EQ(stored(run.id), before) << c.name;
    EXPECT_TRUE(history(in.history_key).empty()) << c.name;
  }
}

TEST_F(InspectedStep, AResumeAdoptsOnlyARunWaitingForItsExecutor) {
  WorkflowRun run = add_run("adopt", WorkflowStage::worker);
  // A resume brings no step result, only the new driver and the user's turns.
  InspectedStepResult in = input(run, nullptr);
  in.operation = "resume";
  in.driver = "d2";
  in.user_turns = std::vector<std::string>{"Fix the parser", "and keep the API"};
  // Its last attempt still runs.
  change(run.id, [](AnyJson& value) { value["adoptionPending"] = true; });
  auto refused = commit_inspected_step_result(in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kAdoptFirst);
  EXPECT_EQ(stored(run.id).driver, "d1");

  change(run.id, [](AnyJson& value) { value["attempts"][0]["status"] = "cancelled"; });
  // Both changes raised the revision after the snapshot, so the request is brought up to date
  // before it is tried again.
  in.expected_revision = stored(run.id).revision;
  ASSERT_TRUE(commit_inspected_step_result(in));
  const WorkflowRun adopted = stored(run.id);
  EXPECT_EQ(adopted.driver, "d2");
  // Adoption clears the waiting mark in the same commit that sets the driver.
  EXPECT_FALSE(adopted.adoption_pending);
  EXPECT_EQ(adopted.user_turns, (std::vector<std::string>{"Fix the parser", "and keep the API"}));
}

TEST_F(InspectedStep, HistoryKeepsTheNewestFiftyThousandRows) {
  auto store = store::open_workflow_store(database_, store::current_host_epoch());
  ASSERT_TRUE(store);
  // One row over the limit: with 50000 kept, the rows get ids 1 to 50001 and id 1 is dropped, so
  // the smallest id left is 2.
  std::vector<CheckHistoryRow> rows(store::kCheckHistoryRows + 1,
                                    {"w", "make test", "contract", 1, "pass"});
  ASSERT_TRUE(store::record_check_history(store->connection, rows));
  const std::string count = "SELECT COUNT(*) FROM check_history";
  EXPECT_EQ(query_int(database_, count), store::kCheckHistoryRows);
  EXPECT_EQ(query_int(database_, "SELECT MIN(id) FROM check_history"), 2);
  // The limit holds for the whole table and not for each workspace: a row for "v" pushes out the
  // oldest row of "w", and the smallest id moves on to 3.
  ASSERT_TRUE(
      store::record_check_history(store->connection, {{"v", "lint", "project", 2, "fail"}}));
  EXPECT_EQ(query_int(database_, count), store::kCheckHistoryRows);
  EXPECT_EQ(query_int(database_, "SELECT MIN(id) FROM check_history"), 3);
}

TEST_F(InspectedStep, AFailedHistoryWriteLeavesTheAppliedResult) {
  const WorkflowRun run = add_run("full-disk", WorkflowStage::verify);
  {
    // The trigger makes every insert into the history fail while all other tables stay writable.
    // It is part of the database file, so it also acts on the connection the commit opens.
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    ASSERT_TRUE(
        store->connection.execute("CREATE TRIGGER full_disk BEFORE INSERT ON check_history BEGIN "
                                  "SELECT RAISE(ABORT,'disk full'); END"));
  }
  InspectedStepResult in =
      input(run, {{"status", "failed"},
                  {"verification", AnyJson::array({{{"command", "make test"}, {"exit", 0}},
                                                   {{"command", "b"}, {"exit", 0}}})}});
  auto committed = commit_inspected_step_result(in);
  // The run change is kept and the commit reports success, although neither of the two checks
  // could be recorded. The history is a by-product, and its loss must not undo a step that was
  // applied.
  ASSERT_TRUE(committed) << committed.error().chain();
  EXPECT_TRUE(stored(run.id).attempts[0].receipt_hash.has_value());
  EXPECT_EQ(query_int(database_, "SELECT COUNT(*) FROM check_history"), 0);
}

}  // namespace
}  // namespace quorvel::workflow
