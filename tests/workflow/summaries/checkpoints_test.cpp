// Run summaries, listings and checkpoints on a real store: the fixed JSON
// view, reader consolidation, placeholders, history pages, and an attempt
// read at a revision as it stood then.
#include "workflow/summaries/checkpoints.h"

#include <gtest/gtest.h>

#include "workflow/store/codec.h"
#include "workflow/store/maintenance.h"
#include "workflow/store/store_fixture.h"
#include "workflow/summaries/run_views.h"

namespace quorvel::workflow {
namespace {
using namespace store::testing_support;
using store::Json;
namespace fs = std::filesystem;

class RunHistory : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path path_ = dir_ / "runtime.sqlite";
  store::WorkflowStore store_ = open_store(path_);

  void SetUp() override {
    auto inserted = store::insert_new_run(store_, {make_run("r1", "s1", "/w1"), std::nullopt});
    ASSERT_TRUE(inserted) << inserted.error().chain();
  }
  // Maintenance's reference scan finds every stored object, so it keeps them.
  void expect_every_object_referenced() {
    auto referenced = store::referenced_object_hashes(store_.connection);
    ASSERT_TRUE(referenced);
    auto every = store_.connection.prepare("SELECT hash FROM objects");
    ASSERT_TRUE(every);
    while (*every->step()) EXPECT_TRUE(referenced->contains(every->column_text(0)));
  }
  void change(const std::function<void(Json&)>& edit) {
    auto changed = store::transition_run(store_, "r1", "s1", [&](Json& run) -> Result<void> {
      edit(run);
      return ok();
    });
    ASSERT_TRUE(changed) << changed.error().chain();
  }
  // Rewrites the stored checkpoint of `revision`.
  void edit_checkpoint(std::int64_t revision, const std::function<void(Json&)>& edit) {
    auto read = store_.connection.prepare("SELECT state FROM events WHERE revision=?");
    ASSERT_TRUE(read);
    read->bind(1, revision);
    ASSERT_TRUE(*read->step());
    Json value = Json::parse(read->column_text(0));
    edit(value);
    auto write = store_.connection.prepare("UPDATE events SET state=? WHERE revision=?");
    ASSERT_TRUE(write);
    write->bind(1, store::json_text(value)).bind(2, revision);
    ASSERT_TRUE(write->execute());
  }
};

TEST_F(RunHistory, AnAttemptAtARevisionIsTheAttemptAsItStoodThen) {
  change([](Json& run) { run["attempts"][0]["events"].push_back({{"kind", "tool"}}); });  // rev 2
  change([](Json& run) { run["stage"] = "critic"; });                                     // rev 3
  change([](Json& run) {                                                                  // rev 4
    run["attempts"][0]["status"] = "completed";
    run["attempts"][0]["result"] = "Plan ready";
    run["attempts"][0]["events"].push_back({{"kind", "usage"}});
  });
  change([](Json& run) {  // rev 5: the first result is now only in rev 4's attempt state
    run["attempts"][0]["result"] = "Plan v2";
    run["stage"] = "worker";
  });
  auto then = load_attempt_view(path_, "r1", "s1", 3, "r1-a1");
  ASSERT_TRUE(then) << then.error().chain();
  EXPECT_EQ(then->status, "running");
  EXPECT_FALSE(then->result);
  EXPECT_EQ(then->events.size(), 1u);
  auto now = load_attempt_view(path_, "r1", "s1", std::nullopt, "r1-a1");
  ASSERT_TRUE(now) << now.error().chain();
  EXPECT_EQ(now->status, "completed");
  EXPECT_EQ(now->result, "Plan v2");
  auto at_four = load_attempt_view(path_, "r1", "s1", 4, "r1-a1");
  ASSERT_TRUE(at_four) << at_four.error().chain();
  EXPECT_EQ(at_four->result, "Plan ready");
  EXPECT_EQ(now->events.size(), 2u);
  auto run_then = load_run_at_revision(path_, "r1", "s1", 3);
  ASSERT_TRUE(run_then) << run_then.error().chain();
  EXPECT_EQ(run_then->attempts.at(0).status, "running");

  // Maintenance keeps what only an old checkpoint's attempt state refers to.
  expect_every_object_referenced();

  struct Case {
    std::optional<std::int64_t> revision;
    const char* attempt;
    const char* task;
    std::string_view error;
  };
  const Case cases[] = {
      {2, "r1-a1", "s1", kCheckpointNotFound},  // a trace update leaves no checkpoint
      {-1, "r1-a1", "s1", kInvalidCheckpointRevision},
      {3, "other", "s1", kExecutionNotFound},
      {3, "r1-a1", "s2", kRunNotInTask},
  };
  for (const auto& c : cases) {
    auto refused = load_attempt_view(path_, "r1", c.task, c.revision, c.attempt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.error);
  }
}

// Databases written by earlier versions hold each checkpoint's attempts as
// object references; replays and attempt views read them as before.
TEST_F(RunHistory, CheckpointsOfTheEarlierFormReadAsTheyStood) {
  change([](Json& run) { run["stage"] = "critic"; });  // rev 2
  change([](Json& run) {                               // rev 3
    run["attempts"][0]["status"] = "completed";
    run["attempts"][0]["result"] = "Plan ready";
  });
  change([](Json& run) { run["attempts"][0]["result"] = "Plan v2"; });  // rev 4
  edit_checkpoint(3, [&](Json& value) {
    ASSERT_TRUE(value["attempts"][0].is_object());
    EXPECT_EQ(value["attempts"][0]["id"], "r1-a1");  // the encoded attempt itself
    for (auto& attempt : value["attempts"]) {
      attempt = *store::put_workflow_object(store_.connection, attempt);
    }
  });
  auto attempt = load_attempt_view(path_, "r1", "s1", 3, "r1-a1");
  ASSERT_TRUE(attempt) << attempt.error().chain();
  EXPECT_EQ(attempt->status, "completed");
  EXPECT_EQ(attempt->result, "Plan ready");
  auto replay = load_run_at_revision(path_, "r1", "s1", 3);
  ASSERT_TRUE(replay) << replay.error().chain();
  EXPECT_EQ(replay->attempts.at(0).result, "Plan ready");
  auto earlier = load_run_at_revision(path_, "r1", "s1", 2);
  ASSERT_TRUE(earlier) << earlier.error().chain();
  EXPECT_EQ(earlier->attempts.at(0).status, "running");

  // The old form's nested references keep their objects through maintenance.
  expect_every_object_referenced();

  // A checkpoint that lists an attempt by id has it read from the attempts
  // table, as last stored; the first entry naming the attempt wins.
  edit_checkpoint(2, [](Json& value) {
    Json inline_attempt = value["attempts"][0];
    inline_attempt["result"] = "Inline";
    value["attempts"] = Json::array({"r1-a1", inline_attempt});
  });
  auto listed = load_attempt_view(path_, "r1", "s1", 2, "r1-a1");
  ASSERT_TRUE(listed) << listed.error().chain();
  EXPECT_EQ(listed->status, "completed");
  EXPECT_EQ(listed->result, "Plan v2");
}

TEST_F(RunHistory, CheckpointsPageNewestFirstAndSetUnreadableOnesAside) {
  for (int i = 0; i < 101; ++i)
    change([i](Json& run) { run["goal"] = "goal " + std::to_string(i); });
  // 102 checkpoints: revisions 1 to 102.
  ASSERT_TRUE(store_.connection.execute(
      "UPDATE events SET state='garbage' WHERE run_id='r1' AND revision=50"));
  auto first = list_run_checkpoints(path_, "r1", "s1", std::nullopt);
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_EQ(first->checkpoints.size(), 99u);
  EXPECT_EQ(first->checkpoints.front().revision, 102u);
  ASSERT_TRUE(first->next_before);
  EXPECT_EQ(*first->next_before, 3);
  ASSERT_EQ(first->warnings.size(), 1u);
  // The reader's own message, with no layer of another read.
  EXPECT_EQ(first->warnings[0],
            "Checkpoint 50 is unreadable and has been preserved for diagnosis: " +
                store::unparsable_text("garbage").text());
  EXPECT_EQ(query_int(path_,
                      "SELECT COUNT(*) FROM corrupt_records WHERE source='events' AND "
                      "key='r1/50'"),
            1);
  auto second = list_run_checkpoints(path_, "r1", "s1", first->next_before);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->checkpoints.size(), 2u);
  EXPECT_EQ(second->checkpoints.back().revision, 1u);
  EXPECT_FALSE(second->next_before);
  auto negative = list_run_checkpoints(path_, "r1", "s1", -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text(), kInvalidCheckpointCursor);

