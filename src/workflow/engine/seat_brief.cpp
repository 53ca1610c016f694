/*
 * Builds the text prompt for whichever stage the run is in. build_seat_brief picks one of three
 * layouts by run.stage: a short one for analysis_plan and research, a digest of reports for
 * synthesis, and a full one for the rest. In the full layout the note helpers return either text
 * that opens with a blank line or an empty string, so they can be concatenated in any combination.
 * brief_note is not called from here: the layout reads run.evidence.brief_note, so a note must be
 * stored there before the brief is built.
 */
#include "workflow/engine/seat_brief.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/json_writer.h"
#include "base/text.h"
#include "workflow/engine/gate_findings.h"
#include "workflow/engine/manifests.h"
#include "workflow/engine/project_checks.h"
#include "workflow/engine/step_result.h"
#include "workflow/engine/vocabulary.h"
#include "workflow/stages/sensitive_paths.h"

namespace quorvel::workflow::engine {
namespace {

// The replace handler turns invalid UTF-8 into U+FFFD where the default one would throw, so odd
// bytes in a value cannot abort the brief. A null value prints as "null".
std::string compact(const AnyJson& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

// `items` written as code spans, joined by ", ".
std::string code_list(const std::vector<std::string>& items) {
  // An empty list gives an empty string, which manifest_checks_note uses as its test for having
  // nothing to say.
  std::vector<std::string> spans;
  for (const auto& item : items) spans.push_back("`" + item + "`");
  return joined(spans, ", ");
}

// Takes a pointer so that the result of member() can be passed straight in. Null or a value that
// is not an array gives an empty list, and elements that are not strings are dropped.
std::vector<std::string> texts_of(const AnyJson* list) {
  std::vector<std::string> texts;
  if (!list || !list->is_array()) return texts;
  for (const auto& item : *list) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

std::string command_of(const AnyJson& record) {
  return text_member(record, "command").value_or("");
}

// True while the active contract of an issue run is the one whose checks must fail. Several notes
// reverse or drop their usual advice on this answer, because a failing check is the goal there.
bool failing_test_contract(const WorkflowRun& run) {
  const Contract* contract = active_contract(run);
  return run.issue && contract && contract->expect == Expect::fail;
}

bool judging(const WorkflowRun& run) {
  return run.stage == WorkflowStage::judge || run.stage == WorkflowStage::integration_judge;
}

std::string user_words(const WorkflowRun& run) {
  if (run.user_turns.empty()) return {};
  std::string text =
      "\n\nUser's own words, verbatim, oldest first (the goal above is the root's summary of "
      "these; where the two differ, these win):\n";
  // Turns are numbered from 1 in stored order, so the promise of "oldest first" rests on
  // user_turns being kept in that order.
  for (std::size_t i = 0; i < run.user_turns.size(); ++i) {
    text += fmt::format("{}. {}\n", i + 1, run.user_turns[i]);
  }
  return text;
}

// The path as the seat sees it: a sandboxed run is told the fixed /workspace, not the workspace
// path recorded on the run.
std::string working_directory(const WorkflowRun& run) {
  return run.sandbox ? "/workspace" : run.workspace;
}

std::string built_app_note(const WorkflowRun& run) {
  // A reading of 0.85 adds the note and is printed in it; 0.79, or no intake at all, adds nothing.
  if (!run.intake || run.intake->native_ui.value < 0.8) return {};
  return fmt::format(
      "\n\nIntake: this change can probably only be verified by a person looking at the built app "
      "({:.2f}). Put in `verification` only commands that can run here and prove what they can, "
      "and say in the contract's goal what the person checks and how; if nothing here can prove "
      "the change, return blocked and say so before a worker is paid for it.",
      run.intake->native_ui.value);
}

// What the contract's verification did on the untouched tree.
std::string baseline_note(const WorkflowRun& run) {
  // For a contract that must fail, a failure on the untouched tree is the expected result, so the
  // pass and fail wording below would mislead the judge.
  if (failing_test_contract(run) || run.baseline_checks.empty()) return {};
  std::vector<std::string> passing;
  std::vector<std::string> failing;
  // Only an integer exit of 0 counts as passing. A missing or non-integer exit is an empty
  // optional, which never equals 0, so that check lands in failing.
  for (const auto& check : run.baseline_checks) {
    (integer_member(check, "exit") == 0 ? passing : failing).push_back(command_of(check));
  }
  std::string note =
      "\n\nThe host ran this contract's verification on the untouched tree before the worker "
      "started.";
  if (!passing.empty()) {
    note += fmt::format(
        " Already passing there: {}. That they pass now shows nothing broke, not that the goal was "
        "met.",
        code_list(passing));
  }
  // With `a` at exit 0 and `b` at exit 1, `a` is listed as already passing and `b` as evidence.
  // "Passing now" is fixed wording: only baseline results are read here, so it relies on the note
  // going to a judge whose gate has passed.
  if (!failing.empty()) {
    note += fmt::format(" Failing there and passing now: {}; that is evidence for the change.",
                        code_list(failing));
  } else {
    note +=
        " No check here tells the change from its absence, so judge the goal from the diff itself.";
  }
  return note;
}

// The project's own checks, grouped by what their two runs showed.
std::string check_classes_note(const WorkflowRun& run) {
  if (run.sensor_report.empty()) return {};
  // Row order is the order of the classes in the note. A record whose verdict has no row is left
  // out, so a new verdict needs a row here to reach the judge.
  constexpr std::pair<std::string_view, std::string_view> kClasses[] = {
      {"passing", "passing before and after"},
      {"fixed", "failing before and passing now, evidence for the change"},
      {"still_failing", "failing before and still failing, not this change's doing"},
      {"flaky", "failed once and passed on a second run"},
      {"unconfirmed",
       "failing now in a way the untouched tree did not, with no second run to confirm it (not "
       "counted "
       "against the change; read its output)"},
      {"inconclusive", "inconclusive (timed out, refused or missing a tool)"},
  };
  std::vector<std::string> classes;
  // The report is scanned once per class, which keeps report order inside a class. Verdicts
  // passing `a`, fixed `b`, passing `c` come out as "passing before and after: `a`, `c`; failing
  // before and passing now, evidence for the change: `b`".
  for (const auto& [verdict, description] : kClasses) {
    std::vector<std::string> commands;
    for (const auto& record : run.sensor_report) {
      if (text_member(record, "verdict") == verdict) commands.push_back(command_of(record));
    }
    if (!commands.empty())
      classes.push_back(fmt::format("{}: {}", description, code_list(commands)));
  }
  return fmt::format(
      "\n\nThe host ran the project's own checks on the untouched tree and again now. {}.",
      joined(classes, "; "));
}

std::string uncompared_checks_note(const WorkflowRun& run) {
  // Speaks only when project checks are on and some are known but sensor_baseline is empty. With a
  // baseline present, check_classes_note has the results to report instead.
  if (!run.project_checks || run.sensors.empty() || !run.sensor_baseline.empty()) return {};
  return fmt::format(
      "\n\nThe project's own checks ({}) were not compared: they did not run on the untouched tree "
      "before "
      "the first worker, so nothing here says whether this change broke one. Run them if the "
      "change could "
      "have.",
      code_list(run.sensors));
}

// The advisory coverage and mutation runs, with the mutants that survived.
std::string advisory_note(const WorkflowRun& run) {
  if (run.advisory_report.empty()) return {};
  std::string note =
      "\n\nCoverage and mutation testing of the source files this change touched, for the tests "
      "lens (a "
      "surviving mutant is a behaviour no test pins down):";
  for (const auto& record : run.advisory_report) {
    const AnyJson* exit = member(record, "exit");
    // A timeout is put in words and hides the exit value. Otherwise the exit is printed as JSON,
    // so a record without one reads "exit null".
    const std::string status = true_member(record, "timedOut")
                                   ? "ran out of time"
                                   : "exit " + compact(exit ? *exit : AnyJson());
    note += fmt::format("\n`{}` ({}):", command_of(record), status);
    std::string survivors;
    const AnyJson* listed = member(record, "survivors");
    // The conditional produces a temporary, either a copy of the list or an empty array, and the
    // range-for keeps it alive for the whole loop. An entry without both `at` and `change` is
    // skipped.
    for (const auto& entry : listed && listed->is_array() ? *listed : AnyJson::array()) {
      const auto at = text_member(entry, "at");
      const auto change = text_member(entry, "change");
      if (!at || !change) continue;
      const AnyJson* read = member(entry, "read");
      // The classifier's remark appears from 0.7 up. A lower, missing or non-numeric reading still
      // leaves the mutant listed, just without the remark.
      const std::string reading =
          read && read->is_number() && read->get<double>() >= 0.7
              ? fmt::format(" (the classifier reads this as behaviour the goal asks for, {:.2f})",
                            read->get<double>())
              : std::string();
      survivors += fmt::format("\n- survived at {}: {}{}", *at, *change, reading);
    }
    // The output tail stands in only when no survivor could be listed. It can hold arbitrary bytes
    // from the command, hence the UTF-8 conversion.
    note += survivors.empty() ? "\n" + text::to_valid_utf8(text_member(record, "tail").value_or(""))
                              : survivors;
  }
  return note;
}

std::string judge_notes(const WorkflowRun& run) {
  // Both judge stages pass this test, and every other stage gets an empty string, so
  // build_seat_brief can call this without checking the stage itself.
  if (!judging(run)) return {};
  std::string notes;
  if (run.intake && !run.intake->constraints.empty()) {
    notes += "\n\nChecklist from the user's own words (each must hold in the artifact):";
    for (const auto& item : run.intake->constraints) notes += "\n- " + item;
  }
  if (!run.accepted_paths.empty()) {
    std::string paths;
    for (const auto& path : run.accepted_paths) paths += (paths.empty() ? "" : ", ") + path;
    notes +=
        "\n\nPaths changed outside this run and accepted by the reader on Resume, not the "
        "worker's work; judge the contract's paths and read past these: " +
        paths;
  }
  // The integration judge does not get this block. The two readings are independent, so one
  // summary can draw both paragraphs, either one or neither.
  if (run.stage == WorkflowStage::judge && run.verify_reading) {
    if (run.verify_reading->overclaims.value >= 0.7) {
      notes += fmt::format(
          "\n\nIntake: the worker's summary claims a check that the verification log contradicts "
          "or never ran ({:.2f}). Read the log before the summary.",
          run.verify_reading->overclaims.value);
    }
    if (run.verify_reading->unfinished.value >= 0.7) {
      notes += fmt::format(
          "\n\nIntake: the worker's summary admits deferred, skipped or partial work ({:.2f}). "
          "Judge whether the goal is met without it.",
          run.verify_reading->unfinished.value);
    }
  }
  // These four are called for both judges, and each decides from the run's own records whether it
  // has anything to add.
  notes += baseline_note(run) + check_classes_note(run) + uncompared_checks_note(run) +
           advisory_note(run);
  return notes;
}

// The checks the repository's manifests define, as the request lists them.
std::string manifest_checks_note(const WorkflowRun& run, const AnyJson& state) {
  const auto checks = code_list(texts_of(member(state, "project_checks")));
  if (checks.empty()) return {};
  // Two things share this name: project_checks in the state is the list of commands, while
  // run.project_checks says whether the host runs them itself. When it does, the planner is told
  // not to repeat them; when it does not, the planner is told to put the relevant ones in
  // verification.
  if (run.project_checks) {
    return fmt::format(
        "\n\nChecks this repository defines in its manifests: {}. The host runs them itself on the "
        "untouched tree and after every change, and fails a change only on a check that passed "
        "before and "
        "fails after; do not repeat them in verification. Put there the checks that prove this "
        "contract's "
        "goal: the tests it adds or changes, scoped to what it touches.",
        checks);
  }
  return fmt::format(
      "\n\nChecks this repository defines in its manifests: {}. Put the ones that cover what a "
      "contract "
      "touches into its verification, scoped where they allow it, before inventing others.",
      checks);
}

std::string plan_notes(const WorkflowRun& run, const AnyJson& state) {
  std::string notes = manifest_checks_note(run, state);
  // Recorded solo paths mark a plan that follows a solo attempt. The acceptance gap the text
  // points to is run.reason, which build_seat_brief prints further down.
  if (!run.solo_paths.empty()) {
    notes +=
        "\n\nA solo attempt (one worker, no plan) ran first and was not enough; the acceptance gap "
        "below says why. Its changes are still in the tree (see the diff), at: " +
        joined(run.solo_paths, ", ") +
        ". Plan the whole change from here: the first contract's allowed paths cover these, "
        "whether it "
        "keeps, fixes or undoes them.";
  }
  return notes;
}

std::string critic_notes(const AnyJson& state) {
  std::vector<std::string> warnings;
  const AnyJson* lint = member(state, "contract_lint_warnings");
  if (lint && lint->is_array()) {
    // The lint value is a list of lists, one per contract, so k is the contract's index from 0, as
    // in the brief's active index. [[], ["x"]] gives "contract 1: x".
    for (std::size_t k = 0; k < lint->size(); ++k) {
      for (const auto& text : texts_of(&(*lint)[k]))
        warnings.push_back(fmt::format("contract {}: {}", k, text));
    }
  }
  if (warnings.empty()) return {};
  return fmt::format("\n\nThe gate's lint warned (these do not refuse the plan): {}.",
                     joined(warnings, "; "));
}

// The order of the cases carries meaning. route_has_retry_worker ignores reader stops and solo
// attempts, while counted_worker_attempts keeps them, so a positive count in the last case means
// that every counted attempt was one of those two kinds. Testing the count first would tell a real
// retry that it was merely resuming.
std::string worker_notes(const WorkflowRun& run) {
  if (run.solo) {
    return "\n\nSolo: there is no plan and no reviewer. Make the smallest change that satisfies "
           "the goal, "
           "in the one place it belongs, and run the repository's own tests, typecheck and lint "
           "before you "
           "finish. The project's checks, run before and after your change, are its proof; a check "
           "that "
           "passed before and fails after sends the change to the full workflow.";
  }
  if (route_has_retry_worker(run)) {
    // The count includes reader stops, so one failed attempt and one paused attempt make this
    // attempt 3. The sum is right only while the new attempt has not yet been added to
    // run.attempts.
    return fmt::format(
        "\n\nThis is attempt {} on this contract. The previous attempt did not pass, and the "
        "acceptance gap "
        "below says why. Fix each point there first and keep what already works; its changes are "
        "still in "
        "the tree (see the diff).",
        counted_worker_attempts(run) + 1);
  }
  if (counted_worker_attempts(run) > 0) {
    return "\n\nAn earlier worker on this contract paused to ask the reader something; their "
           "answer is in "
           "their own words above. Its changes are still in the tree (see the diff): carry on from "
           "them.";
  }
  return {};
}

// A changed path that edits checks the host runs.
bool defines_checks(std::string_view path) {
  constexpr std::string_view kFiles[] = {"go.mod",         "Makefile",      "setup.cfg",
                                         "Cargo.toml",     "pytest.ini",    "package.json",
                                         ".semgrep.yml",   ".semgrep.yaml", ".golangci.yml",
                                         "pyproject.toml", ".oxlintrc.json"};
  // The whole path is compared, so `package.json` matches and `web/package.json` does not.
  for (auto file : kFiles) {
    if (path == file) return true;
  }
  // These two families are matched by prefix because their file extension varies, as in
  // `eslint.config.js` and `eslint.config.mjs`.
  return path.starts_with(".dependency-cruiser.") ||
         (path.size() >= 14 && path.starts_with("eslint.config."));
}

std::string judge_stage_notes(const WorkflowRun& run, const AnyJson& state) {
  // Changes are measured from route_baseline, the same reference brief_note uses for this stage,
  // so the notes below speak of the active route and not of the whole run.
  const auto changed = changed_inventory_paths(run.route_baseline, state);
  const auto is_changed = [&](const std::string& path) {
    return std::find(changed.begin(), changed.end(), path) != changed.end();
  };
  std::string notes;
  std::vector<std::string> allowed;
  const AnyJson* secrets = member(state, "secrets_allowed");
  for (const auto& record : secrets && secrets->is_array() ? *secrets : AnyJson::array()) {
    const auto path = text_member(record, "path");
    const auto line = integer_member(record, "line");
    const auto kind = text_member(record, "kind");
    // A marked line is reported only if all three fields are present and its file changed on this
    // route. Marks in files the route left alone would send the judge to lines outside the diff.
    if (path && line && kind && is_changed(*path))
      allowed.push_back(fmt::format("{}:{} ({})", *path, *line, *kind));
  }
  if (!allowed.empty()) {
    notes += fmt::format(
        "\n\nThe worker marked these credential-shaped lines as deliberate fixtures with `{}`: {}. "
        "Read each "
        "one and its stated reason; a real key under that mark is a reject.",
        kAllowSecretMarker, joined(allowed, ", "));
  }
  std::vector<std::string> definitions;
  for (const auto& path : changed) {
    if (defines_checks(path)) definitions.push_back(path);
  }
  if (!definitions.empty()) {
    notes += fmt::format(
        "\n\nThis change edits {}, which defines checks the host runs. The host kept the checks it "
        "took from "
        "the untouched tree, but read that part of the diff with care: a check weakened there is a "
        "test "
        "weakened.",
        code_list(definitions));
  }
  // Without a sensor baseline there is no earlier reading to set the current scripts against, so
  // nothing is said about them.
  if (!run.sensor_baseline.empty()) {
    std::vector<std::string> scripts;
    for (const auto& change : collect_project_sensor_readings(strip_sensor_bodies(run), state)) {
      scripts.push_back(describe_script_change(change.command, change.before, change.after));
    }
    if (!scripts.empty()) {
      // The descriptions are joined with ". " and the format string adds the last full stop, so
      // each one reads as its own sentence.
      notes += fmt::format(
          "\n\n{}. The host still ran each command, which now runs what the change left; judge "
          "whether each "
          "still checks what it did.",
          joined(scripts, ". "));
    }
  }
  return notes;
}

// The fixed instructions of an issue run: its failing test first.
std::string issue_notes(const WorkflowRun& run) {
  if (!run.issue) return {};
  // Computed once because the worker and the judge of the test-writing contract each have their
  // own text. Workers and judges of the later contracts match neither case and leave with an empty
  // string at the stage test below.
  const bool failing_test = failing_test_contract(run);
  if (run.stage == WorkflowStage::worker && failing_test) {
    return "\n\nThis contract only writes the failing test. Do not change the code under test: the "
           "next "
           "contract does that, and it may not edit this test. The gate passes only when the test "
           "fails on the "
           "untouched code, on its assertion, for the reason the issue gives.";
  }
  if (run.stage == WorkflowStage::judge && failing_test) {
    return "\n\nThis route only writes the failing test, and its gate saw it fail. Accept it only "
           "if the test "
           "asserts the behaviour the issue reports (or requests), so that making it pass would "
           "settle the "
           "issue; reject a test that asserts something easier, or that would pass for a change "
           "that does not "
           "settle the issue.";
  }
  if (run.stage != WorkflowStage::plan && run.stage != WorkflowStage::escalate) return {};
  if (run.replanning) {
    // Route 0 is the contract that writes the failing test. Its replacement must keep "expect":
    // "fail", while the replacement of a later one must not set it, so mixing up the two texts
    // would break the shape an issue plan has to keep.
    if (run.route != 0) {
      return "\n\nThis replaces a later contract of an issue run. The failing test the first "
             "contract wrote "
             "stays frozen and the last contract runs it; the host binds both itself. Do not set "
             "\"expect\" on "
             "the replacement.";
    }
    return "\n\nThis replaces the first contract of an issue run: the one that only writes the "
           "failing test. "
           "Keep \"expect\": \"fail\", exactly one verification command (the one that runs that "
           "test), and "
           "allowed_paths that name the test files exactly. The host binds the test into the later "
           "contracts "
           "itself.";
  }
  const bool feature = run.issue->kind == IssueKind::feature;
  // The four placeholders are, in order, the issue reference, the kind of request, what the first
  // test must do, and a sentence on missing APIs that only a feature gets. A bug report fills the
  // last one with an empty string, so the text runs on without a gap.
  return fmt::format(
      "\n\nThis run works {} ({}). Plan it as at least two contracts. The first contract only "
      "writes one "
      "focused test that {}; it sets \"expect\": \"fail\", its allowed_paths name only the test's "
      "own files, "
      "exactly and under the repository's test naming (a tests or spec directory, or a test file "
      "name), and "
      "its verification is exactly one command, the one that runs that test. The host runs it on "
      "the "
      "untouched code and the run goes on only if it fails there for the reported reason.{} The "
      "later "
      "contracts make that test pass: the host freezes the test's files in each of them and adds "
      "its command "
      "to the last one, so no later worker may change it and the last gate sees it pass. Put the "
      "test where "
      "the repository keeps its tests, in its framework, and run it the way the repository runs "
      "one test.",
      run.issue->reference, feature ? "a feature request" : "a bug report",
      feature ? "is the feature's acceptance test: it asserts the behaviour the request asks for, "
                "and so fails "
                "until the feature exists"
              : "reproduces the bug: it asserts the behaviour the report expects, and so fails on "
                "the code as "
                "it is",
      feature ? " Where the test must call an API that does not exist yet, a failure because that "
                "export or "
                "method is missing counts as the test failing for the reported reason; prefer a "
                "test that "
                "compiles and fails at runtime where the language allows it."
              : "");
}

// The notes of the stage, in the order the seat reads them; the brief note
// follows them.
std::string stage_notes(const WorkflowRun& run, const AnyJson& state) {
  std::string notes;
  // Escalate gets the manifest checks without the solo paragraph that plan adds. The integration
  // judge falls to the default and gets its notes from judge_notes instead.
  switch (run.stage) {
    case WorkflowStage::plan:
      notes = plan_notes(run, state);
      break;
    case WorkflowStage::escalate:
      notes = manifest_checks_note(run, state);
      break;
    case WorkflowStage::critic:
      notes = critic_notes(state);
      break;
    case WorkflowStage::worker:
      notes = worker_notes(run);
      break;
    case WorkflowStage::judge:
      notes = judge_stage_notes(run, state);
      break;
    default:
      break;
  }
  // Placed after the switch so that it reaches both judges, including the integration judge, which
  // has no case above.
  if (run.classifier_off && judging(run)) {
    notes +=
        "\n\nNo classifier read this run: nobody checked the worker's summary against the gate's "
        "log, so "
        "read the log yourself before trusting any claim in the summary.";
  }
  return notes + issue_notes(run);
}

std::string recent_evidence(const WorkflowRun& run) {
  // While a second review is pending, the judge is not shown earlier judge attempts, so the
  // earlier verdict does not appear in its evidence.
  const bool skip_judges =
      (run.stage == WorkflowStage::judge || run.stage == WorkflowStage::integration_judge) &&
      run.second_review_pending;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (auto attempt = run.attempts.rbegin(); attempt != run.attempts.rend(); ++attempt) {
    // The limit counts entries kept, not attempts visited, so skipped judge attempts take none of
    // the four places. Attempts plan, critic, worker, judge with a second review pending give
    // worker, critic, plan.
    if (entries.size() == 4) break;
    if (skip_judges && (attempt->stage == WorkflowStage::judge ||
                        attempt->stage == WorkflowStage::integration_judge)) {
      continue;
    }
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    // Events also run newest first, at most eight per attempt, so lastEvents has to be read
    // backwards in time.
    for (auto event = attempt->events.rbegin();
         event != attempt->events.rend() && events.size() < 8; ++event) {
      // Going through text converts the event to ordered_json, the type of the array around it.
      events.push_back(nlohmann::ordered_json::parse(event->dump()));
    }
    nlohmann::ordered_json entry;
    entry["stage"] = std::string(stage_word(attempt->stage));
    entry["status"] = attempt->status;
    // The key is written even without a result, as null, so the entries share one shape.
    entry["result"] = attempt->result ? nlohmann::ordered_json(*attempt->result) : nullptr;
    entry["lastEvents"] = std::move(events);
    entries.push_back(std::move(entry));
  }
  return json::write_compact(entries);
}

// The array is assembled by hand from the text compact_contract returns for each contract.
// Position in it equals the contract's index, which is what the brief's "active index" refers to;
// no contracts gives "[]".
std::string contracts_text(const WorkflowRun& run) {
  std::string text = "[";
  for (std::size_t i = 0; i < run.contracts.size(); ++i) {
    text += (i ? "," : "") + compact_contract(run.contracts[i]);
  }
  return text + "]";
}

// A key missing from the baseline becomes a null value, which the brief prints as "null" rather
// than leaving the field blank.
AnyJson baseline_value(const WorkflowRun& run, const char* key) {
  const auto* value = member(run.route_baseline, key);
  return value ? *value : AnyJson();
}

}  // namespace

std::size_t counted_worker_attempts(const WorkflowRun& run) {
  std::size_t count = 0;
  for (const auto& attempt : run.attempts) {
    // Attempts of all routes share one list, so the route has to match as well as the stage.
    // Without that test, work on an earlier contract would raise the attempt number of the current
    // one.
    if (attempt.stage == WorkflowStage::worker && attempt.route == run.route &&
        !contains(run.baseline_stops, attempt.id)) {
      ++count;
    }
  }
  return count;
}

bool route_has_retry_worker(const WorkflowRun& run) {
  for (const auto& attempt : run.attempts) {
    // Three lists are excluded here against one in counted_worker_attempts. After a solo attempt
    // on this route, the first planned worker therefore has a count of 1 but is not treated as a
    // retry.
    if (attempt.stage == WorkflowStage::worker && attempt.route == run.route &&
        !contains(run.baseline_stops, attempt.id) && !contains(run.reader_stops, attempt.id) &&
        !contains(run.solo_attempts, attempt.id)) {
      return true;
    }
  }
  return false;
}

std::string build_seat_brief(const WorkflowRun& run, const AnyJson& state, std::string_view diff) {
  // These stages return before contracts, evidence and the diff are touched, so state and diff are
  // unused for them.
  if (run.stage == WorkflowStage::analysis_plan || run.stage == WorkflowStage::research) {
    return fmt::format(
        "User goal and constraints:\n{}{}\n\nWorking directory: {}\nUse focused discovery; do not "
        "read the entire repository before assigning investigations.",
        run.goal, user_words(run), working_directory(run));
  }
  if (run.stage == WorkflowStage::synthesis) {
    // One record per reader, the best of its research attempts.
    nlohmann::ordered_json readers = nlohmann::ordered_json::array();
    for (const auto& branch : best_reader_branches(run.attempts)) {
      nlohmann::ordered_json reader;
      reader["id"] = branch.id;
      reader["title"] = branch.title;
      reader["status"] = branch.status;
      // The full report is preferred, and the summary stands in when a branch has none, so a
      // partial or failed reader still shows up with its status.
      reader["text"] = branch.report.value_or(branch.summary);
      readers.push_back(std::move(reader));
    }
    return fmt::format(
        "User goal:\n{}{}\n\nInvestigation reports (partial and failed work must remain "
        "explicit):\n{}",
        run.goal, user_words(run),
        readers.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Run texts go in as arguments, never as part of the format string, so braces in a goal or a
  // diff are copied as they are. The first five placeholders touch, which works because each note
  // brings its own leading blank line.
  return fmt::format(
      "User goal and constraints:\n{}{}{}{}{}\n\nContracts (active index {}):\n{}\n\nRecent "
      "evidence:\n{}\n\nCurrent acceptance gap: {}\nBaseline HEAD: {}\nDirty status: {}\nCurrent "
      "diff (untracked files may need reading):\n{}",
      run.goal, user_words(run), built_app_note(run), judge_notes(run),
      stage_notes(run, state) + run.evidence.brief_note, run.route, contracts_text(run),
      recent_evidence(run), run.reason.value_or("none"), compact(baseline_value(run, "head")),
      compact(baseline_value(run, "dirty_status")), diff);
}

std::string brief_note(const WorkflowRun& run, const AnyJson& state) {
  if (run.stage == WorkflowStage::critic) {
    std::optional<ReviewPolicy> reading = run.evidence.review;
    const bool worker_ran =
        std::any_of(run.attempts.begin(), run.attempts.end(), [&](const WorkflowAttempt& a) {
          return a.stage == WorkflowStage::worker && !contains(run.baseline_stops, a.id);
        });
    // The review file is read from the checkout only before a worker has run, since afterwards the
    // tree may hold a worker's edit of it. Attempts listed in baseline_stops do not count as
    // having run, and a reading already stored on the run takes precedence.
    if (!reading && !worker_ran) reading = read_review_file(state);
    return reading ? stages::sensitive_paths_note(*reading, std::nullopt) : std::string();
  }
  const bool judge = run.stage == WorkflowStage::judge;
  if ((judge || run.stage == WorkflowStage::integration_judge) && run.evidence.review) {
    // The judge is measured against the route's baseline and the integration judge against the
    // whole run's, so the latter's note covers the changes of all contracts together.
    const auto changed = changed_inventory_paths(judge ? run.route_baseline : run.baseline, state);
    return stages::sensitive_paths_note(*run.evidence.review, changed);
  }
  return {};
}

}  // namespace quorvel::workflow::engine
