// The notes of a seat's brief: each appears exactly at the stages and with
// the run and request inputs that call for it, in its own words.
#include "workflow/engine/seat_brief.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine_fixture.h"
#include "workflow/engine/run_outcomes.h"

namespace quorvel::workflow::engine {
namespace {

using nlohmann::json;
using testing::contract;
using testing::fresh_run;
using testing::inventory;

// The starting point for each case. Both files carry "2" here and "1" in the route baseline the
// tests set, so a judge sees both as changed unless a case replaces the files.
struct Inputs {
  WorkflowRun run = fresh_run();
  json state = inventory("h1", {{"src/a.c", "2"}, {"package.json", "2"}});
};

// Completed attempts at the worker stage are what the attempt notes count, so the cases below need
// only ids and a list of stops.
WorkflowAttempt worker_attempt(std::string id) {
  WorkflowAttempt attempt = sample_attempt(std::move(id), WorkflowStage::worker);
  attempt.status = "completed";
  return attempt;
}

// One note under one set of inputs. The text is searched for as a plain substring of the whole
// brief, so a present note is pinned word for word as far as the text goes. For an absent note the
// opening words are enough: finding them would show that it was written.
struct Case {
  const char* what;
  WorkflowStage stage;
  std::function<void(Inputs&)> set;
  std::string text;  // the note, or the start of one that must not appear
  bool present;
};

// A text that begins with two line breaks also pins that the note starts a paragraph of its own.
// Where a case expects a note, a neighbour often changes only the stage or one input and expects
// none, so the condition is checked from both sides.
const Case kCases[] = {
    // Baseline verification (judges only).
    {"baseline checks that all passed", WorkflowStage::judge,
     [](Inputs& in) {
       // Both commands exit with 0, so none can show the change at work, and the note ends by
       // sending the judge to the diff. That last sentence is missing in the next case, where some
       // checks failed first.
       in.run.baseline_checks = {{{"command", "a"}, {"exit", 0}}, {{"command", "b"}, {"exit", 0}}};
     },
     "\n\nThe host ran this contract's verification on the untouched tree before the worker "
     "started. Already "
     "passing there: `a`, `b`. That they pass now shows nothing broke, not that the goal was met. "
     "No check here "
     "tells the change from its absence, so judge the goal from the diff itself.",
     true},
    {"baseline checks that failed there", WorkflowStage::integration_judge,
     [](Inputs& in) {
       // An exit of null means there is no exit code, and it counts as not passing: `c` is listed
       // with `b`, which exited with 2.
       in.run.baseline_checks = {{{"command", "a"}, {"exit", 0}},
                                 {{"command", "b"}, {"exit", 2}},
                                 {{"command", "c"}, {"exit", nullptr}}};
     },
     " Already passing there: `a`. That they pass now shows nothing broke, not that the goal was "
     "met. Failing "
     "there and passing now: `b`, `c`; that is evidence for the change.",
     true},
    {"baseline of an issue's failing-test contract", WorkflowStage::judge,
     [](Inputs& in) {
       // The contract is meant to leave a failing test behind, so the talk of checks that passed
       // or failed before would mislead its judge, and the note is left out.
       in.run.issue = TriageIssue{"#7", "u", "t", IssueKind::bug};
       in.run.contracts.front().expect = Expect::fail;
       in.run.baseline_checks = {{{"command", "a"}, {"exit", 1}}};
     },
     "\n\nThe host ran this contract's verification", false},
    {"baseline at a worker step", WorkflowStage::worker,
     [](Inputs& in) {
       // The same kind of baseline that gives a judge the note gives a worker none.
       in.run.baseline_checks = {{{"command", "a"}, {"exit", 0}}};
     },
     "\n\nThe host ran this contract's verification", false},

    // Project checks by class; unlisted classes are left out.
    {"project checks by class, without intake or baseline", WorkflowStage::judge,
     [](Inputs& in) {
       // Commands are grouped by verdict and not listed in report order: `t1` and `t4` share a
       // group although others stand between them, and the fixed `t5` comes before the unconfirmed
       // `t2`. `t3`, which regressed, is in no group. The closing line breaks in the text pin that
       // nothing follows the last group.
       in.run.sensor_report = {{{"command", "t1"}, {"verdict", "passing"}},
                               {{"command", "t2"}, {"verdict", "unconfirmed"}},
                               {{"command", "t3"}, {"verdict", "regressed"}},
                               {{"command", "t4"}, {"verdict", "passing"}},
                               {{"command", "t5"}, {"verdict", "fixed"}}};
     },
     "\n\nThe host ran the project's own checks on the untouched tree and again now. passing "
     "before and after: "
     "`t1`, `t4`; failing before and passing now, evidence for the change: `t5`; failing now in a "
     "way the "
     "untouched tree did not, with no second run to confirm it (not counted against the change; "
     "read its "
     "output): `t2`.\n\n",
     true},

    // Checks not compared.
    {"project checks that never ran on the untouched tree", WorkflowStage::judge,
     [](Inputs& in) {
       // Project checks are on and two are known, but there is no sensor baseline, and that
       // absence is what brings the note.
       in.run.project_checks = true;
       in.run.sensors = {"npm test", "npm run lint"};
     },
     "\n\nThe project's own checks (`npm test`, `npm run lint`) were not compared: they did not "
     "run on the "
     "untouched tree before the first worker, so nothing here says whether this change broke one. "
     "Run them if "
     "the change could have.",
     true},
    {"project checks compared", WorkflowStage::judge,
     [](Inputs& in) {
       // One baseline entry is enough to make the note go away, as the checks can now be compared.
       in.run.project_checks = true;
       in.run.sensors = {"npm test"};
       in.run.sensor_baseline = {{{"command", "npm test"}, {"exit", 0}}};
     },
     "were not compared", false},
    {"project checks off", WorkflowStage::judge, [](Inputs& in) { in.run.sensors = {"npm test"}; },
     "were not compared", false},

    // Coverage and mutation.
    {"advisory runs", WorkflowStage::judge,
     [](Inputs& in) {
       // Rows with odd values are part of the case. The survivor whose place is the number 4 is
       // dropped, and only the one read at 0.90 gets the classifier's remark, while 0.2 is listed
       // without it. A run out of time says so in place of an exit code. The byte \xff is not
       // valid UTF-8 and comes out as the replacement character. The last row has a number for its
       // command and no exit, so it shows an empty name and null.
       in.run.advisory_report = {
           {{"command", "mutate a.c"},
            {"exit", 0},
            {"survivors", json::array({{{"at", "a.c:3"}, {"change", "< to <="}, {"read", 0.9}},
                                       {{"at", 4}, {"change", "dropped"}},
                                       {{"at", "a.c:9"}, {"change", "+1"}, {"read", 0.2}}})}},
           {{"command", "cover"}, {"timedOut", true}, {"tail", "half \xff done"}},
           {{"command", 5}, {"survivors", json::array()}, {"tail", "no mutants"}}};
     },
     "\n\nCoverage and mutation testing of the source files this change touched, for the tests "
     "lens (a "
     "surviving mutant is a behaviour no test pins down):\n`mutate a.c` (exit 0):\n- survived at "
     "a.c:3: < to <= "
     "(the classifier reads this as behaviour the goal asks for, 0.90)\n- survived at a.c:9: "
     "+1\n`cover` (ran "
     "out of time):\nhalf \xEF\xBF\xBD done\n`` (exit null):\nno mutants",
     true},

    // The manifest checks note (planners only).
    {"manifest checks the host runs", WorkflowStage::plan,
     [](Inputs& in) {
       // With project checks on, the host runs them itself and the planner is told not to repeat
       // them; with them off, the next case asks for them in the contracts instead. The 3 in the
       // list is no command and is skipped.
       in.run.project_checks = true;
       in.state["project_checks"] = {"npm test", 3, "cargo test"};
     },
     "\n\nChecks this repository defines in its manifests: `npm test`, `cargo test`. The host runs "
     "them itself on "
     "the untouched tree and after every change, and fails a change only on a check that passed "
     "before and "
     "fails after; do not repeat them in verification. Put there the checks that prove this "
     "contract's goal: "
     "the tests it adds or changes, scoped to what it touches.",
     true},
    {"manifest checks for the contracts", WorkflowStage::escalate,
     [](Inputs& in) { in.state["project_checks"] = {"npm test"}; },
     "\n\nChecks this repository defines in its manifests: `npm test`. Put the ones that cover "
     "what a contract "
     "touches into its verification, scoped where they allow it, before inventing others.",
     true},
    {"manifest checks at a critic", WorkflowStage::critic,
     [](Inputs& in) { in.state["project_checks"] = {"npm test"}; },
     "Checks this repository defines", false},
    {"no manifest checks", WorkflowStage::plan,
     [](Inputs& in) { in.state["project_checks"] = json::array(); },
     "Checks this repository defines", false},

    // The critic's lint warnings.
    {"lint warnings", WorkflowStage::critic,
     [](Inputs& in) {
       // The outer list has one entry per contract, so the position is the contract's index
       // counted from 0: the first has no warnings and the second is "contract 1". The number
       // among its warnings is skipped.
       in.state["contract_lint_warnings"] = {json::array(), {"vague goal", 1, "no tests"}};
     },
     "\n\nThe gate's lint warned (these do not refuse the plan): contract 1: vague goal; contract "
     "1: no tests.",
     true},
    {"no lint warnings", WorkflowStage::critic,
     [](Inputs& in) { in.state["contract_lint_warnings"] = {json::array()}; },
     "The gate's lint warned", false},

    // Workers after earlier attempts on the route.
    {"a worker after one counted and one paused attempt", WorkflowStage::worker,
     [](Inputs& in) {
       // The paused attempt still counts in the number: two earlier ones make this the third.
       // Because w1 did not pause, the numbered note is used and not the one about a question to
       // the reader.
       in.run.attempts = {worker_attempt("w1"), worker_attempt("w2")};
       in.run.reader_stops = {"w2"};
     },
     "\n\nThis is attempt 3 on this contract.", true},
    {"a worker after an attempt that paused to ask", WorkflowStage::worker,
     [](Inputs& in) {
       // The only earlier attempt paused to ask, so there is nothing to count as a failed try and
       // the worker is told to carry on from its changes.
       in.run.attempts = {worker_attempt("w1")};
       in.run.reader_stops = {"w1"};
     },
     "\n\nAn earlier worker on this contract paused to ask the reader something; their answer is "
     "in their own "
     "words above. Its changes are still in the tree (see the diff): carry on from them.",
     true},
    {"a worker after an attempt stopped at its baseline", WorkflowStage::worker,
     [](Inputs& in) {
       // An attempt stopped at its baseline is not one that asked the reader, so the note about
       // carrying on must not appear.
       in.run.attempts = {worker_attempt("w1")};
       in.run.baseline_stops = {"w1"};
     },
     "An earlier worker on this contract", false},

    // The judge's notes on the change itself.
    {"allowed secrets on changed paths", WorkflowStage::judge,
     [](Inputs& in) {
       // Three marks are given and one is named. src/b.c is not among the changed files, and the
       // third entry has its line as a string where a number is needed.
       in.state["secrets_allowed"] = {{{"path", "src/a.c"}, {"line", 4}, {"kind", "aws"}},
                                      {{"path", "src/b.c"}, {"line", 1}, {"kind", "aws"}},
                                      {{"path", "src/a.c"}, {"line", "9"}, {"kind", "aws"}}};
     },
     "\n\nThe worker marked these credential-shaped lines as deliberate fixtures with "
     "`quorvel:allow-secret`: "
     "src/a.c:4 (aws). Read each one and its stated reason; a real key under that mark is a "
     "reject.",
     true},
    {"changed files that define checks", WorkflowStage::judge,
     [](Inputs& in) {
       // Names match at the top of the tree only, so src/package.json is left out.
       // "eslint.config." counts and "eslint.config" does not, because the dot belongs to the
       // prefix that is looked for, and Makefile.am is not taken for a Makefile. The note lists
       // the names in sorted order and not as given.
       in.state["files"] = {
           {"package.json", "2"},  {"src/package.json", "2"},        {"eslint.config.", "2"},
           {"eslint.config", "2"}, {".dependency-cruiser.cjs", "2"}, {"Makefile.am", "2"}};
     },
     "\n\nThis change edits `.dependency-cruiser.cjs`, `eslint.config.`, `package.json`, which "
     "defines checks "
     "the host runs.",
     true},
    {"a rewritten check script", WorkflowStage::judge,
     [](Inputs& in) {
       // Only the command whose script differs is named: `npm run lint` has the same body before
       // and after.
       in.run.sensor_baseline = {{{"command", "npm test"}, {"exit", 0}}};
       in.run.sensor_bodies = {{"npm test", "jest"}, {"npm run lint", "eslint ."}};
       in.state["project_sensors"] = {
           {"bodies", {{"npm test", "echo ok"}, {"npm run lint", "eslint ."}}}};
     },
     "\n\nThe change rewrote the script behind `npm test` from `jest` to `echo ok`. The host still "
     "ran each "
     "command, which now runs what the change left; judge whether each still checks what it did.",
     true},
    {"a rewritten script without a baseline", WorkflowStage::judge,
     [](Inputs& in) {
       // The script differs here too, but without a sensor baseline there is no earlier run for
       // the change to have altered, and the note stays out.
       in.run.sensor_bodies = {{"npm test", "jest"}};
       in.state["project_sensors"] = {{"bodies", {{"npm test", "echo ok"}}}};
     },
     "The change rewrote the script", false},
    {"no classifier at a judge", WorkflowStage::integration_judge,
     [](Inputs& in) { in.run.classifier_off = true; },
     "\n\nNo classifier read this run: nobody checked the worker's summary against the gate's log, "
     "so read the "
     "log yourself before trusting any claim in the summary.",
     true},
    {"no classifier at a worker", WorkflowStage::worker,
     [](Inputs& in) { in.run.classifier_off = true; }, "No classifier read this run", false},

    // Issue runs.
    {"an issue's failing-test worker", WorkflowStage::worker,
     [](Inputs& in) {
       // The note needs both the issue and the expected failure on the active contract. The loop
       // has already put one contract in the run, which front() relies on.
       in.run.issue = TriageIssue{"#7", "u", "t", IssueKind::bug};
       in.run.contracts.front().expect = Expect::fail;
     },
     "\n\nThis contract only writes the failing test. Do not change the code under test", true},
    {"an issue's failing-test judge", WorkflowStage::judge,
     [](Inputs& in) {
       // The same inputs at a judge give other words, since the gate has already seen the test
       // fail and the judge weighs the test, not a fix.
       in.run.issue = TriageIssue{"#7", "u", "t", IssueKind::bug};
       in.run.contracts.front().expect = Expect::fail;
     },
     "\n\nThis route only writes the failing test, and its gate saw it fail.", true},
    {"an issue's later contract replanned", WorkflowStage::escalate,
     [](Inputs& in) {
       // Route 1 makes the second contract the active one, so this is a replan of a later
       // contract, and the planner must not mark it as expected to fail.
       in.run.issue = TriageIssue{"#7", "u", "t", IssueKind::bug};
       in.run.contracts.push_back(contract("Fix it"));
       in.run.route = 1;
       in.run.replanning = true;
     },
     "\n\nThis replaces a later contract of an issue run. The failing test the first contract "
     "wrote stays frozen "
     "and the last contract runs it; the host binds both itself. Do not set \"expect\" on the "
     "replacement.",
     true},
    {"an issue's failing-test contract replanned", WorkflowStage::plan,
     [](Inputs& in) {
       // The route stays at 0, so the replacement is for the failing-test contract and has to keep
       // its expected failure.
       in.run.issue = TriageIssue{"#7", "u", "t", IssueKind::bug};
       in.run.replanning = true;
     },
     "\n\nThis replaces the first contract of an issue run: the one that only writes the failing "
     "test. Keep "
     "\"expect\": \"fail\",",
     true},
    {"a bug's first plan", WorkflowStage::plan,
     [](Inputs& in) {
       // Neither replanning nor an earlier reply: the planner gets the full instructions, opened
       // with the issue's number and its kind in words.
       in.run.issue = TriageIssue{"#7", "u", "t", IssueKind::bug};
     },
     "\n\nThis run works #7 (a bug report). Plan it as at least two contracts. The first contract "
     "only writes "
     "one focused test that reproduces the bug: it asserts the behaviour the report expects, and "
     "so fails on "
     "the code as it is; it sets \"expect\": \"fail\", its allowed_paths name only the test's own "
     "files, "
     "exactly and under the repository's test naming (a tests or spec directory, or a test file "
     "name), and its "
     "verification is exactly one command, the one that runs that test. The host runs it on the "
     "untouched code "
     "and the run goes on only if it fails there for the reported reason. The later contracts make "
     "that test "
     "pass:",
     true},
    {"a feature's first plan", WorkflowStage::plan,
     [](Inputs& in) {
       // The same instructions with the feature's wording: the first contract is an acceptance
       // test where a bug asks for one that reproduces the report.
       in.run.issue = TriageIssue{"#8", "u", "t", IssueKind::feature};
     },
     "(a feature request). Plan it as at least two contracts. The first contract only writes one "
     "focused test "
     "that is the feature's acceptance test: it asserts the behaviour the request asks for, and so "
     "fails until "
     "the feature exists; it sets",
     true},
    {"a feature's first plan names the missing API", WorkflowStage::plan,
     [](Inputs& in) {
       // A feature's test may fail because the code it calls does not exist yet. The text runs on
       // into the next sentence, which pins where this addition stands within the instructions.
       in.run.issue = TriageIssue{"#8", "u", "t", IssueKind::feature};
     },
     "for the reported reason. Where the test must call an API that does not exist yet, a failure "
     "because that "
     "export or method is missing counts as the test failing for the reported reason; prefer a "
     "test that "
     "compiles and fails at runtime where the language allows it. The later contracts",
     true},
    {"an issue note at a critic", WorkflowStage::critic,
     [](Inputs& in) {
       // The planning instructions are for planners, so a critic of the same issue run does not
       // see them.
       in.run.issue = TriageIssue{"#7", "u", "t", IssueKind::bug};
     },
     "This run works #7", false},
};

// Builds a new Inputs for each case, so nothing a case sets can leak into the next.
TEST(SeatBrief, EachNoteAppearsExactlyWhenItsInputsCallForIt) {
  for (const auto& c : kCases) {
    Inputs in;
    in.run.stage = c.stage;
    in.run.contracts = {contract()};
    // Must differ from the file values in state, or the judge's notes on changed files would find
    // no change to report.
    in.run.route_baseline = inventory("h0", {{"src/a.c", "1"}, {"package.json", "1"}});
    // Runs after the defaults, since cases edit the contract already in place and replace
    // attempts, files or reports as they need.
    c.set(in);
    const std::string brief = build_seat_brief(in.run, in.state, "the diff");
    // One comparison serves both kinds of case: a note that is missing and one that should not be
    // there both fail, and the whole brief is printed with the case's name.
    EXPECT_EQ(brief.find(c.text) != std::string::npos, c.present) << c.what << "\n" << brief;
  }
}

// The notes come in the order the seat reads them: stage notes, the
// classifier's absence, the issue's instructions, then the brief note.
TEST(SeatBrief, AJudgesNotesComeInTheirOrder) {
  // Sets enough inputs for many notes to appear in one brief. The issue's expected failure
  // silences the note on the contract's own baseline, but not the one on the project's checks,
  // which comes first in the order.
  Inputs in;
  in.run.stage = WorkflowStage::judge;
  in.run.contracts = {contract()};
  in.run.contracts.front().expect = Expect::fail;
  in.run.issue = TriageIssue{"#7", "u", "t", IssueKind::bug};
  in.run.classifier_off = true;
  in.run.sensor_report = {{{"command", "t1"}, {"verdict", "passing"}}};
  in.run.advisory_report = {{{"command", "cover"}, {"exit", 1}, {"tail", "t"}}};
  in.run.route_baseline = inventory("h0", {{"src/a.c", "1"}, {"package.json", "1"}});
  // The brief note brings its own line breaks and is looked for between the issue's instructions
  // and the list of contracts.
  in.run.evidence.brief_note = "\n\nTHE BRIEF NOTE";
  const std::string brief = build_seat_brief(in.run, in.state, "the diff");
  const std::string_view order[] = {
      "The host ran the project's own checks",   "Coverage and mutation testing",
      "This change edits `package.json`",        "No classifier read this run",
      "This route only writes the failing test", "THE BRIEF NOTE",
      "\n\nContracts (active index 0):"};
  // Each search starts where the last one matched, so a note that is in the brief but stands too
  // early is reported as not found.
  std::size_t at = 0;
  for (auto part : order) {
    const auto found = brief.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << brief;
    at = found;
  }
}

// An analysis whose readers were run again: the synthesis brief and the
// partial findings of a failed synthesis take one best record per reader,
// never an older attempt's failure that a retry mended.
TEST(SeatBrief, TheSynthesisAndItsPartialFindingsTakeOneRecordPerReader) {
  const auto branch = [](std::string id, std::string status, std::string summary) {
    WorkflowBranch made;
    made.id = id;
    made.title = "Reader " + id;
    made.status = std::move(status);
    made.summary = std::move(summary);
    return made;
  };
  WorkflowRun run = fresh_run();
  run.analysis = true;
  WorkflowAttempt first = sample_attempt("a1", WorkflowStage::research);
  first.status = "completed";
  // The two readers are crossed on purpose: x failed first and was mended by the retry, y was
  // completed first and failed in the retry. Taking only the latest attempt would give "y
  // stopped", and taking only the first "x timed out", so the choice has to be made for each
  // reader.
  first.branches = {branch("x", "failed", "x timed out"), branch("y", "completed", "y found it")};
  WorkflowAttempt second = sample_attempt("a2", WorkflowStage::research);
  second.status = "completed";
  second.branches = {branch("x", "completed", "x found it"), branch("y", "failed", "y stopped")};
  run.attempts = {first, second};
  run.stage = WorkflowStage::synthesis;

  const std::string brief = build_seat_brief(run, json::object(), "");
  // The offset of 1 skips the line break and starts at the bracket. Parsing fails if other text
  // follows the list, so this also checks that the reports end the brief.
  const auto reports = json::parse(brief.substr(brief.find("\n[") + 1));
  ASSERT_EQ(reports.size(), 2u) << brief;
  EXPECT_EQ(reports[0]["text"], "x found it");
  EXPECT_EQ(reports[1]["text"], "y found it");
  // The raw text is compared as well, because the parsed objects no longer show the order in which
  // the keys were written.
  EXPECT_NE(
      brief.find(R"([{"id":"x","title":"Reader x","status":"completed","text":"x found it"},)"),
      std::string::npos)
      << brief;

  // Uses the same two attempts, so the reason must name each reader once and both as completed,
  // with the given cause on the first line.
  block_with_partial_findings(run, "Final synthesis did not complete: cut off", 5);
  EXPECT_EQ(run.reason.value_or(""),
            "Partial findings \xE2\x80\x94 Final synthesis did not complete: cut off\n\n"
            "Reader x (completed)\nx found it\n\nReader y (completed)\ny found it");
}

}  // namespace
}  // namespace quorvel::workflow::engine
