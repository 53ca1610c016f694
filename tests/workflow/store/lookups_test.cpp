// Driver request lookups and run listings on a real file: retirement, the
// judge's fast and slow paths, live readers, unreadable rows listed and
// quarantined once, the change cursor, and the sandbox sweep's question.
#include "workflow/store/lookups.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "workflow/store/listings.h"
#include "workflow/store/store_fixture.h"

namespace quorvel::workflow::store {
namespace {
using namespace testing_support;
namespace fs = std::filesystem;

// These tests store runs in an SQLite file and ask the lookup functions about them: which run a
// driver owns, whether a request may load a run, what has changed since a cursor, and which
// sessions have sandbox work going on. Rows are often altered by plain SQL behind the store's back
// to produce states that normal writes would not leave, such as unreadable JSON or an older schema
// number. Many checks separate a successful "no" from an error, since callers treat the two
// differently. The sandbox sweep's test builds its own bare tables and does not use the fixture.
class WorkflowLookups : public StoreFileTest {};

// A failing assertion in here ends just this helper and not the test that called it, though the
// test is still marked as failed.
void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
}

TEST(LiveSandboxRun, OnlyAnActiveSandboxedRunInProgressCounts) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "runtime.sqlite";
  // There is no file yet. That counts as "no live run" and not as an error, unlike the file with
  // garbage in it at the end of this test.
  EXPECT_EQ(*session_has_live_sandbox_run(path, "s"), false);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The tables have just the columns this test fills. The two attempts belong to r5 and r6, the
  // ids that the fifth and sixth cases receive below.
  exec(db,
       "CREATE TABLE runs(id TEXT, session TEXT, active INTEGER, state TEXT);"
       "CREATE TABLE attempts(id TEXT, run_id TEXT, state TEXT);"
       "INSERT INTO attempts VALUES('a1','r5','{\"status\":\"running\"}');"
       "INSERT INTO attempts VALUES('a2','r6','{\"status\":\"done\"}');");
  // A paused run counts only while one of its attempts is running. Attempts may be given as ids,
  // looked up in the attempts table (s5, s6), or as objects inside the state (s7). State that is
  // not JSON counts as not live.
  struct Case {
    const char* session;
    int active;
    const char* state;
    bool live;
  } cases[] = {
      {"s1", 1, R"({"sandbox":true,"status":"running"})", true},
      {"s2", 1, R"({"sandbox":true,"status":"cancelling"})", true},
      {"s3", 0, R"({"sandbox":true,"status":"running"})", false},
      {"s4", 1, R"({"sandbox":false,"status":"running"})", false},
      {"s5", 1, R"({"sandbox":true,"status":"paused","attempts":["a1"]})", true},
      {"s6", 1, R"({"sandbox":true,"status":"paused","attempts":["a2"]})", false},
      {"s7", 1, R"({"sandbox":true,"status":"paused","attempts":[{"status":"running"}]})", true},
      {"s8", 1, R"({"sandbox":true,"status":"paused","attempts":[]})", false},
      {"s9", 1, "not json", false},
      {"s10", 1, R"({"sandbox":true,"status":"completed"})", false},
  };
  // Run ids come from the position in the table, so cases must keep their order: s5 has to become
  // r5 to meet attempt a1, and s6 has to become r6 to meet a2.
  int n = 0;
  for (const auto& c : cases) {
    exec(db, "INSERT INTO runs VALUES('r" + std::to_string(++n) + "','" + c.session + "'," +
                 std::to_string(c.active) + ",'" + c.state + "')");
  }
  sqlite3_close(db);
  for (const auto& c : cases)
    EXPECT_EQ(*session_has_live_sandbox_run(path, c.session), c.live) << c.session;
  // The quote has to be treated as part of the session name. If it were pasted into the SQL, the
  // added condition would match the live runs and the answer would be true.
  EXPECT_EQ(*session_has_live_sandbox_run(path, "s1' OR 1=1 --"), false);
  // The connection is closed by now, so the file can be overwritten. A file that cannot be read
  // must give an error, because "no live run" would be a wrong answer to act on.
  testing::write_file(path, "not a database");
  EXPECT_FALSE(session_has_live_sandbox_run(path, "s1"));
}

TEST_F(WorkflowLookups, ExecutorRunIsTheActiveRunWithThatDriver) {
  Json driven = make_run("r1", "s1", "/w1");
  driven["driver"] = "d1";
  insert(driven);
  Json settled = make_run("r2", "s1", "/w2", "completed");
  settled["driver"] = "d2";
  insert(settled);
  auto found = find_executor_run(path_, "s1", "d1");
  ASSERT_TRUE(found) << found.error().chain();
  // Two levels are checked: the lookup worked, and it found a run. No match is a success with an
  // empty value.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, "r1");
  // The driver d2 exists, but its run is completed. The other two are a shorter and a longer form
  // of d1, so the comparison must be exact.
  for (const char* other : {"d2", "d", "d1 "}) {
    auto none = find_executor_run(path_, "s1", other);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << other;
  }
}

