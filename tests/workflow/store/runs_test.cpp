// Run creation and the transition frame on a real file: what a changed and
// an unchanged transition write, trace updates, quarantine, admission.
#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "workflow/store/store_fixture.h"

namespace quorvel::workflow::store {
namespace {
using namespace testing_support;
namespace fs = std::filesystem;

// Member order matters: path_ is built from dir_ and store_ from path_. Destruction runs in
// reverse, so the store closes before its folder is removed.
class WorkflowRuns : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path path_ = dir_ / "runtime.sqlite";
  WorkflowStore store_ = open_store(path_);

  // Queries go through the path and not through store_, so they see what was committed to the
  // file.
  std::int64_t count(const std::string& sql) { return query_int(path_, sql); }
};

// One run goes through a transition that alters nothing and then one that finishes it, and every
// table a transition may touch is compared after each.
TEST_F(WorkflowRuns, ChangedTransitionWritesOneRevisionAndUnchangedWritesNothing) {
  ASSERT_TRUE(insert_new_run(store_, {make_run("r1", "s1", "/w1"), 0}));
  EXPECT_EQ(count("SELECT sequence FROM changes WHERE run_id='r1'"), 1);

  // The callback succeeds without touching the JSON. The call must still return the run, with the
  // revision and the change counter both staying at 1.
  auto same = transition_run(store_, "r1", "s1", [](Json&) { return ok(); });
  ASSERT_TRUE(same) << same.error().chain();
  EXPECT_EQ(count("SELECT revision FROM runs WHERE id='r1'"), 1);
  EXPECT_EQ(count("SELECT value FROM counters"), 1);

  // Several fields change in one callback but count as one step: the revision goes from 1 to 2,
  // one event joins the one written at insert, and the run takes change number 2. The completed
  // status also clears the active column.
  auto done = transition_run(store_, "r1", "s1", [](Json& run) {
    run["status"] = "completed";
    run["attempts"][0]["status"] = "completed";
    run["driver"] = "driver-2";
    return ok();
  });
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ((*done)["revision"], 2);
  EXPECT_EQ(count("SELECT active FROM runs WHERE id='r1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE run_id='r1'"), 2);
  EXPECT_EQ(count("SELECT sequence FROM changes WHERE run_id='r1'"), 2);
  // Attempts live in their own table, so the new attempt status has to be found there. The run's
  // own state keeps just the ids, and load_session_run puts the full attempts back in their place.
  EXPECT_NE(query_text(path_, "SELECT state FROM attempts WHERE id='r1-a1'").find("completed"),
            std::string::npos);
  // The stored row lists attempts by id and reads back whole.
  EXPECT_EQ(Json::parse(query_text(path_, "SELECT state FROM runs"))["attempts"],
            Json::array({"r1-a1"}));
  auto back = load_session_run(store_, "r1", "s1", true);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ((*back)["attempts"][0]["status"], "completed");
}

TEST_F(WorkflowRuns, TraceUpdateWritesNoCheckpointAndFailuresRollBack) {
  ASSERT_TRUE(insert_new_run(store_, {make_run("r1", "s1", "/w1"), std::nullopt}));
  // Appending to an attempt's trace is a change, so the revision rises to 2, but it is no step of
  // the workflow. The events table keeps the single row from the insert.
  ASSERT_TRUE(transition_run(store_, "r1", "s1", [](Json& run) {
    run["attempts"][0]["events"].push_back("tool call");
    return ok();
  }));
  EXPECT_EQ(count("SELECT revision FROM runs"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 1);

  // The callback changes the status before it fails. Neither that change nor a new revision may
  // reach the file, and the callback's message is passed on as it is.
  auto failed = transition_run(store_, "r1", "s1", [](Json& run) -> Result<void> {
    run["status"] = "blocked";
    return fail("Step refused");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Step refused");
  EXPECT_EQ(count("SELECT revision FROM runs"), 2);
  EXPECT_EQ(count("SELECT active FROM runs"), 1);

  // A run asked for under another session gives the same answer as a run that does not exist.
  auto other = transition_run(store_, "r1", "s2", [](Json&) { return ok(); });
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), kNoRows);
}

TEST_F(WorkflowRuns, UnreadableRunIsQuarantinedOnceAndRefusedAfter) {
  ASSERT_TRUE(insert_new_run(store_, {make_run("r1", "s1", "/w1"), std::nullopt}));
  // Valid JSON that lists an attempt with no row in the attempts table. Parsing works, and the
  // failure comes only when the attempts are put back together.
  ASSERT_TRUE(
      store_.connection.execute("UPDATE runs SET state='{\"id\":\"r1\",\"attempts\":[\"gone\"]}'"));
  auto first = transition_run(store_, "r1", "s1", [](Json&) { return ok(); });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), std::string(kEvidenceUnreadable) + "Workflow attempt is missing" +
                                      std::string(kStopToRelease));
  // The call is refused, yet the quarantine itself is committed: the revision rises to 2 and the
  // exact stored text is kept in corrupt_records.
  EXPECT_EQ(count("SELECT revision FROM runs"), 2);
  EXPECT_EQ(query_text(path_, "SELECT raw FROM corrupt_records WHERE key='r1'"),
            "{\"id\":\"r1\",\"attempts\":[\"gone\"]}");
  // From the second call on, the run is turned away because of the existing quarantine, with a
  // different message and no further writes. Without that, each try would add a revision.
  auto second = transition_run(store_, "r1", "s1", [](Json&) { return ok(); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), kQuarantinedRefusal);
  EXPECT_EQ(count("SELECT revision FROM runs"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM corrupt_records"), 1);

  // A text that is not JSON: the reader's own message, with no layer of ours.
  ASSERT_TRUE(insert_new_run(store_, {make_run("r2", "s1", "/w2"), std::nullopt}));
  ASSERT_TRUE(store_.connection.execute("UPDATE runs SET state='not json' WHERE id='r2'"));
  auto garbled = transition_run(store_, "r2", "s1", [](Json&) { return ok(); });
  ASSERT_FALSE(garbled);
  // The expected middle part is taken from the parser at run time, so the test does not depend on
  // its wording.
  EXPECT_EQ(garbled.error().text(), std::string(kEvidenceUnreadable) +
                                        json::parse_document("not json").error().text() +
                                        std::string(kStopToRelease));
}

TEST_F(WorkflowRuns, AdmissionRefusalsComeInTheirOrder) {
  ASSERT_TRUE(insert_new_run(store_, {make_run("held", "s0", "/w1"), std::nullopt}));
  // Both sessions have fence number 1; the last column is what marks "retired" as closed for good.
  // The lease is written under the current host epoch, so it belongs to a running instance.
  ASSERT_TRUE(
      store_.connection.execute("INSERT INTO session_fences VALUES ('fenced',1,0);"
                                "INSERT INTO session_fences VALUES ('retired',1,1);"
                                "INSERT INTO tool_leases VALUES ('/leased','s1/scope','[]',1,'" +
                                current_host_epoch() + "');"));
  // Each request is built to meet one obstacle only. The second launch carries fence 0 while its
  // session has moved on to 1, so it counts as cancelled in between. The reused id asks for the
  // free "/w6", so the workspace cannot be the reason for that refusal.
  struct Case {
    const char* name;
    NewRun request;
    std::string expected;
  };
  const Case cases[] = {
      {"retired",
       {make_run("n1", "retired", "/w5"), std::nullopt},
       "This executor or workspace has been retired; start a new task or use its current "
       "workspace"},
      {"fenced since",
       {make_run("n2", "fenced", "/w5"), 0},
       "Workflow launch was cancelled during artifact inspection"},
      {"lease",
       {make_run("n3", "s1", "/leased"), std::nullopt},
       "An agent is still writing this worktree; wait for its tool to finish"},
      {"id taken",
       {make_run("held", "s1", "/w6"), std::nullopt},
       "Workflow ID held already exists"},
      {"workspace held",
       {make_run("n4", "s1", "/w1"), std::nullopt},
       "This checkout is reserved by the workflow “Fix held” (build) in task s0, which is still "
       "running. Open that task's runs in Workflows and finish or cancel the run, then send this "
       "request "
       "again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = insert_new_run(store_, c.request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.expected);
  }
  // Only the run "held" remains, so none of the refused requests left a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
  // An analysis run may share the held workspace.
  EXPECT_TRUE(
      insert_new_run(store_, {make_run("look", "s1", "/w1", "running", true), std::nullopt}));
}

// The stop is asked before the transaction and again once the store's
// write lock is held, and outranks every other refusal.
TEST_F(WorkflowRuns, AStoppedRequestStoresNoRun) {
  for (const int stopped_at : {1, 2}) {
    SCOPED_TRACE(stopped_at);
    int asked = 0;
    // The callback counts its calls and says stop from the chosen one on. For 2 it answers no and
    // then yes, which lets the request pass the first question and be stopped at the one under the
    // write lock.
    NewRun request{make_run("n1", "retired", "/w1"), 5, std::nullopt,
                   [&] { return ++asked >= stopped_at; }};
    auto refused = insert_new_run(store_, request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kRequestStopped);
    // No further question is asked once the answer was yes.
    EXPECT_EQ(asked, stopped_at);
    EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 0);
  }
}

// A running holder keeps its workspace and the newcomer is refused. A holder waiting for
// reconciliation is cancelled instead, and the new run takes its place.
TEST_F(WorkflowRuns, DisconnectedHolderIsCancelledWithTheNewRun) {
  Json old = make_run("old", "s0", "/w1", "needs_reconciliation");
  old["attempts"][0]["stage"] = "worker";
  ASSERT_TRUE(insert_new_run(store_, {old, std::nullopt}));
  // Written straight to the table with no outcome, so a value found there later comes from the
  // admission.
  ASSERT_TRUE(store_.connection.execute(
      "INSERT INTO judgements(at,subject,hook,question,kind,value,backend) VALUES "
      "(5000,'old','worker','stuck','noul',0.1,'typesafe')"));
  auto admitted = insert_new_run(store_, {make_run("new", "s1", "/w1"), std::nullopt});
  ASSERT_TRUE(admitted) << admitted.error().chain();
  EXPECT_EQ(count("SELECT active FROM runs WHERE id='old'"), 0);
  // The holder goes through an ordinary change, from revision 1 to 2, rather than being deleted.
  EXPECT_EQ(count("SELECT revision FROM runs WHERE id='old'"), 2);
  EXPECT_EQ(Json::parse(query_text(path_, "SELECT state FROM runs WHERE id='old'"))["status"],
            "cancelled");
  EXPECT_EQ(count("SELECT active FROM runs WHERE id='new'"), 1);
  // The holder's judgements are settled in the same commit: its worker
  // attempt closed as cancelled, so "stuck" came true.
  EXPECT_EQ(count("SELECT outcome FROM judgements WHERE subject='old'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM judgements WHERE subject='old' AND settled_at IS NOT NULL"),
            1);
  // The holder's change gets the lower number, so a reader following the sequence sees the
  // workspace released before the new run appears in it.
  EXPECT_GT(count("SELECT sequence FROM changes WHERE run_id='new'"),
            count("SELECT sequence FROM changes WHERE run_id='old'"));
}

// Superseding the waiting analyses is a separate step after the new run is stored. Its failure
// must not undo the run or turn the answer into an error.
TEST_F(WorkflowRuns, ANewAnalysisSupersedesWaitingAnalysesAndStandsWhenThatFails) {
  ASSERT_TRUE(insert_new_run(
      store_, {make_run("waiting", "s1", "/w/a", "needs_reconciliation", true), std::nullopt}));
  // The trigger fails updates of this one row only. Inserting a new run still works, so the error
  // hits the superseding step and nothing else.
  ASSERT_TRUE(
      store_.connection.execute("CREATE TRIGGER stuck BEFORE UPDATE ON runs WHEN old.id='waiting' "
                                "BEGIN SELECT RAISE(ABORT,'disk I/O error'); END"));
  // The waiting analysis cannot be superseded; the new run is committed and
  // the start is answered with it.
  auto started = insert_new_run(store_, {make_run("new", "s1", "/w/b", "running", true), 0});
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(count("SELECT active FROM runs WHERE id='new'"), 1);
  // The waiting run is untouched, so both analyses are active for now.
  EXPECT_EQ(count("SELECT active FROM runs WHERE id='waiting'"), 1);

  ASSERT_TRUE(store_.connection.execute("DROP TRIGGER stuck"));
  // With the trigger gone, the next start picks up the analysis that the earlier one could not
  // supersede.
  ASSERT_TRUE(insert_new_run(store_, {make_run("newer", "s1", "/w/c", "running", true), 0}));
  const Json waiting = Json::parse(query_text(path_, "SELECT state FROM runs WHERE id='waiting'"));
  EXPECT_EQ(waiting["status"], "cancelled");
  EXPECT_EQ(waiting["reason"], "Superseded by a later run of this workflow");
  EXPECT_EQ(count("SELECT active FROM runs WHERE id='waiting'"), 0);
  // Only waiting analyses are superseded; a running one stays active beside the newer run.
  EXPECT_EQ(count("SELECT active FROM runs WHERE id='new'"), 1);  // running, not waiting
}

}  // namespace
}  // namespace quorvel::workflow::store