  // A replay of the damaged revision keeps its sentence with the reader's cause.
  auto replay = load_run_at_revision(path_, "r1", "s1", 50);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().chain(),
            std::string(kCheckpointUnreadable) + ": " + store::unparsable_text("garbage").text());
  // An attempts row that is not JSON fails the attempt view with the reader's message.
  ASSERT_TRUE(store_.connection.execute("UPDATE attempts SET state='{oops' WHERE id='r1-a1'"));
  auto attempt = load_attempt_view(path_, "r1", "s1", std::nullopt, "r1-a1");
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error().text(), store::unparsable_text("{oops").text());
}

TEST_F(RunHistory, SummaryJsonKeepsItsKeyOrderAndOmissions) {
  change([](Json& run) {
    run["attempts"][0]["events"] = Json::array({{{"kind", "tool"}, {"tool", "read"}}});
    run["attempts"][0]["branches"] = Json::array({Json::parse(
        R"({"id":"b","title":"t","goal":"g","provider":"p","model":"m","status":"running",
            "tokenBudget":1,"action":"","summary":"","report":"long report","toolCount":0})")});
  });
  auto runs = list_session_runs(path_, "s1");
  ASSERT_TRUE(runs) << runs.error().chain();
  ASSERT_EQ(runs->size(), 1u);
  const OrderedJson json = serialize_run_summary(runs->front());
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  const std::vector<std::string> expected = {"id",
                                             "sessionId",
                                             "workflow",
                                             "title",
                                             "workspace",
                                             "sandbox",
                                             "definitionHash",
                                             "status",
                                             "stage",
                                             "reason",
                                             "routeDecision",
                                             "createdAt",
                                             "updatedAt",
                                             "revision",
                                             "goal",
                                             "route",
                                             "retries",
                                             "tokenBudget",
                                             "synthesisReserveTokens",
                                             "timeBudgetMs",
                                             "attempts",
                                             "readers",
                                             "readerNote",
                                             "caveatLevel",
                                             "corruption"};
  EXPECT_EQ(keys, expected);
  const OrderedJson& attempt = json["attempts"][0];
  EXPECT_FALSE(attempt.contains("prompt"));
  EXPECT_FALSE(attempt.contains("fast"));
  EXPECT_EQ(attempt["eventCount"], 1);
  EXPECT_EQ(attempt["lastEvent"], "tool read");
  EXPECT_TRUE(attempt["branches"][0]["report"].is_null());
  EXPECT_FALSE(attempt["branches"][0].contains("sessionKey"));
  EXPECT_TRUE(json["corruption"].is_null());
}

// A free value ("usage") is copied in the summary as its text would read
// back: keys in byte order, each number of its own type.
TEST(RunSummaryJson, UsageKeepsItsKeyOrderAndNumbers) {
  WorkflowRun run = sample_run("r1", "s1", "/w1");
  const AnyJson usage = {{"output", 5}, {"input", -2}, {"cost", {{"total", 0.25}, {"all", 1.0}}}};
  run.attempts.back().usage = usage;
  WorkflowBranch branch;
  branch.id = "b";
  branch.status = "running";
  branch.usage = usage;
  run.attempts.back().branches = {branch};
  const OrderedJson json = serialize_run_summary(summarize_run_records(run));
  const OrderedJson& attempt = json["attempts"].back();
  const OrderedJson as_read = OrderedJson::parse(usage.dump());
  for (const OrderedJson* copied : {&attempt["usage"], &attempt["branches"][0]["usage"]}) {
    EXPECT_EQ(copied->dump(), R"({"cost":{"all":1.0,"total":0.25},"input":-2,"output":5})");
    EXPECT_TRUE((*copied)["output"].is_number_unsigned());
    EXPECT_TRUE((*copied)["input"].is_number_integer() && !(*copied)["input"].is_number_unsigned());
    EXPECT_EQ(*copied, as_read);
  }
}

TEST_F(RunHistory, UnreadableRunIsListedAsItsPlaceholder) {
  ASSERT_TRUE(store_.connection.execute("UPDATE runs SET state='{' WHERE id='r1'"));
  auto page = read_run_changes(path_, "s1", std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error().chain();
  ASSERT_EQ(page->runs.size(), 1u);
  const OrderedJson json = serialize_run_summary(page->runs[0]);
  EXPECT_EQ(json["title"], "Unreadable workflow");
  EXPECT_EQ(json["status"], "needs_reconciliation");
  EXPECT_EQ(json["stage"], "analysis");
  EXPECT_EQ(json["revision"], 2);
  // The JSON reader's own message, as the run's other reads give it.
  EXPECT_EQ(json["reason"], "Workflow record is unreadable: " + store::unparsable_text("{").text() +
                                ". The original evidence is preserved. Stop the executor to "
                                "release its workspace.");
  EXPECT_EQ(json["corruption"], json["reason"]);
  EXPECT_EQ(json["createdAt"], json["updatedAt"]);
}

// A quarantined run's attempts still open from the row as stored, and a
// row that is not JSON gives the parser's text.
TEST_F(RunHistory, AnAttemptOfAQuarantinedRunStillOpens) {
  ASSERT_TRUE(store::quarantine_record(store_.connection, "runs", "r1", "{}", "broken"));
  auto attempt = load_attempt_view(path_, "r1", "s1", std::nullopt, "r1-a1");
  ASSERT_TRUE(attempt) << attempt.error().chain();
  EXPECT_EQ(attempt->id, "r1-a1");
  auto foreign = load_attempt_view(path_, "r1", "s2", std::nullopt, "r1-a1");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), kRunNotInTask);

  ASSERT_TRUE(store_.connection.execute("UPDATE runs SET state='{' WHERE id='r1'"));
  auto unreadable = load_attempt_view(path_, "r1", "s1", std::nullopt, "r1-a1");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), store::unparsable_text("{").text());
}

