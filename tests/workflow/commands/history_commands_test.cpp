// The history reports on a real store file: check health over the project's
// workspaces, a task's judgements counted after the writes still pending,
// and the calibration view of the stored rows.
#include "workflow/commands/history_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/temp_dir.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/records/sample_run.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::engine {
namespace {

::quorvel::store::SessionIndexItem sandbox_item(std::string id, std::string project) {
  ::quorvel::store::SessionIndexItem row;
  row.session_id = std::move(id);
  // Marks the session as a sandbox. Its checks are stored under the workspace "sandbox:" plus the
  // session id, here "sandbox:box", and the project path ties them to the project.
  row.harness = events::HarnessKind::pi_sandbox();
  row.project_path = std::move(project);
  return row;
}

// Uses the directory itself as the workspace key, so a run in "/repo" matches history rows stored
// under "/repo".
const WorkspaceKeyOf kKeyOf = [](std::string_view,
                                 std::string_view directory) -> Result<std::string> {
  return std::string(directory);
};

// The subject is either a run's id or a session's id; the session report counts both kinds.
store::JudgementRow judgement(std::string subject, std::string hook, std::string question,
                              std::uint64_t at, double value) {
  store::JudgementRow row;
  row.subject = std::move(subject);
  row.hook = std::move(hook);
  row.question = std::move(question);
  row.kind = "noul";
  row.at = at;
  row.value = value;
  row.backend = "juvo";
  row.model = "m1";
  return row;
}

class HistoryCommands : public ::testing::Test {
 protected:
  quorvel::testing::TempDir dir_;
  std::filesystem::path database_ = dir_ / "runtime.sqlite";

  // Opens the store for this one call and closes it on return. A failed ASSERT leaves only this
  // helper, so the calling test goes on.
  void insert(const WorkflowRun& run) {
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    ASSERT_TRUE(store) << store.error().chain();
    ASSERT_TRUE(store::insert_new_run(*store, {*serialize_workflow_run(run), std::nullopt}));
  }

  // Adds one row per outcome, all with time 1 and kind 'project'.
  void history(const std::string& workspace, const std::string& command,
               const std::vector<std::string>& outcomes) {
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    ASSERT_TRUE(store) << store.error().chain();
    auto statement = store->connection.prepare(
        "INSERT INTO check_history(workspace,command,kind,at,outcome) VALUES "
        "(?1,?2,'project',1,?3)");
    ASSERT_TRUE(statement);
    for (const auto& outcome : outcomes) {
      statement->bind(1, workspace).bind(2, command).bind(3, outcome);
      ASSERT_TRUE(statement->execute());
      // SQLite takes new bindings only after a reset, so without it the second outcome could not
      // be stored.
      ASSERT_TRUE(statement->reset());
    }
  }
};

TEST_F(HistoryCommands, CheckHealthReadsTheProjectsWorkspacesIncludingItsSandboxes) {
  auto shared = std::make_shared<const ::quorvel::store::SessionRows>(
      std::vector{sandbox_item("box", "/repo")});
  const SessionRowsReader rows = [shared]() -> Result<::quorvel::store::SharedSessionRows> {
    return shared;
  };
  // No database file has been written yet, and the session has no run; the answer is an empty
  // list, not an error.
  auto none = check_health_reply(database_, "s1", rows, kKeyOf);
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_EQ(none->dump(), "[]");

  // The run is what links session "s1" to "/repo"; the history rows name only a workspace.
  insert(sample_run("r1", "s1", "/repo"));
  history("/repo", "npm test", std::vector<std::string>(12, "pass"));
  // Together with the 12 passes above this makes the 20 runs reported, so the sandbox's rows are
  // added to the project's.
  history("sandbox:box", "npm test", std::vector<std::string>(8, "pass"));
  // The inconclusive run is left out of the count: six outcomes give five runs, four of them
  // failures.
  history("/repo", "make lint", {"fail", "inconclusive", "fail", "pass", "fail", "fail"});
  // Passes more often than "npm test" but belongs to another workspace, so it must not be in the
  // reply.
  history("/elsewhere", "cargo test", std::vector<std::string>(25, "pass"));
  auto reply = check_health_reply(database_, "s1", rows, kKeyOf);
  ASSERT_TRUE(reply) << reply.error().chain();
  EXPECT_EQ(reply->dump(),
            R"([{"command":"make lint","finding":"nearly_always_fails","runs":5,"failures":4,)"
            R"("text":"`make lint` failed 4 of its last 5 runs. A check that nearly always fails )"
            R"(tells no one anything: fix it or stop asking for it."},)"
            R"({"command":"npm test","finding":"never_failed","runs":20,"failures":0,)"
            R"("text":"`npm test` has passed all 20 times it ran. It may not be testing what the )"
            R"(changes touch."}])");
}

