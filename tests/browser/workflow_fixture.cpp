// Leaves workflow runs in a data folder before the application starts, as
// earlier runs of a driver would have: through the store's own run creation
// and transitions, so every row, checkpoint, attempt and trace is written
// the way the application writes them.
//
//   workflow_fixture DATA_DIR REPO OTHER_DIR SESSION_A SESSION_B SESSION_C SESSION_D
//   workflow_fixture --sandbox DATA_DIR SESSION
//
// Session A (in REPO): a finished change run with its gate receipt, four
// checkpoints and the states of the files its gate verified (read from REPO
// as it is now, so the checkout agrees until a test changes one of them),
// and a later run still working. Session B (in REPO): an
// analysis paused on its readers' pool. Session C (in OTHER_DIR): a run
// stopped mid-step that needs reconciling. Session D (in REPO): four runs
// that ended days ago, whose marks make two lessons. REPO also gets a check
// history and the intake's judgements about session A. With --sandbox, only
// a finished run of SESSION's cloud task, whose gate passed in its sandbox.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "workflow/records/sample_run.h"
#include "workflow/runs/workspace_key.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"
#include "workflow/summaries/receipt_comparison.h"

namespace {

using namespace quorvel;
using namespace quorvel::workflow;
namespace store = quorvel::workflow::store;

// Times and durations in the runs are in milliseconds, so this is one minute.
constexpr std::uint64_t kMinute = 60'000;

// Ends the program with status 1 and the error's whole chain. Since it does not return, must can
// go on to use its value without another check.
[[noreturn]] void die(const std::string& what, const Error& error) {
  std::fprintf(stderr, "workflow_fixture: %s: %s\n", what.c_str(), error.chain().c_str());
  std::exit(1);
}

// Unwraps a result or ends the program with what was being attempted. The result is taken by
// value, so its content can be moved out to the caller.
template <typename T>
T must(Result<T> result, const std::string& what) {
  if (!result) die(what, result.error());
  return std::move(*result);
}

// The cache count is fixed at zero; only input and output tokens vary between attempts.
nlohmann::json usage(std::uint64_t input, std::uint64_t output) {
  return {{"input", input}, {"output", output}, {"cacheWrite", 0}};
}

// Starts an attempt that has not ended: sample_attempt fills in the rest, and the fields below
// overwrite what the fixture cares about. Callers that need another provider or an end set it
// afterwards.
WorkflowAttempt attempt(std::string id, WorkflowStage stage, std::uint64_t at, std::string model) {
  // The seat is what follows the last dash, so run-done-work gives work. An id without a dash
  // would give itself, as npos + 1 is 0. It must be read before the next line moves the id away.
  const std::string seat = id.substr(id.rfind('-') + 1);
  WorkflowAttempt a = sample_attempt(std::move(id), stage);
  a.started_at = at;
  a.provider = "openai";
  a.model = std::move(model);
  a.thinking = "high";
  a.attempt_number = 1;
  a.prompt = fmt::format("You are the {} seat. Take the step the ticket describes.", seat);
  return a;
}

// Closes an attempt as completed and leaves the run's own stage and status to the caller. An
// attempt that ended otherwise has to change its status after this call, as marked_runs does.
void finish(WorkflowAttempt& a, std::uint64_t at, std::string result, nlohmann::json used) {
  a.status = "completed";
  a.ended_at = at;
  a.result = std::move(result);
  a.usage = std::move(used);
}

// Nothing here is worked out from the numbers: the caller's verdict must fit the state before and
// the exit of 0 set below. In verify_gate, before 1 goes with fixed and before 0 with passing.
CheckLine check(std::string command, CheckKind kind, std::int64_t before, std::uint64_t took,
                CheckOutcome verdict) {
  CheckLine line;
  line.command = std::move(command);
  line.kind = kind;
  line.before = before;
  line.exit = 0;
  line.duration_ms = took;
  line.verdict = verdict;
  line.by = DecidedBy::exit;
  return line;
}

// The same passing receipt serves the finished run and the sandbox run. Only the attempt it
// belongs to and its time differ, so a change here shows up in both.
GateReceipt verify_gate(std::string attempt_id, std::uint64_t at) {
  GateReceipt gate;
  gate.attempt_id = std::move(attempt_id);
  gate.stage = WorkflowStage::verify;
  gate.scope = GateScope::run;
  gate.at = at;
  gate.outcome = GateOutcome::passed;
  // A fixed text, not the commit of the checkout; that one is read by verified_files and stored
  // with the file states.
  gate.base_head = "3f2a9c1d5e7b8a6c4d2e0f1a3b5c7d9e1f2a4b6c";
  gate.reviewed = Reviewed::plan;
  gate.checks = {check("npm test", CheckKind::contract, 1, 4200, CheckOutcome::fixed),
                 check("npm run lint", CheckKind::project, 0, 1300, CheckOutcome::passing)};
  gate.facts = {
      {FactKind::scope, FactSource::fact, "Every changed path is inside the plan's contracts."},
      {FactKind::weak_test, FactSource::reading, "The new test checks one sum only."}};
  // The totals below are set by hand and must follow this list: two paths changed, one of them
  // added.
  gate.changed = {{"src/math.js", PathChange::modified}, {"test/math.test.js", PathChange::added}};
  gate.changed_total = 2;
  gate.added_total = 1;
  gate.tier = Tier::low;
  gate.tier_reasons = {
      {"small_change", std::nullopt, "Two files changed, and the checks cover them."}};
  return gate;
}

// One transition of the stored run through the store's own frame.
void step(store::WorkflowStore& db, const std::string& run_id, const std::string& session,
          const std::function<void(WorkflowRun&)>& change) {
  // The change is applied to the run decoded from the store, not to the caller's own copy, which
  // stays as it was when inserted.
  must(store::transition_run(db, run_id, session,
                             [&](store::Json& value) -> Result<void> {
                               WorkflowRun run = QV_TRY(decode_workflow_run(value));
                               change(run);
                               // The stored value is replaced only after the change is done and
                               // the run serializes again.
                               value = QV_TRY(serialize_workflow_run(run));
                               return ok();
                             }),
       "transition of " + run_id);
}

// Stores the run just as it is built, with whatever stage, status and attempts it has. The runs
// that need a history of transitions go through step afterwards.
void insert(store::WorkflowStore& db, const WorkflowRun& run) {
  must(store::insert_new_run(
           db, {must(serialize_workflow_run(run), "serialize " + run.id), std::nullopt}),
       "insert " + run.id);
}

// The common start of all the runs here. Each caller then sets the title, goal, stage and what
// else tells its run apart.
WorkflowRun base_run(std::string id, std::string session, std::string workspace, std::uint64_t at) {
  WorkflowRun run = sample_run(std::move(id), std::move(session), std::move(workspace));
  // The sample's own attempts are dropped, so the first one a caller adds is attempts[0], which
  // the transitions rely on.
  run.attempts.clear();
  // Both times start equal; a run that ended moves updated_at on to its end.
  run.created_at = run.updated_at = at;
  run.token_budget = 1'000'000;
  run.time_budget_ms = 60 * kMinute;
  run.route_decision = "Planned as one change; the intake read it as a small fix.";
  return run;
}

// What the verify step records of the checkout: each path's state
// fingerprint as the gate script reads it, and the commit it stood on.
nlohmann::json verified_files(const std::string& workspace, const std::string& attempt_id,
                              const std::vector<std::string>& paths) {
  // The states are read from the folder as it is at this moment, all paths in one call.
  const store::Json output =
      must(local_checkout_states()(workspace, paths), "the checkout's states");
  nlohmann::json files = nlohmann::json::object();
  // A path without a state ends the program rather than being left out, since a shorter list would
  // quietly give the tests a different run.
  for (const auto& path : paths) {
    const auto fingerprint = checkout_state_hash(output, path);
    if (!fingerprint) {
      std::fprintf(stderr, "workflow_fixture: the checkout has no state for %s\n", path.c_str());
      std::exit(1);
    }
    files[path] = *fingerprint;
  }
  // The commit is null when the output names none.
  return {
      {"attempt", attempt_id}, {"files", files}, {"head", output.value("head", nlohmann::json())}};
}

// Builds the run by stages instead of all at once: it is inserted with an open plan attempt, then
// each transition closes the current attempt and opens the next. The minutes from t0 are plan 0 to
// 2, worker 2 to 9, verify 9 to 11 and judge 11 to 13, so the run ended one minute before now.
void finished_run(store::WorkflowStore& db, const std::string& session,
                  const std::string& workspace, std::uint64_t now) {
  const std::uint64_t t0 = now - 14 * kMinute;
  WorkflowRun run = base_run("run-done", session, workspace, t0);
  run.title = "Add subtraction to math.js";
  run.goal = "Add a sub(a, b) function to src/math.js with a test.";
  run.stage = WorkflowStage::plan;
  run.attempts.push_back(attempt("run-done-plan", WorkflowStage::plan, t0, "gpt-5"));
  // From here on the local run only lends its id; what happens next is applied to the stored one.
  insert(db, run);
  // The first of four transitions. Each closes the attempt the one before it opened, so their
  // order and the indexes 0 to 3 belong together.
  step(db, run.id, session, [&](WorkflowRun& r) {
    finish(r.attempts[0], t0 + 2 * kMinute,
           "One contract: src/math.js gains sub; test/math.test.js covers it.",
           usage(18'000, 2'400));
    r.stage = WorkflowStage::worker;
    WorkflowAttempt work =
        attempt("run-done-work", WorkflowStage::worker, t0 + 2 * kMinute, "gpt-5-codex");
    // The last event repeats the token counts that the next transition records as the attempt's
    // usage, 42000 in and 6100 out. Change both together.
    work.events = {{{"kind", "execution"},
                    {"provider", "openai"},
                    {"model", "gpt-5-codex"},
                    {"thinking", "high"}},
                   {{"kind", "tool"}, {"tool", "read"}, {"target", "src/math.js"}},
                   {{"kind", "tool"}, {"tool", "edit"}, {"target", "src/math.js"}},
                   {{"kind", "tool"}, {"tool", "write"}, {"target", "test/math.test.js"}},
                   {{"kind", "usage"}, {"usage", usage(42'000, 6'100)}}};
    r.attempts.push_back(std::move(work));
  });
  step(db, run.id, session, [&](WorkflowRun& r) {
    // Index 1 is the worker attempt the previous transition added, and its end is the verify
    // attempt's start.
    finish(r.attempts[1], t0 + 9 * kMinute, "Added sub and its test.", usage(42'000, 6'100));
    r.stage = WorkflowStage::verify;
    r.attempts.push_back(
        attempt("run-done-verify", WorkflowStage::verify, t0 + 9 * kMinute, "gpt-5"));
  });
  step(db, run.id, session, [&](WorkflowRun& r) {
    finish(r.attempts[2], t0 + 11 * kMinute, "The checks pass.", usage(9'000, 800));
    r.stage = WorkflowStage::judge;
    r.evidence.gates.push_back(verify_gate("run-done-verify", t0 + 11 * kMinute));
    // The paths the draft's commit carries: the working tree's changes.
    r.verified_files = verified_files(workspace, "run-done-verify", {"src/math.js", "TODO.md"});
    WorkflowAttempt judge =
        attempt("run-done-judge", WorkflowStage::judge, t0 + 11 * kMinute, "claude-opus");
    // The helper sets openai, so the judge's provider is replaced once the attempt is built.
    judge.provider = "anthropic";
    r.attempts.push_back(std::move(judge));
  });
  step(db, run.id, session, [&](WorkflowRun& r) {
    finish(r.attempts[3], t0 + 13 * kMinute, "Accepted: the change does what the goal asks.",
           usage(21'000, 1'200));
    // The last transition opens no new attempt; it sets the status, the reason and the time of the
    // end.
    r.status = WorkflowStatus::completed;
    r.reason = "Accepted by the judge.";
    r.updated_at = t0 + 13 * kMinute;
  });
}

// Inserted in one piece. The plan attempt is closed after one minute and the worker attempt has no
// end, so the run stands in the middle of its worker step.
void working_run(store::WorkflowStore& db, const std::string& session, const std::string& workspace,
                 std::uint64_t now) {
  const std::uint64_t t0 = now - 12 * kMinute;
  WorkflowRun run = base_run("run-live", session, workspace, t0);
  run.title = "Teach math.js to divide";
  run.goal = "Add div(a, b) that refuses a zero divisor.";
  run.stage = WorkflowStage::worker;
  WorkflowAttempt plan = attempt("run-live-plan", WorkflowStage::plan, t0, "gpt-5");
  finish(plan, t0 + kMinute, "One contract for src/math.js.", usage(15'000, 1'900));
  run.attempts.push_back(std::move(plan));
  run.attempts.push_back(
      attempt("run-live-work", WorkflowStage::worker, t0 + kMinute, "gpt-5-codex"));
  insert(db, run);
}

// An analysis whose planner finished and whose two readers ended differently, one completed and
// one partial. The numbers in its texts are typed in, not computed, so they have to be kept in
// step with the fields.
void paused_analysis(store::WorkflowStore& db, const std::string& session,
                     const std::string& workspace, std::uint64_t now) {
  const std::uint64_t t0 = now - 40 * kMinute;
  WorkflowRun run = base_run("run-analysis", session, workspace, t0);
  run.title = "Why is the parser slow?";
  run.goal = "Find out why parsing a 2 MB file takes four seconds.";
  run.workflow = "analysis";
  run.analysis = true;
  run.stage = WorkflowStage::research;
  // Of the 400000 tokens, 60000 are held back for the answer, which leaves the readers the 340000
  // that the note below speaks of.
  run.token_budget = 400'000;
  run.synthesis_reserve_tokens = 60'000;
  WorkflowAttempt plan = attempt("run-analysis-plan", WorkflowStage::analysis_plan, t0, "gpt-5");
  finish(plan, t0 + kMinute, "Two readers: the tokenizer and the allocator.", usage(12'000, 1'000));
  WorkflowAttempt research =
      attempt("run-analysis-read", WorkflowStage::research, t0 + kMinute, "gpt-5");
  // The tuples hold plain C strings, which the assignments turn into the branch's own strings.
  for (const auto& [id, title, status] : {std::tuple{"reader-1", "The tokenizer", "completed"},
                                          std::tuple{"reader-2", "The allocator", "partial"}}) {
    WorkflowBranch b;
    b.id = id;
    b.title = title;
    b.goal = "Read and report";
    b.provider = "openai";
    b.model = "gpt-5-mini";
    b.status = status;
    b.token_budget = 150'000;
    b.action = "read";
    // The title is wrapped in a std::string because comparing two C string pointers would compare
    // addresses, not text.
    b.summary = std::string(title) == "The tokenizer" ? "Backtracks on every quote."
                                                      : "Stopped at the pool.";
    b.tool_count = 14;
    research.branches.push_back(b);
  }
  // 280000 in and 40000 out make the 320000 tokens the note says the readers used.
  finish(research, t0 + 30 * kMinute, "Readers stopped at the shared pool.",
         usage(280'000, 40'000));
  // Both attempts are copied in, so this has to come after the last change to either of them.
  run.attempts = {plan, research};
  run.status = WorkflowStatus::paused;
  // The same 250000 appears in the reason text as the tokens offered for going on.
  run.pool_extension = 250'000;
  // Names the branch by its id; it is the reader left partial, the one the note counts as waiting.
  run.reader_retry_scope = {"reader-2"};
  run.reader_note =
      "Shared pool reached · readers used 320000 of their 340000 share, 60000 held for the answer "
      "· 1 reader waiting on your choice";
  run.reason =
      "The shared token pool for this analysis is spent. Continue 1 reader with 250000 more "
      "tokens, or write the answer from what they found.";
  insert(db, run);
}

// The run's only attempt started three hours ago and ended after five minutes without a result.
// The run is inserted in that state, with no transitions.
void stopped_run(store::WorkflowStore& db, const std::string& session, const std::string& workspace,
                 std::uint64_t now) {
  const std::uint64_t t0 = now - 3 * 60 * kMinute;
  WorkflowRun run = base_run("run-stuck", session, workspace, t0);
  run.title = "Rename the config loader";
  run.goal = "Rename loadConfig to readSettings everywhere.";
  run.stage = WorkflowStage::worker;
  WorkflowAttempt work = attempt("run-stuck-work", WorkflowStage::worker, t0, "gpt-5-codex");
  // Status and end are set by hand, because finish would mark the attempt completed and give it a
  // result and usage.
  work.status = "inspection_failed";
  work.ended_at = t0 + 5 * kMinute;
  run.attempts.push_back(std::move(work));
  run.status = WorkflowStatus::needs_reconciliation;
  run.reason = "Artifact inspection failed: the checkout could not be read.";
  insert(db, run);
}

// Runs that ended days ago, each marked with what it ran into: four with a
// check that failed verification, three where a tool was missing.
void marked_runs(store::WorkflowStore& db, const std::string& session, const std::string& workspace,
                 std::uint64_t now) {
  // The four runs start 5, 4, 3 and 2 days ago, so run-old-4 is the newest.
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t t0 = now - (5 - i) * 24 * 60 * kMinute;
    WorkflowRun run = base_run(fmt::format("run-old-{}", i + 1), session, workspace, t0);
    run.title = fmt::format("Earlier change {}", i + 1);
    run.goal = run.title;
    run.stage = WorkflowStage::verify;
    run.status = WorkflowStatus::blocked;
    // The newest stopped when its escalation planner answered out of shape.
    run.reason = i == 3 ? "Escalation planner returned an invalid contract: Step must return its "
                          "requested JSON schema"
                        : "Verification failed three times.";
    // Each run ended 20 minutes after its start, the same moment as its check mark.
    run.updated_at = t0 + 20 * kMinute;
    // All four share this mark and the first three also get the one below, which gives the counts
    // of four and three. The texts must stay equal from run to run to count as the same thing.
    run.marks.push_back({"check", "npm run e2e", t0 + 20 * kMinute});
    if (i < 3) run.marks.push_back({"environment", "pnpm", t0 + 10 * kMinute});
    if (i == 0) {
      // The verifier's last attempt failed where the run stopped.
      WorkflowAttempt verify =
          attempt("run-old-1-verify", WorkflowStage::verify, t0 + 15 * kMinute, "gpt-5-mini");
      finish(verify, t0 + 20 * kMinute, "npm run e2e failed three times.", usage(4'000, 300));
      // Set after finish, which has just marked the attempt completed.
      verify.status = "failed";
      run.attempts.push_back(std::move(verify));
    }
    insert(db, run);
  }
}

// Runs plain SQL on the store's connection, for the two tables filled here without a store
// function. A failure ends the program like any other.
void execute(store::WorkflowStore& db, const std::string& sql) {
  if (auto done = db.connection.execute(sql); !done) die("write the fixture's rows", done.error());
}

// Per check, its outcomes oldest first: one that flips, one that nearly
// always fails, one that never failed, and one with too few runs to say.
void check_history(store::WorkflowStore& db, const std::string& workspace, std::uint64_t now) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> checks = {
      {"npm run e2e", {"pass", "flaky", "pass", "fail", "flaky", "pass"}},
      {"npm run lint", {"fail", "fail", "pass", "fail", "fail"}},
      {"npm test", std::vector<std::string>(22, "pass")},
      {"npm run build", {"fail", "fail"}},
  };
  // All rows go into one transaction, so the history is written whole or not at all.
  std::string sql = "BEGIN;";
  // The clock runs on through all the commands without starting again, so the 35 rows take the 35
  // minutes from three days ago on.
  std::uint64_t at = now - 3 * 24 * 60 * kMinute;
  for (const auto& [command, outcomes] : checks) {
    for (const auto& outcome : outcomes) {
      // The time is advanced inside the argument list, before it is formatted: the first row lies
      // one minute after the start, and no two rows share a time. Within a command, list order is
      // therefore age order.
      sql += fmt::format(
          "INSERT INTO check_history(workspace,command,kind,at,outcome) VALUES "
          "('{}','{}','project',{},'{}');",
          workspace, command, at += kMinute, outcome);
    }
  }
  execute(db, sql + "COMMIT;");
}

// The intake's questions about session A: one batch about the task, one
// about a card of it, one about its finished run, one answered by the
// reader (counted nowhere), and settled answers for the calibration.
void judgements(store::WorkflowStore& db, const std::string& session, std::uint64_t now) {
  // One row of the table. The subject ties it to something else in the fixture: the session, a
  // card of it, or a run id such as run-done or run-old-1, which must match the ids inserted
  // elsewhere.
  struct Row {
    std::uint64_t at;
    // Value, choice and outcome hold SQL as it will stand in the statement, without quotes added.
    // So a missing one is the word NULL, and the text change brings its own quotes. The other
    // strings are quoted by the format below.
    std::string subject, hook, question, kind, value, choice, backend, outcome;
  };
  const std::uint64_t t0 = now - 20 * kMinute;
  // Rows of kind noul have a number and no choice, and the row of kind choice the reverse. Five
  // rows have an outcome; the card's row and the reader's row have none.
  const std::vector<Row> rows = {
      {t0, session, "intake", "subtle", "noul", "0.82", "NULL", "juvo", "1"},
      {t0, session, "intake", "confined", "noul", "0.35", "NULL", "juvo", "0"},
      {t0, session, "intake", "wants_test", "noul", "0.91", "NULL", "juvo", "1"},
      {t0 + kMinute, session + "#card-1", "route", "intent", "choice", "NULL", "'change'", "juvo",
       "NULL"},
      {t0 + 2 * kMinute, "run-done", "verify", "overclaims", "noul", "0.12", "NULL", "juvo", "0"},
      {t0 + 3 * kMinute, session, "turn", "outcome", "noul", "0.7", "NULL", "reader", "NULL"},
      {t0 + 4 * kMinute, "run-old-1", "intake", "subtle", "noul", "0.64", "NULL", "juvo", "0"},
  };
  std::string sql = "BEGIN;";
  for (const auto& r : rows) {
    // The settling time follows from the outcome: an answer without one is not settled and gets
    // NULL, the others count as settled now.
    sql += fmt::format(
        "INSERT INTO "
        "judgements(at,subject,hook,question,kind,value,choice,confidence,backend,latency_ms,"
        "request_bytes,model,settled_at,outcome) VALUES "
        "({},'{}','{}','{}','{}',{},{},0.9,'{}',420,1800,"
        "'juvo-small',{},{});",
        r.at, r.subject, r.hook, r.question, r.kind, r.value, r.choice, r.backend,
        r.outcome == "NULL" ? "NULL" : std::to_string(now), r.outcome);
  }
  execute(db, sql + "COMMIT;");
}

// A shorter life than the finished run's: inserted at the verify stage and completed in a single
// transition. Its workspace is a key made from the session, not a folder, and no file states are
// read from a checkout.
void sandbox_run(store::WorkflowStore& db, const std::string& session, std::uint64_t now) {
  const std::uint64_t t0 = now - 20 * kMinute;
  WorkflowRun run = base_run("run-cloud", session, "sandbox:" + session, t0);
  run.title = "Add multiplication to math.js";
  run.goal = "Add a mul(a, b) function to src/math.js.";
  run.sandbox = true;
  run.stage = WorkflowStage::verify;
  run.attempts.push_back(attempt("run-cloud-verify", WorkflowStage::verify, t0, "gpt-5"));
  insert(db, run);
  step(db, run.id, session, [&](WorkflowRun& r) {
    finish(r.attempts[0], t0 + 3 * kMinute, "The checks pass.", usage(9'000, 800));
    // The gate passes as the attempt ends, at minute 3, and the run is completed one minute later.
    r.evidence.gates.push_back(verify_gate("run-cloud-verify", t0 + 3 * kMinute));
    r.status = WorkflowStatus::completed;
    r.reason = "Accepted by the judge.";
    r.updated_at = t0 + 4 * kMinute;
  });
}

// Both modes open the store here, at the path derived from the data folder and with the current
// host epoch. If it does not open, the program ends.
store::WorkflowStore open_store(const std::filesystem::path& data) {
  return must(workflow::store::open_workflow_store(workflow::store::workflow_database_path(data),
                                                   workflow::store::current_host_epoch()),
              "open the store");
}

}  // namespace

// Returns 0 when everything was written and 2 for a wrong call; a failed step ends in die with
// status 1.
int main(int argc, char** argv) {
  // The sandbox form is looked for first. The count includes the program's name, so 4 means the
  // flag and two arguments, and 8 below means seven.
  if (argc == 4 && std::string(argv[1]) == "--sandbox") {
    auto db = open_store(argv[2]);
    sandbox_run(db, argv[3], workflow::store::now_unix_ms());
    return 0;
  }
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: workflow_fixture DATA_DIR REPO OTHER_DIR SESSION_A SESSION_B SESSION_C "
                 "SESSION_D\n       workflow_fixture --sandbox DATA_DIR SESSION\n");
    return 2;
  }
  const std::filesystem::path data = argv[1];
  const std::string a = argv[4], b = argv[5], c = argv[6], d = argv[7];
  // The given folders are turned into workspace keys before the store is opened, so a folder that
  // does not resolve stops the program before any run is written. Sessions A, B and D share this
  // key.
  const std::string repo =
      must(resolve_workspace_key(a, argv[2], false), "workspace of the repository");
  const std::string other =
      must(resolve_workspace_key(c, argv[3], false), "workspace of the other folder");
  auto db = open_store(data);
  // The time is read once and handed to each builder, so the distances between the runs are the
  // same however long the writing takes.
  const std::uint64_t now = workflow::store::now_unix_ms();
  // Before the working run, which holds the checkout.
  marked_runs(db, d, repo, now);
  finished_run(db, a, repo, now);
  working_run(db, a, repo, now);
  paused_analysis(db, b, repo, now);
  stopped_run(db, c, other, now);
  check_history(db, repo, now);
  judgements(db, a, now);
  return 0;
}