// A task is listed for an active waiting run, and then with every waiting
// run it has, inactive ones included. A record that reads as paused but does
// not decode lists as a placeholder needing reconciliation; it is not a run
// that waits for the user.
TEST_F(RunHistory, WaitingRunsLeaveOutUnreadableRecords) {
  change([](Json& run) { run["status"] = "paused"; });
  ASSERT_TRUE(store_.connection.execute("UPDATE runs SET active=0 WHERE id='r1'"));
  auto waiting = list_waiting_runs(path_);
  ASSERT_TRUE(waiting) << waiting.error().chain();
  EXPECT_TRUE(waiting->empty());
  ASSERT_TRUE(store::insert_new_run(store_, {make_run("r2", "s1", "/w1"), std::nullopt}));
  auto paused = store::transition_run(store_, "r2", "s1", [](Json& run) -> Result<void> {
    run["status"] = "paused";
    return ok();
  });
  ASSERT_TRUE(paused) << paused.error().chain();
  waiting = list_waiting_runs(path_);
  ASSERT_TRUE(waiting) << waiting.error().chain();
  ASSERT_EQ(waiting->size(), 2u);
  EXPECT_EQ((*waiting)[0].id, "r2");
  EXPECT_EQ((*waiting)[1].id, "r1");
  ASSERT_TRUE(
      store_.connection.execute("UPDATE runs SET state='{\"status\":\"paused\"}' WHERE id='r1'"));
  waiting = list_waiting_runs(path_);
  ASSERT_TRUE(waiting) << waiting.error().chain();
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].id, "r2");
  ASSERT_TRUE(
      store_.connection.execute("UPDATE runs SET state='{\"status\":\"paused\"}' WHERE id='r2'"));
  waiting = list_waiting_runs(path_);
  ASSERT_TRUE(waiting) << waiting.error().chain();
  EXPECT_TRUE(waiting->empty());
}

