// "judge" and the goal reading of a start, asked of a scripted classifier on
// loopback and logged into the workflow store of the test home: a named
// set's decision, the subject of its rows, the reader's own questions, and
// every way of not answering.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fakes/scripted_http/scripted_http_server.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"
#include "workflow/records/sample_run.h"
#include "workflow/runs/host_operations.h"
#include "workflow/store/lookups.h"
#include "workflow/store/store_fixture.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::ScriptedHttpServer;

// The test server scripts its replies for this path and the backend's URL ends in it, so both must
// use the same constant for an ask to be answered.
constexpr const char* kPath = "/v1/classify";
// One high and one low probability, so a single reply gives one true and one false flag in the
// decision: 0.9 becomes "answered":true and 0.1 becomes "drifting":false.
constexpr const char* kReaderAnswers =
    R"({"answers":{"answered":{"type":"noul","noul":0.9},"drifting":{"type":"noul","noul":0.1}},"model":"juvo-3"})";

// Points a workspace route at the scripted server. The address comes from the running server, so
// the backend has to be built after the server exists; operations() therefore builds it inside its
// loader, when a request asks for it.
intake::ClassifierBackend backend_for(const ScriptedHttpServer& server) {
  intake::ClassifierBackend backend;
  backend.primary = intake::PrimaryRoute{intake::PrimaryRoute::Kind::Workspace,
                                         server.base_url() + kPath, "key", "juvo", "vault"};
  backend.client = std::make_shared<http::Client>(std::chrono::milliseconds(8000));
  // Both client fields share one object, so an ask lands on the same server whichever of the two
  // carries it.
  backend.workspace_client = backend.client;
  return backend;
}

// Fixture for requests sent through the real handler with the classifier replaced by a scripted
// one. Each test gets its own checkout, server and session id, but the database is shared, so row
// counts mean something only for subjects no other test uses. Member order matters: checkout_ is
// built from dir_, which must come first.
class WorkflowJudge : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path checkout_ = dir_ / "checkout";
  // Lies in the test home, not in dir_, so rows outlive the test that wrote them.
  fs::path database_ = store::workflow_database_path(testing::test_home());
  ScriptedHttpServer server_;
  // Read when a request loads the classifier, so a test can set it to false between two requests
  // to act out a host with none configured.
  bool configured_ = true;
  WorkflowRequestContext context_;
  // One store for the whole process: every test's session and runs are its own.
  std::string session_ =
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
      std::to_string(++tests_run_);
  // A static with a constant initializer is ready before a fixture is built, so session_ may use
  // it although it is declared above. The count keeps ids apart even when the same test runs twice
  // in one process: the name ends in "-1" the first time and in a higher number later.
  static inline int tests_run_ = 0;

  // The directory must exist before workspace() is called, because fs::canonical throws on a
  // missing path.
  void SetUp() override {
    fs::create_directories(checkout_);
    context_.database_path = database_;
    context_.session_id = session_;
    context_.working_directory = checkout_.string();
  }

  // Takes the default host services and swaps only the classifier loader. The loader captures the
  // fixture, so the returned object must not outlive the test.
  HostWorkflowOperations operations() {
    HostServices services = default_host_services();
    services.load_classifier =
        [this](const WorkflowRequestContext& context) -> std::optional<intake::ClassifierBackend> {
      // Also checks that the handler hands the request's own context on to the loader, with the
      // directory as the test wrote it.
      EXPECT_EQ(context.working_directory, checkout_.string());
      if (!configured_) return std::nullopt;
      return backend_for(server_);
    };
    return HostWorkflowOperations(std::move(services));
  }
  // Lays the test's fields over a fixed envelope, where a field of the same name would win, and
  // returns the reply as text. Comparisons are therefore exact, down to key order: the expected
  // replies have "noul" before "type", though the script sends them the other way round.
  std::string judge(Json extra) {
    Json payload{{"quorvel", "workflow"}, {"v", 1}, {"op", "judge"}};
    payload.update(extra);
    auto ops = operations();
    return workflow_reply_text(handle_workflow_request(context_, payload, ops));
  }
  // Counts logged judgements, which the tests expect to be one row for each answered question. The
  // subject is pasted between single quotes, so pass only ids that contain none.
  std::int64_t rows_about(const std::string& subject) {
    return store::testing_support::query_int(
        database_, "SELECT COUNT(*) FROM judgements WHERE subject='" + subject + "'");
  }
  // Opens the store just for the insert and closes it again before the handler opens its own. A
  // failed ASSERT here leaves only this helper; the test goes on with the failure recorded.
  void add_run(Json run) {
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    ASSERT_TRUE(store) << store.error().chain();
    auto inserted = store::insert_new_run(*store, {std::move(run), std::nullopt});
    ASSERT_TRUE(inserted) << inserted.error().chain();
  }
  // The path with symlinks resolved, which is what run records get as their workspace, while the
  // request context carries the plain path. The two can differ where the temp directory sits
  // behind a symlink.
  std::string workspace() const { return fs::canonical(checkout_).string(); }
};