TEST_F(WorkflowLookups, QuarantinedRunsAreRefusedByRequestKind) {
  insert(make_run("r1", "s1", "/w1"));
  // The last argument picks the kind of request. With false the attempts come with their prompts;
  // with true the light form leaves the prompt empty.
  auto hydrated = load_requested_run(path_, "r1", "s1", false);
  ASSERT_TRUE(hydrated) << hydrated.error().chain();
  EXPECT_EQ(hydrated->attempts.at(0).prompt, "Plan the change.");
  auto light = load_requested_run(path_, "r1", "s1", true);
  ASSERT_TRUE(light) << light.error().chain();
  EXPECT_EQ(light->attempts.at(0).prompt, "");

  // Once the run is quarantined neither kind loads it, but each gets its own message: one for a
  // pulse, one for the request that wants the whole run.
  ASSERT_TRUE(quarantine_record(store_.connection, "runs", "r1", "{}", "broken"));
  auto pulse = load_requested_run(path_, "r1", "s1", true);
  ASSERT_FALSE(pulse);
  EXPECT_EQ(pulse.error().text(), kPulseOnQuarantined);
  auto resume = load_requested_run(path_, "r1", "s1", false);
  ASSERT_FALSE(resume);
  EXPECT_EQ(resume.error().text(), kQuarantinedPreserved);
}

TEST_F(WorkflowLookups, JudgeAnswersAgreeOnBothPaths) {
  insert(make_run("live", "s1", "/w1"));
  insert(make_run("bad", "s1", "/w2"));
  ASSERT_TRUE(quarantine_record(store_.connection, "runs", "bad", "{}", "broken"));
  ASSERT_TRUE(store_.connection.execute("INSERT INTO retired_scopes VALUES ('s1','old')"));
  // Answers and error texts are folded into one list of strings, so the results of the two paths
  // can be compared as a whole.
  const auto answers = [&] {
    std::vector<std::string> out;
    for (const auto& [scope, run] :
         std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {std::nullopt, std::nullopt},
             {"new", std::string("live")},
             {"new", std::string("bad")},
             {"new", std::string("missing")},
             {"old", std::string("live")}}) {
      auto answer = check_judge_executor(path_, "s1", "/w1", scope, run);
      out.push_back(answer ? (*answer ? "true" : "false") : answer.error().text());
    }
    return out;
  };
  // In order: nothing named, a live run, a quarantined run, an unknown run, and a retired scope.
  // The last is an error even though its run is live, so retirement outweighs the state of the
  // run.
  const std::vector<std::string> expected = {"false", "true", "false", "false",
                                             std::string(kExecutorIsRetired)};
  EXPECT_EQ(answers(), expected);
  // An older schema number sends every question to the slow path.
  ASSERT_TRUE(store_.connection.execute("PRAGMA user_version=4"));
  EXPECT_EQ(answers(), expected);
}

TEST_F(WorkflowLookups, LiveReaderMustBeOnARunningResearchStep) {
  Json run = make_run("look", "s1", "/w1", "running", true);
  run["stage"] = "research";
  run["attempts"][0]["stage"] = "research";
  // The reader is a branch inside the research attempt, and both start out as running.
  run["attempts"][0]["branches"] = Json::array({Json::parse(
      R"({"id":"reader-1","title":"t","goal":"g","provider":"p","model":"m","status":"running",
          "tokenBudget":1,"action":"","summary":"","toolCount":0})")});
  insert(run);
  auto found = find_live_reader_run(path_, "s1", "reader-1");
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(found->id, "look");
  // Just the attempt is ended here; the branch keeps its own "running" mark. A reader whose
  // attempt is over must still be refused.
  ASSERT_TRUE(transition_run(store_, "look", "s1", [](Json& r) -> Result<void> {
    r["attempts"][0]["status"] = "completed";
    return ok();
  }));
  auto ended = find_live_reader_run(path_, "s1", "reader-1");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), kNoLiveReader);
}