TEST(ReaderBranches, BestOfEachSlotAcrossResearchAttempts) {
  const auto branch = [](const char* id, const char* status, std::optional<std::string> report) {
    WorkflowBranch b;
    b.id = id;
    b.status = status;
    b.report = std::move(report);
    return b;
  };
  WorkflowAttempt first = sample_attempt("a1", WorkflowStage::research);
  first.branches = {branch("x1", "completed", std::string(10, 'x')), branch("y1", "failed", {}),
                    branch("z1", "completed", {})};
  WorkflowAttempt second = sample_attempt("a2", WorkflowStage::research);
  second.branches = {branch("x2", "failed", {}), branch("y2", "completed", {})};
  WorkflowAttempt third = sample_attempt("a3", WorkflowStage::research);
  third.branches = {branch("x3", "completed", std::string(10, 'y')), branch("y3", "running", {})};
  const auto readers = best_reader_branches({first, second, third});
  ASSERT_EQ(readers.size(), 2u);   // slots of the last research attempt only
  EXPECT_EQ(readers[0].id, "x3");  // equal rank and length: the later one
  EXPECT_EQ(readers[1].id, "y3");  // still running: shown as it is
  EXPECT_TRUE(best_reader_branches({sample_attempt("p", WorkflowStage::plan)}).empty());
}

}  // namespace
}  // namespace quorvel::workflow
