// Letting go of runs on a real store file: executor disconnection by driver
// and by keep list, session fences, workspace release, scope retirement, and
// the run loaders used outside transitions.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "workflow/runs/executor_disconnect.h"
#include "workflow/runs/run_loading.h"
#include "workflow/runs/session_fences.h"
#include "workflow/store/store_fixture.h"

namespace quorvel::workflow {
namespace {

namespace fs = std::filesystem;
using store::testing_support::make_run;
using store::testing_support::query_int;
using store::testing_support::query_text;

// The helpers open the store file anew for each write and read it by path, so a test sees what was
// committed to disk rather than objects left in memory. Several tests keep a store of their own
// open at the same time, which means a helper's write must be committed before that connection can
// see it.
class WorkflowOwnership : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path db_ = dir_ / "runtime.sqlite";

  // A run in its own workspace, with a driver and a last attempt in `attempt`.
  void add_run(const std::string& id, const std::string& status, const std::string& driver,
               const std::string& attempt = "running", const std::string& session = "s1") {
    // The status argument sets the run, while the driver and the first attempt's status are
    // patched in before the insert. The two statuses are separate on purpose: tests below show
    // that a running run ends up differently depending on whether its attempt is running or
    // completed.
    store::Json run = make_run(id, session, "/w/" + id, status);
    run["driver"] = driver;
    run["attempts"][0]["status"] = attempt;
    auto store = store::testing_support::open_store(db_);
    // A fatal assertion returns from this helper but not from the calling test, which goes on, so
    // a failed insert is reported here first and then again through the checks that miss the run.
    ASSERT_TRUE(store::insert_new_run(store, {run, std::nullopt}));
  }
  void sql(const std::string& text) {
    auto store = store::testing_support::open_store(db_);
    ASSERT_TRUE(store.connection.execute(text));
  }
  std::string status(const std::string& id) {
    // The status is taken out of the JSON in the state column, so this helper needs a run whose
    // state still parses. Tests that damage a state compare the raw column or look at other
    // columns instead. The id is pasted into the SQL and must not contain a quote.
    return query_text(db_, "SELECT json_extract(state,'$.status') FROM runs WHERE id='" + id + "'");
  }
  std::int64_t revision(const std::string& id) {
    return query_int(db_, "SELECT revision FROM runs WHERE id='" + id + "'");
  }
};

TEST_F(WorkflowOwnership, DisconnectTouchesOnlyTheDriverAndSkipsUnreadableRuns) {
  add_run("a", "running", "d1");
  add_run("b", "running", "d2");
  add_run("c", "running", "d1");
  add_run("done", "completed", "d1");
  // The damaged run keeps driver d1, so the pass for that driver has to meet it and still return
  // success.
  sql("UPDATE runs SET state='not json' WHERE id='c'");
  // A completed run forced to look active checks that the pass goes by the status too. This raw
  // update leaves the revision at 1, so a 2 further down would mean that the pass itself had
  // written the run.
  sql("UPDATE runs SET active=1 WHERE id='done'");
  int flushed = 0;
  std::vector<std::string> changed;
  DisconnectNeighbours neighbours{[&] { ++flushed; },
                                  [&](const std::string& s, bool) { changed.push_back(s); }};

  ASSERT_TRUE(disconnect_workflow_executor(db_, "s1", std::string("d1"), neighbours));
  // The flush is called once for the pass, not once per run.
  EXPECT_EQ(flushed, 1);
  EXPECT_EQ(status("a"), "needs_reconciliation");
  EXPECT_EQ(status("b"), "running");
  // The unreadable run is set aside in corrupt_records instead of failing the pass for its
  // neighbours.
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM corrupt_records WHERE key='c'"), 1);
  EXPECT_EQ(revision("done"), 1);
  EXPECT_TRUE(changed.empty());  // no run came from an issue

  // Again: nothing changes, not even the revision.
  const auto before = revision("a");
  ASSERT_TRUE(disconnect_workflow_executor(db_, "s1", std::string("d1"), neighbours));
  EXPECT_EQ(revision("a"), before);

  // Without a driver the pass covers the whole session, so b, which belongs to d2 and was spared
  // twice, now moves as well.
  ASSERT_TRUE(disconnect_workflow_executor(db_, "s1", std::nullopt, neighbours));
  EXPECT_EQ(status("b"), "needs_reconciliation");
  EXPECT_EQ(query_text(db_, "SELECT json_extract(state,'$.status') FROM runs WHERE id='done'"),
            "completed");
}

TEST_F(WorkflowOwnership, SessionDriverInterruptsRunsOutsideTheKeepList) {
  add_run("kept", "running", "alive");
  // The last attempt is already completed, so the interrupted run can settle at paused. In the
  // disconnect test above, a run whose attempt was still running went to needs_reconciliation
  // instead.
  add_run("gone", "running", "dead", "completed");
  add_run("bad", "running", "dead");
  // Same dead driver but another session: a keep list speaks for its own session, so this run must
  // stay running.
  add_run("other", "running", "dead", "running", "s2");
  sql("UPDATE runs SET state='{' WHERE id='bad'");
  // The third argument lists the drivers that are still alive. Runs of s1 with any other driver
  // are interrupted, here gone and the unreadable bad.
  ASSERT_TRUE(write_run_transition(db_, "s1", {"alive"}));
  EXPECT_EQ(status("kept"), "running");
  EXPECT_EQ(status("gone"), "paused");
  EXPECT_EQ(status("other"), "running");
  EXPECT_EQ(
      query_int(db_, "SELECT COUNT(*) FROM corrupt_records WHERE source='runs' AND key='bad'"), 1);
  // The interruption is a settling revision with its own checkpoint.
  EXPECT_EQ(revision("gone"), 2);
  // Two events stand beside two revisions: one from the insert, one from the interruption.
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM events WHERE run_id='gone'"), 2);
}

TEST_F(WorkflowOwnership, AnIssueRunTellsTheIssueTasks) {
  store::Json run = make_run("i", "s1", "/w/i");
  run["driver"] = "d1";
  run["issue"] = {{"reference", "#4"},
                  {"url", "https://example.invalid/4"},
                  {"title", "Crash"},
                  {"kind", "bug"}};
  {
    // The block drops this store before the disconnect opens the same file by path.
    auto store = store::testing_support::open_store(db_);
    auto inserted = store::insert_new_run(store, {run, std::nullopt});
    ASSERT_TRUE(inserted) << inserted.error().chain();
  }
  std::vector<std::string> changed;
  // A null flush is accepted: the first neighbour may be left out while the notice for issue tasks
  // is still delivered.
  ASSERT_TRUE(disconnect_workflow_executor(
      db_, "s1", std::nullopt,
      {nullptr, [&](const std::string& s, bool) { changed.push_back(s); }}));
  EXPECT_EQ(changed, std::vector<std::string>{"s1"});
}

// Each pass that winds a session's runs down tells the issue tasks once,
// never as completed, and only when it wrote a run that came from an issue.
TEST_F(WorkflowOwnership, PassesTellTheIssueTasksOnlyOfIssueRunsTheyChanged) {
  using Notices = std::vector<std::pair<std::string, bool>>;
  using PassFn = std::function<Result<void>(const fs::path&, const std::string&, Notices&)>;
  // The returned callback refers to the caller's vector and does not copy it, so the vector has to
  // outlive the pass that receives the callback.
  auto recorder = [](Notices& notices) {
    return [&notices](const std::string& s, bool completed) { notices.emplace_back(s, completed); };
  };
  // The pause clock must already be running for a paused run to stay untouched. A paused run
  // without a start time would get one on any change, and that write would raise the revision.
  const store::Json paused_clock_running = {{"pausedAt", 1000}};
  // With this reason already on a cancelling run, a second cancel finds nothing to change.
  const store::Json already_cancelling = {{"reason", "Cancelled by the user"}};
  // Brings three passes with different parameters under one signature, so that the same three
  // scenarios run against each. The still fields describe a run that is already where that pass
  // would take it.
  struct Pass {
    const char* name;
    PassFn run;
    // An issue run the pass leaves exactly as it is.
    const char* still_status;
    const char* still_attempt;
    store::Json still_fields;
  };
  const Pass passes[] = {
      {"disconnect",
       [&](const fs::path& db, const std::string& s, Notices& notices) {
         return disconnect_workflow_executor(db, s, std::nullopt, {nullptr, recorder(notices)});
       },
       "paused", "completed", paused_clock_running},
      {"keep list",
       [&](const fs::path& db, const std::string& s, Notices& notices) {
         // The issue runs and plain runs below have driver d1, which is not in this list, so the
         // pass treats them as abandoned.
         return write_run_transition(db, s, {"alive"}, {nullptr, recorder(notices)});
       },
       "paused", "completed", paused_clock_running},
      {"fence",
       [&](const fs::path& db, const std::string& s, Notices& notices) {
         return fence_session_workflows(db, s, std::nullopt, false, cancel_unfinished_run,
                                        recorder(notices));
       },
       "cancelling", "running", already_cancelling},
  };
  // All passes share one database. Ids and sessions begin with the pass name, for example fence-i1
  // in session fence-moves, so no round meets runs left by an earlier one.
  for (const auto& pass : passes) {
    SCOPED_TRACE(pass.name);
    const std::string p = pass.name;
    auto add_issue_run = [&](const std::string& id, const std::string& session,
                             const std::string& status, const std::string& attempt,
                             const store::Json& fields) {
      store::Json run = make_run(id, session, "/w/" + id, status);
      run["driver"] = "d1";
      run["attempts"][0]["status"] = attempt;
      run["issue"] = {{"reference", "#4"},
                      {"url", "https://example.invalid/4"},
                      {"title", "Crash"},
                      {"kind", "bug"}};
      // An empty brace argument arrives here as JSON null, not as an empty object. Merging a patch
      // that is not an object replaces the whole target, so without this check the run itself
      // would become null.
      if (fields.is_object()) run.merge_patch(fields);
      auto store = store::testing_support::open_store(db_);
      auto inserted = store::insert_new_run(store, {run, std::nullopt});
      ASSERT_TRUE(inserted) << inserted.error().chain();
    };

    // Two issue runs and a plain one move: one notice for the session.
    add_issue_run(p + "-i1", p + "-moves", "running", "running", {});
    // The second issue run has a completed attempt, so the two may settle in different states and
    // must still share one notice.
    add_issue_run(p + "-i2", p + "-moves", "running", "completed", {});
    add_run(p + "-plain", "running", "d1", "running", p + "-moves");
    Notices notices;
    ASSERT_TRUE(pass.run(db_, p + "-moves", notices));
    EXPECT_NE(status(p + "-i1"), "running");
    // Two changed issue runs give a single entry, for example {disconnect-moves, false}. Comparing
    // the whole vector catches a repeated notice as well as a wrong session or flag.
    EXPECT_EQ(notices, (Notices{{p + "-moves", false}}));

    // Only runs without an issue move.
    add_run(p + "-only-plain", "running", "d1", "running", p + "-plain");
    notices.clear();
    ASSERT_TRUE(pass.run(db_, p + "-plain", notices));
    EXPECT_NE(status(p + "-only-plain"), "running");
    EXPECT_TRUE(notices.empty());

    // An issue run the pass handles but does not change.
    add_issue_run(p + "-still", p + "-still", pass.still_status, pass.still_attempt,
                  pass.still_fields);
    notices.clear();
    ASSERT_TRUE(pass.run(db_, p + "-still", notices));
    // A revision still at 1 proves that the run was not written at all, so the empty notice list
    // below is due to the lack of a change and not to a missing issue.
    EXPECT_EQ(revision(p + "-still"), 1);
    EXPECT_TRUE(notices.empty());
  }
}

TEST_F(WorkflowOwnership, EveryTransitionBringsThePauseClockUpToDate) {
  add_run("p", "paused", "d1", "completed");
  // A start time of 1000 lies so far in the past that the paused time is bound to exceed the limit
  // checked below, and the test needs no fake clock.
  sql("UPDATE runs SET state=json_set(state,'$.pausedAt',1000) WHERE id='p'");
  auto store = store::testing_support::open_store(db_);
  // The callback changes nothing but the status. Clearing pausedAt and adding to pausedMs must
  // therefore come from transition_run itself.
  auto resumed = store::transition_run(store, "p", "s1", [](store::Json& run) -> Result<void> {
    run["status"] = "running";
    return ok();
  });
  ASSERT_TRUE(resumed) << resumed.error().chain();
  EXPECT_EQ((*resumed)["pausedAt"], nullptr);
  EXPECT_GT((*resumed)["pausedMs"].get<std::uint64_t>(), 1'000'000u);
  // A paused run whose clock never started gets it started by any change.
  add_run("q", "running", "d1", "completed");
  auto paused = store::transition_run(store, "q", "s1", [](store::Json& run) -> Result<void> {
    run["status"] = "paused";
    return ok();
  });
  ASSERT_TRUE(paused);
  EXPECT_TRUE((*paused)["pausedAt"].is_number_unsigned());
}

TEST_F(WorkflowOwnership, FencesCountUpAndRetireForGood) {
  // Each step gives the retire flag, then the expected generation and retired mark. The last step
  // is the telling one: it passes false, the generation goes from 3 to 4, and retired stays 1.
  const std::pair<bool, std::pair<int, int>> steps[] = {
      {false, {1, 0}}, {false, {2, 0}}, {true, {3, 1}}, {false, {4, 1}}};
  for (const auto& [retire, expected] : steps) {
    // The session has no runs here, so the fence must write its row for a session without any.
    ASSERT_TRUE(fence_session_workflows(db_, "s1", std::nullopt, retire));
    EXPECT_EQ(query_int(db_, "SELECT generation FROM session_fences WHERE session='s1'"),
              expected.first);
    EXPECT_EQ(query_int(db_, "SELECT retired FROM session_fences WHERE session='s1'"),
              expected.second);
  }
}

TEST_F(WorkflowOwnership, FenceRetiresWorkspacesAndCancelsUnfinishedRunsNewestFirst) {
  add_run("old", "completed", "d1", "completed");
  add_run("running", "running", "d1");
  add_run("paused", "paused", "d1", "completed");
  add_run("blocked", "blocked", "d1", "completed");
  // Forcing blocked to be active shows that the active flag alone does not make a run subject to
  // cancelling; its status counts too.
  sql("UPDATE runs SET active=1 WHERE id='blocked'");
  std::vector<std::string> order;
  // The wrapper records the order of calls and then leaves the real work to cancel_unfinished_run,
  // so order and outcome are checked in one pass.
  auto cancel = [&](store::Json& run) -> Result<void> {
    order.push_back(run["id"].get<std::string>());
    return cancel_unfinished_run(run);
  };
  ASSERT_TRUE(fence_session_workflows(db_, "s1", std::string("/fresh"), false, cancel));
  // The paused run was added after the running one and comes first. The completed and blocked runs
  // never reach the control.
  EXPECT_EQ(order, (std::vector<std::string>{"paused", "running"}));
  // A run with a running attempt goes to cancelling, because that attempt still has to end. The
  // paused run's attempt is completed, so it can go straight to cancelled.
  EXPECT_EQ(status("running"), "cancelling");
  EXPECT_EQ(status("paused"), "cancelled");
  EXPECT_EQ(status("blocked"), "blocked");
  // Five is the four runs' workspaces, including those of old and blocked, plus the /fresh path
  // passed in. Retiring a workspace thus does not depend on its run being cancelled.
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM retired_workspaces WHERE session='s1'"), 5);
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM retired_workspaces WHERE workspace='/fresh'"), 1);

  // A refusing control stops the fence after the generation was raised.
  add_run("later", "running", "d1", "running", "s2");
  auto refuse = [](store::Json&) -> Result<void> { return fail("This action is not valid"); };
  auto refused = fence_session_workflows(db_, "s2", std::nullopt, false, refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "This action is not valid");
  // The generation is not rolled back with the refused control: it reads 1 although the fence
  // failed and the run is still running.
  EXPECT_EQ(query_int(db_, "SELECT generation FROM session_fences WHERE session='s2'"), 1);
  EXPECT_EQ(status("later"), "running");
}

TEST_F(WorkflowOwnership, AFenceLeavesAQuarantinedRunAsItIs) {
  add_run("q", "running", "d1");
  add_run("r", "running", "d1");
  // The run's own state is still readable here, so the record in corrupt_records is all that marks
  // it as quarantined.
  sql("INSERT INTO corrupt_records VALUES ('runs','q','{}','bad',1)");
  const std::string before = query_text(db_, "SELECT state FROM runs WHERE id='q'");
  ASSERT_TRUE(fence_session_workflows(db_, "s1", std::nullopt, false));
  EXPECT_EQ(query_text(db_, "SELECT state FROM runs WHERE id='q'"), before);
  EXPECT_EQ(query_int(db_, "SELECT active FROM runs WHERE id='q'"), 1);
  EXPECT_EQ(revision("q"), 1);
  // The healthy neighbour is cancelled, which shows that the fence passed over q rather than
  // stopping there.
  EXPECT_EQ(status("r"), "cancelling");
}

TEST_F(WorkflowOwnership, ReleaseDeactivatesAQuarantinedRunAndFreesLeasesAndStops) {
  add_run("q", "running", "d1");
  sql("UPDATE runs SET state='[' WHERE id='q'");
  sql("INSERT INTO corrupt_records VALUES ('runs','q','[','bad',1)");
  // The lease carries the current epoch because opening the store frees leases of ended instances.
  // With another epoch the lease would be gone before the release ran, and the check below would
  // prove nothing.
  sql("INSERT INTO tool_leases VALUES ('/w/q','s1/scope/x','1',1,'" + store::current_host_epoch() +
      "')");
  sql("INSERT INTO session_stops VALUES ('s1',1)");
  int flushed = 0;
  ASSERT_TRUE(release_session_workspace(db_, "s1", [&] { ++flushed; }));
  EXPECT_EQ(flushed, 1);
  EXPECT_EQ(query_int(db_, "SELECT active FROM runs WHERE id='q'"), 0);
  // Deactivation raises the revision to 2 although the state cannot be parsed. The damaged text
  // stays exactly as it was, so the evidence is kept.
  EXPECT_EQ(revision("q"), 2);
  EXPECT_EQ(query_text(db_, "SELECT state FROM runs WHERE id='q'"), "[");
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM tool_leases WHERE active=1"), 0);
  EXPECT_EQ(query_int(db_, "SELECT active FROM session_stops WHERE session='s1'"), 0);
}

// A run whose evidence only the transition reads (its baseline names an
// object the store does not hold) is quarantined there; neither the fence
// nor the release stops at it, and the release deactivates it.
TEST_F(WorkflowOwnership, FenceAndReleaseGoPastARunTheirTransitionFindsUnreadable) {
  add_run("fine", "running", "d1");
  // Added last, broken is the first run that a newest-first fence meets, so fine can reach
  // cancelling only if the fence carries on past the failure.
  add_run("broken", "running", "d1");
  // The state remains valid JSON and the row still parses. What fails is following the reference
  // to an object of this name, which happens later, inside the transition.
  sql("UPDATE runs SET state=json_set(state,'$.baseline',json('{\"$object\":\"" +
      std::string(64, 'a') + "\"}')) WHERE id='broken'");
  sql("INSERT INTO tool_leases VALUES ('/w/fine','s1/scope/x','1',1,'" +
      store::current_host_epoch() + "')");
  sql("INSERT INTO session_stops VALUES ('s1',1)");

  auto fenced = fence_session_workflows(db_, "s1", std::nullopt, true);
  ASSERT_TRUE(fenced) << fenced.error().chain();
  EXPECT_EQ(status("fine"), "cancelling");
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM corrupt_records WHERE key='broken'"), 1);
  // The fence quarantines the run but leaves it active; taking it out of use is left to the
  // release below.
  EXPECT_EQ(query_int(db_, "SELECT active FROM runs WHERE id='broken'"), 1);

  auto released = release_session_workspace(db_, "s1");
  ASSERT_TRUE(released) << released.error().chain();
  // The release finishes what the fence began: the run that was left at cancelling is now
  // cancelled.
  EXPECT_EQ(status("fine"), "cancelled");
  EXPECT_EQ(query_int(db_, "SELECT active FROM runs WHERE id='broken'"), 0);
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM tool_leases WHERE active=1"), 0);
  EXPECT_EQ(query_int(db_, "SELECT active FROM session_stops WHERE session='s1'"), 0);
}

// The release's own road: the running attempt's evidence is read by the
// transition alone, and the release still clears the session.
TEST_F(WorkflowOwnership, AReleaseGoesPastARunningAttemptWhoseEvidenceIsGone) {
  add_run("broken", "running", "d1");
  // The broken reference goes into the attempts table, so the row in runs stays intact and a check
  // of that row alone would not notice anything.
  sql("UPDATE attempts SET state=json_set(state,'$.prompt',json('{\"$object\":\"" +
      std::string(64, 'b') + "\"}')) WHERE run_id='broken'");
  sql("INSERT INTO session_stops VALUES ('s1',1)");
  auto released = release_session_workspace(db_, "s1");
  ASSERT_TRUE(released) << released.error().chain();
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM corrupt_records WHERE key='broken'"), 1);
  EXPECT_EQ(query_int(db_, "SELECT active FROM runs WHERE id='broken'"), 0);
  EXPECT_EQ(query_int(db_, "SELECT active FROM session_stops WHERE session='s1'"), 0);
}

TEST_F(WorkflowOwnership, RetiringAScopeFreesOnlyItsLeases) {
  // Leases of this instance: the store frees those of ended instances on open.
  const std::string epoch = store::current_host_epoch();
  // The second owner, s1/sc10/call, begins with the same letters as s1/sc1. It shows that the
  // scope has to match as a whole path segment and not as a bare prefix.
  sql("INSERT INTO tool_leases VALUES ('/a','s1/sc1/call','1',1,'" + epoch +
      "'),('/b','s1/sc10/call','1',1,'" + epoch + "'),('/c','s1/sc2/call','1',1,'" + epoch + "')");
  // Retiring twice must succeed both times and, as the last check shows, leave a single row for
  // the scope.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(retire_workflow_scope(db_, "s1", "sc1"));
  EXPECT_EQ(query_int(db_, "SELECT active FROM tool_leases WHERE workspace='/a'"), 0);
  EXPECT_EQ(query_int(db_, "SELECT active FROM tool_leases WHERE workspace='/b'"), 1);
  EXPECT_EQ(query_int(db_, "SELECT active FROM tool_leases WHERE workspace='/c'"), 1);
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM retired_scopes WHERE scope='sc1'"), 1);
}

TEST_F(WorkflowOwnership, LoadersCheckTheRowAndListUnreadableRuns) {
  add_run("a", "running", "d1");
  add_run("b", "paused", "d1", "completed");
  add_run("z", "running", "d1", "running", "s2");
  auto store = store::testing_support::open_store(db_);
  auto& connection = store.connection;
  EXPECT_TRUE(load_run_row(connection, "a", "s1"));
  EXPECT_EQ(load_run_row(connection, "z", "s1").error().text(), kRunNotInTask);
  // The column now says 9 while the record inside the state still carries its own revision, and
  // the loader refuses a row whose two halves disagree.
  ASSERT_TRUE(connection.execute("UPDATE runs SET revision=9 WHERE id='b'"));
  EXPECT_EQ(load_run_row(connection, "b", "s1").error().text(), store::kIdentityMismatch);
  // The revision column is still wrong as well, but an unparsable state is reported first because
  // there is nothing to compare it with.
  ASSERT_TRUE(connection.execute("UPDATE runs SET state='nope' WHERE id='b'"));
  EXPECT_EQ(load_run_row(connection, "b", "s1").error().text(), store::kRecordUnreadable);

  auto light = load_run_unless_quarantined(connection, "a", "s1");
  ASSERT_TRUE(light) << light.error().chain();
  // This loader returns the attempt with an empty prompt, so code that needs the prompt text
  // cannot take it from here.
  EXPECT_TRUE(light->attempts.front().prompt.empty());
  ASSERT_TRUE(connection.execute("INSERT INTO corrupt_records VALUES ('runs','a','x','y',1)"));
  EXPECT_EQ(load_run_unless_quarantined(connection, "a", "s1").error().text(), kRunQuarantined);

  // Changing the state without touching the revision keeps row and record in step; analysis is the
  // one field that differs in the listing.
  ASSERT_TRUE(connection.execute(
      "UPDATE runs SET state=json_set(state,'$.analysis',json('true')) WHERE id='a'"));
  auto rows = list_run_statuses(connection, "s1");
  ASSERT_TRUE(rows);
  // Both runs of s1 are listed, one unreadable and one quarantined, while z of session s2 is left
  // out. The later-added b comes first.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "b");
  // An unreadable state gives a row without a status instead of an error, so callers must handle
  // the empty optional. Its analysis flag falls back to false.
  EXPECT_EQ((*rows)[0].status, std::nullopt);
  EXPECT_FALSE((*rows)[0].analysis);
  EXPECT_EQ((*rows)[1].status, std::optional<std::string>("running"));
  EXPECT_TRUE((*rows)[1].analysis);
  EXPECT_EQ((*rows)[1].workspace, "/w/a");
}

TEST_F(WorkflowOwnership, AQuarantinedRunIsNamedAsSuchThoughItsRowMovedOn) {
  add_run("a", "running", "d1");
  add_run("z", "running", "d1", "running", "s2");
  auto store = store::testing_support::open_store(db_);
  auto& connection = store.connection;
  // The real setting aside raises the row's revision past the record's.
  for (const char* id : {"a", "z"}) {
    // The exact stored text is read back and handed over, so the record is set aside with the same
    // raw state that the row holds.
    const std::string raw =
        query_text(db_, std::string("SELECT state FROM runs WHERE id='") + id + "'");
    ASSERT_TRUE(store::quarantine_record(connection, "runs", id, raw, "broken"));
  }
  ASSERT_EQ(revision("a"), 2);
  // The row is at revision 2 and its record still at 1, which the plain row check would report as
  // an identity mismatch. Quarantine has to be looked at before that comparison for the caller to
  // get the right reason.
  EXPECT_EQ(load_run_unless_quarantined(connection, "a", "s1").error().text(), kRunQuarantined);
  // Another task's quarantined run is still not this task's.
  EXPECT_EQ(load_run_unless_quarantined(connection, "z", "s1").error().text(), kRunNotInTask);
  // An id that does not exist gives the same answer as a run of another task, so the caller cannot
  // tell the two apart.
  EXPECT_EQ(load_run_unless_quarantined(connection, "gone", "s1").error().text(), kRunNotInTask);
}

// This test uses no fixture because it opens no store. It checks the last two parts of the path,
// orchestration/runtime.sqlite, since what lies above them depends on the machine.
TEST(WorkflowDatabasePath, LiesBelowTheDataDirectoryAndCreatesNothing) {
  auto path = workflow_database_path();
  ASSERT_TRUE(path) << path.error().chain();
  EXPECT_EQ(path->filename(), "runtime.sqlite");
  EXPECT_EQ(path->parent_path().filename(), "orchestration");
}

}  // namespace
}  // namespace quorvel::workflow