TEST_F(WorkflowLookups, UnreadableRowIsListedAndQuarantinedOnce) {
  insert(make_run("good", "s1", "/w1", "completed"));
  insert(make_run("bad", "s1", "/w2"));
  insert(make_run("other", "s1", "/w3"));
  // Two kinds of damage: "bad" is no longer JSON, while "other" is valid JSON that names a session
  // different from the one in its row.
  ASSERT_TRUE(store_.connection.execute(
      "UPDATE runs SET state='not json' WHERE id='bad';"
      "UPDATE runs SET state=json_set(state,'$.sessionId','s9') WHERE id='other'"));
  const std::int64_t head = count("SELECT value FROM counters");
  auto page = read_changed_rows(store_, "s1", std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error().chain();
  EXPECT_TRUE(page->reset);
  // Reading has a side effect here: each of the two damaged rows is quarantined, and each
  // quarantine steps the counter once. The cursor already includes both steps.
  EXPECT_EQ(page->cursor, head + 2);
  ASSERT_EQ(page->rows.size(), 3u);
  EXPECT_EQ(page->rows[0].id, "other");
  EXPECT_EQ(page->rows[0].unreadable_error, kIdentityDoesNotMatch);
  EXPECT_FALSE(page->rows[1].run);
  // The quarantine itself counts as a change and takes the row from revision 1 to 2. The original
  // text is kept in corrupt_records.
  EXPECT_EQ(page->rows[1].revision, 2);
  EXPECT_GT(page->rows[1].detected_at, 0u);
  EXPECT_EQ(query_text(path_, "SELECT raw FROM corrupt_records WHERE key='bad'"), "not json");
  ASSERT_TRUE(page->rows[2].run);
  EXPECT_EQ(page->rows[2].run->status, WorkflowStatus::completed);

  // Following the cursor: nothing changed, nothing written.
  auto again = read_changed_rows(store_, "s1", page->cursor, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->reset);
  EXPECT_TRUE(again->rows.empty());
  EXPECT_EQ(again->cursor, page->cursor);
  auto whole = read_listed_runs(store_, "s1", std::nullopt);
  ASSERT_TRUE(whole);
  // A second full listing shows the damaged row at revision 2 again. If it were quarantined on
  // each read, revision and counter would grow and clients would see changes without end.
  EXPECT_EQ((*whole)[1].revision, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM corrupt_records"), 2);

  // A cursor beyond the counter, or a negative one, gives the whole list.
  for (std::int64_t cursor : {page->cursor + 5, std::int64_t{-1}}) {
    auto reset = read_changed_rows(store_, "s1", cursor, std::nullopt);
    ASSERT_TRUE(reset);
    EXPECT_TRUE(reset->reset);
    EXPECT_EQ(reset->rows.size(), 3u);
  }
  // The lower-level listing does not start over; it rejects a negative cursor, so the handling
  // above belongs to read_changed_rows.
  auto direct = read_listed_runs(store_, "s1", -1);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), kInvalidChangeCursor);
}

TEST_F(WorkflowLookups, ForeignWriterIsAnotherSessionsWritingRun) {
  insert(make_run("mine", "s1", "/w1", "completed"));
  // The extra true makes this a run that does not write. It is active in the same folder, yet it
  // is not reported as the owner.
  insert(make_run("look", "s2", "/w1", "running", true));
  auto page = read_changed_rows(store_, "s1", std::nullopt, std::string("/w1"));
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->owner);
  // This run writes in the folder and belongs to s2, so s1 now sees it as the owner. The finished
  // run of s1 does not stand in the way.
  insert(make_run("theirs", "s2", "/w1"));
  page = read_changed_rows(store_, "s1", std::nullopt, std::string("/w1"));
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->owner);
  EXPECT_EQ(page->owner->run_id, "theirs");
  EXPECT_EQ(page->owner->session_id, "s2");
}

TEST_F(WorkflowLookups, WorkingSandboxRunsCountWhilePausedMidStep) {
  struct Case {
    const char* id;
    const char* status;
    bool sandbox;
    bool attempt_running;
    bool working;
  };
  // Case a is paused in the middle of a step and counts; b is paused between steps and does not.
  // Cancelling counts even without a running attempt (d), whereas needs_reconciliation does not
  // count even with one (e).
  const Case cases[] = {
      {"a", "paused", true, true, true},
      {"b", "paused", true, false, false},
      {"c", "running", false, true, false},
      {"d", "cancelling", true, false, true},
      {"e", "needs_reconciliation", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Each case has its own session and folder, so an answer cannot come from the run of another
    // case.
    Json run = make_run(c.id, std::string("s-") + c.id, std::string("/w-") + c.id, c.status);
    run["sandbox"] = c.sandbox;
    if (!c.attempt_running) run["attempts"][0]["status"] = "completed";
    insert(run);
    auto working = has_working_sandbox_run(store_, std::string("s-") + c.id);
    ASSERT_TRUE(working);
    EXPECT_EQ(*working, c.working);
  }
  auto sessions = waiting_cloud_workflow_sessions(store_);
  ASSERT_TRUE(sessions);
  // The list of sessions must agree with the single answers above: a and d are the two cases
  // marked as working.
  EXPECT_EQ(*sessions, (std::vector<std::string>{"s-a", "s-d"}));
  auto waiting = sessions_with_waiting_runs(store_.connection);
  ASSERT_TRUE(waiting);
  // This query follows a wider rule than the one above and finds three sessions among the same
  // five runs.
  EXPECT_EQ(waiting->size(), 3u);
}

}  // namespace
}  // namespace quorvel::workflow::store