TEST_F(HistoryCommands, SessionJudgementsCountTheWritesStillPending) {
  insert(sample_run("r1", "s1", "/repo"));
  // Registered before the thread starts; done inside it, the report could run first and find
  // nothing to wait for.
  const auto pending = intake::register_pending_write();
  std::thread writer([&] {
    // Gives the report time to start before the rows exist, so a total of 2 requires that it
    // waited.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(
        intake::insert_judgement_rows(database_, {judgement("r1", "verify", "overclaims", 5, 0.2),
                                                  judgement("s1", "intake", "subtle", 6, 0.9)}));
    // Comes after the insert, since the release is what lets a waiting report go on to read.
    intake::release_pending_write(pending);
  });
  auto reply = session_judgements_reply(database_, "s1");
  // Joined before the first ASSERT: a failing one returns at once, and destroying a thread that is
  // still joinable ends the process.
  writer.join();
  ASSERT_TRUE(reply) << reply.error().chain();
  EXPECT_EQ((*reply)["total"], 2);
  // "r1" is a run of the session and counts as "workflow"; "s1" is the session itself.
  EXPECT_EQ((*reply)["byPath"].dump(),
            R"([{"name":"session","count":1},{"name":"workflow","count":1}])");
  ASSERT_EQ((*reply)["latest"].size(), 2u);
  // Newest first: the row at time 6 comes before the one at time 5.
  EXPECT_EQ((*reply)["latest"][0]["subject"], "s1");
}

TEST_F(HistoryCommands, CalibrationViewCarriesEachRowsAnswerTimeAndModel) {
  auto empty = judgement_calibration_reply(database_);
  ASSERT_TRUE(empty) << empty.error().chain();
  EXPECT_EQ(empty->dump(), R"({"rows":0,"truncated":false,"questions":[]})");

  // Two sessions answer the same question near opposite ends of the scale, so both rows fall into
  // one group but into different bins.
  ASSERT_TRUE(
      intake::insert_judgement_rows(database_, {judgement("s1", "intake", "subtle", 5, 0.95),
                                                judgement("s2", "intake", "subtle", 9, 0.05)}));
  auto view = judgement_calibration_reply(database_);
  ASSERT_TRUE(view) << view.error().chain();
  EXPECT_EQ((*view)["rows"], 2);
  ASSERT_EQ((*view)["questions"].size(), 1u);
  const auto& question = (*view)["questions"][0];
  EXPECT_EQ(question["hook"], "intake");
  EXPECT_EQ(question["count"], 2);
  // The later of the two times, 5 and 9.
  EXPECT_EQ(question["lastAt"], 9);
  // Both rows name the same model, which is listed once.
  EXPECT_EQ(question["models"].dump(), R"(["m1"])");
  // Ten bins over 0 to 1: 0.05 falls into bin 0 and 0.95 into bin 9.
  EXPECT_EQ(question["histogram"][0], 1);
  EXPECT_EQ(question["histogram"][9], 1);
}

}  // namespace
}  // namespace quorvel::workflow::engine