TEST_F(WorkflowJudge, ANamedSetIsAnsweredWithItsDecisionAndLoggedUnderItsSubject) {
  // Two asks follow on this one scripted reply, and the test expects a decision from both, so the
  // server has to go on repeating its last entry.
  server_.script(kPath, {{200, {}, kReaderAnswers, {}}});
  add_run(store::testing_support::make_run(session_ + "-run", session_, workspace()));
  const Json state{{"assigned", "read the parser"}, {"reply", "parser.cpp:12 does it"}};

  // A live run is the subject; its answers decide.
  EXPECT_EQ(
      judge({{"set", "reader"}, {"state", state}, {"runId", session_ + "-run"}}),
      R"({"answers":{"answered":{"noul":0.9,"type":"noul"},"drifting":{"noul":0.1,"type":"noul"}},)"
      R"("decision":{"answered":true,"answeredProbability":0.9,"drifting":false,"driftingProbability":0.1}})");
  // Two questions answered, two rows, and both under the run and not the session. The last check
  // of this test relies on that split.
  EXPECT_EQ(rows_about(session_ + "-run"), 2);
  ASSERT_EQ(server_.requests().size(), 1u);
  const Json sent = Json::parse(server_.requests()[0].body);
  EXPECT_EQ(sent["state"], state);
  // The request named only the set and sent no questions, so these two come from the set itself.
  EXPECT_EQ(sent["questions"].size(), 2u);

  // A run id that names no live run is dropped: the session is the subject.
  ASSERT_NE(
      judge({{"set", "reader"}, {"state", state}, {"runId", "finished-run"}}).find("\"decision\""),
      std::string::npos);
  EXPECT_EQ(rows_about("finished-run"), 0);
  // Only the second ask counts here. Four rows would mean the first had been logged under the
  // session as well.
  EXPECT_EQ(rows_about(session_), 2);
}

// Three outcomes are told apart: a classifier that fails and one that is not configured both give
// the same null reply, while a malformed request gives an error. None of them may leave a row.
TEST_F(WorkflowJudge, EveryWayOfNotAnsweringIsNullAndAnUnknownSetIsAnError) {
  server_.script(kPath, {{500, {}, "down", {}}});
  EXPECT_EQ(judge({{"set", "reader"}, {"state", "x"}}), R"({"answers":null,"decision":null})");
  EXPECT_EQ(rows_about(session_), 0);
  // Taken now as the baseline for the end of the test, where an unchanged count shows that nothing
  // after this point reached the server.
  const auto asked = server_.requests().size();  // the ask and its one retry

  configured_ = false;
  EXPECT_EQ(judge({{"set", "reader"}, {"state", "x"}}), R"({"answers":null,"decision":null})");
  struct Case {
    Json request;
    std::string reply;
  };
  // The classifier is still switched off here, so an error in place of the null reply shows that
  // the request is checked whether or not a backend exists. A set that is not a string is reported
  // with an empty name. The last case names a branch that no run in this session has, yet the
  // complaint is about the questions, so their presence is checked before the branch is looked up.
  const Case cases[] = {
      {{{"set", "rerank"}}, R"({"error":"Unknown judge set: rerank"})"},
      {{{"set", 7}}, R"({"error":"Unknown judge set: "})"},
      // A list set needs its list in the state.
      {{{"set", "results"}, {"state", {{"results", "none"}}}},
       R"({"error":"Unknown judge set: results"})"},
      {{{"set", "reader_judge"}, {"branch", "b1"}},
       R"({"error":"judge needs questions keyed by id"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(judge(c.request), c.reply) << c.request.dump();
  EXPECT_EQ(server_.requests().size(), asked);
  EXPECT_EQ(rows_about(session_), 0);
}

// A reader sends no run id, only its branch, so the run has to be found through the session's live
// branch, and the row is then logged under that run. The later requests cover a bad question id,
// an unknown branch and a missing classifier.
TEST_F(WorkflowJudge, AReadersOwnQuestionsAreCheckedRebuiltAndLoggedUnderItsRun) {
  Json run = store::testing_support::make_run(session_ + "-reader", session_, workspace(),
                                              "running", true);
  // The run and its attempt must name the same stage for the branch below to belong to the step
  // now running.
  run["stage"] = "research";
  run["attempts"][0]["stage"] = "research";
  run["attempts"][0]["branches"] = Json::array({Json::parse(
      R"({"id":"b1","title":"t","goal":"g","provider":"p","model":"m","status":"running",
          "tokenBudget":1,"action":"","summary":"","toolCount":0})")});
  add_run(run);
  server_.script(kPath, {{200, {}, R"({"answers":{"found":{"type":"noul","noul":0.7}}})", {}}});
  // Carries two things the rebuilt question must lose: the spaces around the instructions and the
  // unknown key "extra".
  const Json questions{
      {"found", {{"type", "noul"}, {"instructions", "  Is it there?  "}, {"extra", 1}}}};

  EXPECT_EQ(
      judge({{"set", "reader_judge"}, {"branch", "b1"}, {"questions", questions}, {"state", "s"}}),
      R"({"answers":{"found":{"noul":0.7,"type":"noul"}},"calibrated":true})");
  ASSERT_EQ(server_.requests().size(), 1u);
  // Compares the whole object, so a stray key passed through from the reader would fail the test,
  // not only a wrong text.
  EXPECT_EQ(Json::parse(server_.requests()[0].body)["questions"],
            (Json{{"found", {{"type", "noul"}, {"instructions", "Is it there?"}}}}));
  EXPECT_EQ(rows_about(session_ + "-reader"), 1);

  // The space makes the id invalid. The classifier is still configured at this point, so the final
  // request count shows that the id was refused before an ask was made.
  EXPECT_EQ(judge({{"set", "reader_judge"},
                   {"branch", "b1"},
                   {"questions", {{"bad id", questions["found"]}}}}),
            R"({"error":"question id \"bad id\" must be a short identifier"})");
  // The questions are good this time, which leaves the unknown branch as the only reason to
  // refuse.
  EXPECT_EQ(judge({{"set", "reader_judge"}, {"branch", "gone"}, {"questions", questions}}),
            "{\"error\":\"" + std::string(store::kNoLiveReader) + "\"}");
  // With valid questions and a live branch, a missing classifier is no error: both fields of the
  // reply are null.
  configured_ = false;
  EXPECT_EQ(judge({{"set", "reader_judge"}, {"branch", "b1"}, {"questions", questions}}),
            R"({"answers":null,"calibrated":null})");
  // Still the one ask from the start; the three later requests were settled without the server.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// Follows one prose reply from a worker through the whole request: the classifier is asked about
// it, its answer is turned into a pause, and the stored run is read back to confirm it.
TEST_F(WorkflowJudge, AWorkerThatStoppedShortIsAskedWhyAndTheRunPausesForTheUser) {
  // The host inspects the checkout after the step: a repository with a commit.
  quorvel::testing::git(checkout_, {"init", "-q", "-b", "main"});
  // An empty commit is enough to give the repository a HEAD without adding files.
  quorvel::testing::git(checkout_, {"commit", "-q", "--allow-empty", "-m", "First"});
  WorkflowRun run = sample_run(session_ + "-w", session_, workspace());
  // The driver here and the attempt id below must match the payload's "driver" and result id, or
  // the result would not belong to this run's active attempt.
  run.driver = "d1";
  run.stage = WorkflowStage::worker;
  run.attempts = {sample_attempt("w-a1", WorkflowStage::worker)};
  add_run(*serialize_workflow_run(run));
  // The confidence of 0.95 comes back in the pause reason as "(0.95)", which ties the stored
  // sentence to this very answer.
  server_.script(
      kPath,
      {{200,
        {},
        R"({"answers":{"kind":{"type":"choice","choice":"needs_user_context","confidence":0.95},)"
        R"("retry_same_seat":{"type":"noul","noul":0.2},"human_needed":{"type":"noul","noul":0.9}}})",
        {}}});
  Json payload{{"quorvel", "workflow"},
               {"v", 1},
               {"op", "next"},
               {"driver", "d1"},
               {"runId", run.id},
               {"result",
                {{"id", "w-a1"}, {"status", "completed"}, {"text", "I stopped: which database?"}}}};
  auto ops = operations();
  const auto reply = handle_workflow_request(context_, payload, ops);
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(Json::parse(server_.requests()[0].body)["state"]["seat_output"],
            "I stopped: which database?");
  // Opens the store anew, so the checks read what the handler committed and not what it replied.
  auto store = store::open_workflow_store(database_, store::current_host_epoch());
  ASSERT_TRUE(store);
  auto stored = store::load_session_run(*store, run.id, session_, true);
  ASSERT_TRUE(stored) << stored.error().chain();
  const auto after = decode_workflow_run(*stored);
  ASSERT_TRUE(after);
  // The engine read the stop as a question for the user and paused for it.
  EXPECT_EQ(after->status, WorkflowStatus::paused);
  EXPECT_NE(
      after->reason.value_or("").find("Intake read this as a question only you can answer (0.95)"),
      std::string::npos)
      << after->reason.value_or("");
  // Asks only that something was logged under the run; the number of rows is left open.
  EXPECT_GT(rows_about(run.id), 0);
}

// A run driven through "next" with the classifier on: a fresh plan is
// screened, and the tests a worker added are judged after the verify step.
class ClassifiedSteps : public WorkflowJudge {
 protected:
  // Base members are initialized before those of the derived class, so session_ already holds its
  // unique value here.
  std::string run_id_ = session_ + "-run";

  // The base SetUp has to run first, since it creates the checkout and fills context_. Committing
  // the source file gives a clean starting tree, so a file written later shows up as the worker's
  // change.
  void SetUp() override {
    WorkflowJudge::SetUp();
    fs::create_directories(checkout_ / "src");
    testing::write_file(checkout_ / "src" / "parser.rs", "fn parse() {}\n");
    quorvel::testing::git(checkout_, {"init", "-q", "-b", "main"});
    quorvel::testing::git(checkout_, {"add", "-A"});
    quorvel::testing::git(checkout_, {"commit", "-q", "-m", "First"});
    WorkflowRun run = sample_run(run_id_, session_, workspace());
    // Without attempts the first "next" has no step to resume and admits a new plan.
    run.attempts.clear();
    run.driver = "d1";
    run.project_checks = true;
    run.created_at = store::now_unix_ms();
    add_run(*serialize_workflow_run(run));
  }
  // Sends one "next". A failed `previous` stands for "no ticket yet": the first call passes
  // fail("none") and its `result` is ignored. Otherwise the id, provider and model are copied from
  // the ticket so that the result fits the step it answers, which means `previous` must hold a
  // ticket.
  Result<Reply> next(const Result<Reply>& previous, Json result) {
    Json payload{
        {"quorvel", "workflow"}, {"v", 1}, {"op", "next"}, {"driver", "d1"}, {"runId", run_id_}};
    if (previous) {
      const auto& ticket = (*previous)["ticket"];
      result["id"] = ticket["id"];
      result["provider"] = ticket["definition"]["provider"];
      result["model"] = ticket["definition"]["model"];
      payload["result"] = std::move(result);
    }
    auto ops = operations();
    return handle_workflow_request(context_, payload, ops);
  }
  // Reads the run back from disk through a newly opened store, so it shows what the last request
  // committed.
  WorkflowRun stored() {
    auto store = store::open_workflow_store(database_, store::current_host_epoch());
    auto value = store::load_session_run(*store, run_id_, session_, true);
    EXPECT_TRUE(value) << value.error().chain();
    return *decode_workflow_run(*value);
  }
  // The body of the k-th request the server received, counted from 0.
  Json asked(std::size_t k) { return Json::parse(server_.requests().at(k).body); }
};

// Its "make test" is the check that the verify step later reports with exit 0, and "src" is the
// directory the worker writes in, so the same plan serves both tests below.
constexpr const char* kPlanText =
    R"({"status":"ready","contracts":[{"goal":"Fix the parser","route":"logic","allowed_paths":["src"],)"
    R"("frozen_paths":[],"verification":["make test"],"context_gaps":[],"implementation_notes":""}]})";

// Only 0.91 counts as a finding; 0.5 for "untestable" does not appear in the stored reason. Two of
// the four questions stay unanswered, and that does not stop the screen.
TEST_F(ClassifiedSteps, AScreenFindingSendsTheFreshPlanBackOnce) {
  server_.script(kPath, {{200,
                          {},
                          R"({"answers":{"omits_verification":{"type":"noul","noul":0.91},)"
                          R"("untestable":{"type":"noul","noul":0.5}}})",
                          {}}});
  auto reply = next(fail("none"), nullptr);
  ASSERT_TRUE(reply) << reply.error().text();
  reply = next(reply, {{"status", "completed"}, {"text", kPlanText}});
  ASSERT_TRUE(reply) << reply.error().text();
  // Two requests but one ask: admitting the plan step asks nothing, and only the finished plan is
  // screened.
  ASSERT_EQ(server_.requests().size(), 1u);
  const Json state = asked(0)["state"];
  EXPECT_EQ(state["goal"], "Fix the parser");
  EXPECT_EQ(state["contract"][0]["verification"], Json::array({"make test"}));
  EXPECT_EQ(asked(0)["questions"].size(), 4u);
  EXPECT_EQ((*reply)["ticket"]["stage"], "plan");
  EXPECT_EQ(stored().reason,
            std::optional<std::string>(
                "Intake sent the contract back before the critic: omits_verification (0.91)"));
  // The second plan is not screened again.
  reply = next(reply, {{"status", "completed"}, {"text", kPlanText}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["ticket"]["stage"], "critic");
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The three replies are used up in order, so the weak-test answer reaches the right ask only if
// the first two go to the screen and to the verify step. Empty answers let the run move on at
// both.
TEST_F(ClassifiedSteps, TheTestsAWorkerAddedAreJudgedAfterTheVerifyStep) {
  const char* nothing = R"({"answers":{}})";
  server_.script(kPath,
                 {{200, {}, nothing, {}},
                  {200, {}, nothing, {}},
                  {200, {}, R"({"answers":{"weak_test_0":{"type":"noul","noul":0.8}}})", {}}});
  auto reply = next(fail("none"), nullptr);
  ASSERT_TRUE(reply) << reply.error().text();
  const Json steps[] = {
      {{"status", "completed"}, {"text", kPlanText}},
      {{"status", "completed"}, {"text", R"({"verdict":"pass","risk":"low","reason":"ok"})"}},
      {{"status", "completed"}, {"text", R"({"status":"completed","summary":"done"})"}},
      {{"status", "completed"}, {"verification", {{{"command", "make test"}, {"exit", 0}}}}},
  };
  for (const auto& result : steps) {
    // The file is written while the worker's ticket is open and before its result goes back, so
    // the host finds it as a change made during that step.
    if ((*reply)["ticket"]["stage"] == "worker") {
      testing::write_file(
          checkout_ / "src" / "parser_test.go",
          "package parser\n\nfunc TestParse(t *testing.T) {\n\tt.Fatal(\"no\")\n}\n");
    }
    reply = next(reply, result);
    ASSERT_TRUE(reply) << reply.error().text();
  }
  // The screen, the verify step's reading of its answer, then the check changes.
  ASSERT_EQ(server_.requests().size(), 3u);
  const Json state = asked(2)["state"];
  ASSERT_EQ(state["tests"].size(), 1u) << state.dump();
  EXPECT_EQ(state["tests"][0]["file"], "src/parser_test.go");
  EXPECT_NE(state["tests"][0]["added"].get<std::string>().find("func TestParse"),
            std::string::npos);
  EXPECT_NE(state["diff"].get<std::string>().find("parser_test.go"), std::string::npos);
  // The 0 in the id pairs the question with tests[0], and so the gate's sentence names that file.
  EXPECT_TRUE(asked(2)["questions"].contains("weak_test_0"));
  // The gate reads the answer as a weak test and sends the change back.
  const std::string stored_run = serialize_workflow_run(stored())->dump();
  // Searches the whole serialized run, so the check does not depend on which field holds the
  // sentence. The answer 0.8 is printed with two decimals, "(0.80)".
  EXPECT_NE(
      stored_run.find(
          "The test code this change adds in `src/parser_test.go` does not pin down the change: it "
          "reads as checking that code ran, not the result the goal asks for (0.80)"),
      std::string::npos)
      << stored_run;
}

// Calls the reader directly, without a request. Three kinds of result are kept apart: no
// classifier at all, a reading (with or without an intake), and a failed ask with its error.
TEST_F(WorkflowJudge, AGoalIsReadFromTheRiskQuestionsAndAFailureIsKept) {
  EXPECT_EQ(read_goal_risk(std::nullopt, "run-g0", Json::object()).kind,
            GoalReading::Kind::no_classifier);

  // Used in order by the three calls below: "change" gives an intake, "chat" gives a reading
  // without one, and the 500 gives a failure.
  server_.script(kPath,
                 {{200,
                   {},
                   R"({"answers":{"intent":{"type":"choice","choice":"change","confidence":0.9}}})",
                   {}},
                  {200,
                   {},
                   R"({"answers":{"intent":{"type":"choice","choice":"chat","confidence":0.9}}})",
                   {}},
                  {500, {}, "down", {}}});
  const Json state{{"goal", "Fix the parser"}, {"user_turns", Json::array({"fix it"})}};
  const auto read = read_goal_risk(backend_for(server_), "run-g1", state);
  ASSERT_EQ(read.kind, GoalReading::Kind::reading);
  ASSERT_TRUE(read.intake);
  EXPECT_EQ(Json::parse(server_.requests()[0].body)["state"], state);
  // No database path was passed in, so finding rows here shows that the function logs to the test
  // home's store by itself.
  EXPECT_GT(rows_about("run-g1"), 0);

  // Answers that make no reading give no route; a failed ask says why.
  const auto unread = read_goal_risk(backend_for(server_), "run-g2", state);
  EXPECT_EQ(unread.kind, GoalReading::Kind::reading);
  EXPECT_FALSE(unread.intake);
  const auto failed = read_goal_risk(backend_for(server_), "run-g3", state);
  EXPECT_EQ(failed.kind, GoalReading::Kind::failed);
  EXPECT_NE(failed.error.find("500"), std::string::npos) << failed.error;
  // A failed ask leaves no row, just as with "judge".
  EXPECT_EQ(rows_about("run-g3"), 0);
}

}  // namespace
}  // namespace quorvel::workflow
