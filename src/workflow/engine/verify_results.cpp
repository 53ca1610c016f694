/*
 * Decides a verification step: compares the reported commands, file changes, secrets and project
 * checks with what the run expects, and records a gate receipt. `apply_verify_result` drives it
 * all, first pausing if the checks changed the tree, then collecting problems, writing the receipt
 * and only then moving the run. A pass leads to a judge or ends a solo run; a failure retries,
 * blocks or promotes. Sensor readings and the added tests are taken off the run as they are used,
 * so they serve one gate only.
 */
#include "workflow/engine/verify_results.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "workflow/engine/gate_findings.h"
#include "workflow/engine/manifests.h"
#include "workflow/engine/run_outcomes.h"
#include "workflow/engine/step_result.h"
#include "workflow/engine/vocabulary.h"
#include "workflow/stages/attempt_receipts.h"
#include "workflow/stages/check_outcomes.h"
#include "workflow/stages/mutation_records.h"

namespace quorvel::workflow::engine {
namespace {

constexpr std::size_t kReportTailChars = 2000;
// Inclusive: a reading of 0.85 counts as the wrong reason, 0.84 doesn't.
constexpr double kWrongReasonReading = 0.85;

// Signs that the code under test doesn't exist yet. Entries must be lower case, since they are
// searched for in lowered output.
constexpr std::array<std::string_view, 18> kMissingCodeTexts = {
    "cannot find module",   "modulenotfounderror",
    "importerror",          "has no exported member",
    "is not exported",      "does not provide an export named",
    "cannot find name",     "is not a function",
    "is not a constructor", "attributeerror",
    "unresolved import",    "cannot find symbol",
    "no method named",      "cannot find function",
    "cannot find value",    "undefined:",
    "has no attribute",     "is not defined"};

// Signs that a test broke before reaching its assertion. Some entries are also in the list above;
// for a feature, that list is consulted first and excuses them.
constexpr std::array<std::string_view, 22> kSetupFailureTexts = {
    "syntaxerror",
    "modulenotfounderror",
    "importerror",
    "cannot find module",
    "failed to resolve import",
    "error ts",
    "error[e",
    "could not compile",
    "compilation failed",
    "compilation failure",
    "[build failed]",
    "no tests ran",
    "no tests found",
    "no test files found",
    "collected 0 items",
    "unresolved import",
    "referenceerror",
    "cannot use import statement",
    "command not found",
    "no such file or directory",
    "cannot find symbol",
    "does not provide an export named"};

template <std::size_t N>
bool mentions_any(std::string_view lowered, const std::array<std::string_view, N>& texts) {
  for (auto text : texts) {
    if (lowered.find(text) != std::string_view::npos) return true;
  }
  return false;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // `tolower` is undefined for negative values, so bytes above 127 must pass through `unsigned
  // char`.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns the first entry with that command, or null. The pointer reaches into `results`, which
// must outlive it.
const AnyJson* entry_for(const AnyJson& results, const std::string& command) {
  if (!results.is_array()) return nullptr;
  for (const auto& entry : results) {
    if (text_member(entry, "command") == command) return &entry;
  }
  return nullptr;
}

// A missing entry, or one without an integer exit, counts as not passed.
bool exits_zero(const AnyJson* entry) { return entry && integer_member(*entry, "exit") == 0; }

std::string backticked(const std::vector<std::string>& commands) {
  std::string joined;
  for (const auto& command : commands) joined += (joined.empty() ? "`" : ", `") + command + "`";
  return joined;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// Demands the same commands in the same order, each exiting 0. Results for "b", "a" against
// commands "a", "b" fail even if both exited 0, and so does an extra entry; two empty lists pass.
bool commands_passed(const AnyJson& results, const std::vector<std::string>& commands) {
  if (!results.is_array() || results.size() != commands.size()) return false;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (text_member(results[i], "command") != commands[i] || !exits_zero(&results[i])) return false;
  }
  return true;
}

// Records a paused gate, drops the checks that changed files, and hands the decision to the user.
// No verdict on the change is reached, so the stage stays and the gate can run again on Resume.
void pause_for_moved_checks(WorkflowRun& run, const AnyJson& result, const AnyJson& artifact,
                            const std::vector<std::string>& moved, const StageServices& stages,
                            std::uint64_t now_ms) {
  GateInputs inputs;
  inputs.stage = run.stage;
  inputs.commands = contract_verification_commands(run);
  if (const auto* verification = member(result, "verification")) inputs.results = *verification;
  inputs.moved_tree_commands = moved;
  inputs.final_inventory = artifact;
  inputs.outcome = GateOutcome::paused;
  // Built before the checks are removed below, so the receipt is made from a run that still lists
  // them.
  append_gate_receipt(run.evidence, stages.build_gate_receipt(run, inputs, now_ms));
  std::erase_if(run.sensors, [&](const std::string& sensor) { return contains(moved, sensor); });
  for (const auto& command : moved) run.sensor_bodies.erase(command);
  run.attempts.back().status = "blocked";
  pause_for_user(run,
                 fmt::format("At the gate, the project's own checks changed files in the checkout: "
                             "{}. They are dropped from this run. Look at what they changed (git "
                             "status and the diff), keep or put back what you want, then Resume: "
                             "the gate runs again without them.",
                             backticked(moved)),
                 now_ms);
}

std::map<std::string, double> plain_readings(const ReadingMap& map) {
  std::map<std::string, double> readings;
  for (const auto& [key, value] : map) readings[key] = value.value;
  return readings;
}

std::vector<AnyJson> array_items(const AnyJson* value) {
  if (!value || !value->is_array()) return {};
  return std::vector<AnyJson>(value->begin(), value->end());
}

// Each surviving mutant the readings judged gets its reading as "read".
void attach_survivor_readings(std::vector<AnyJson>& report,
                              const std::optional<SensorReadings>& readings) {
  if (!readings || readings->survivors.empty()) return;
  for (auto& record : report) {
    auto* survivors =
        record.is_object() && record.contains("survivors") ? &record["survivors"] : nullptr;
    if (!survivors || !survivors->is_array()) continue;
    for (auto& survivor : *survivors) {
      const auto at = text_member(survivor, "at");
      const auto change = text_member(survivor, "change");
      for (const auto& reading : readings->survivors) {
        // Both place and change must agree, since one place can hold several mutants. A survivor
        // without a match stays without "read".
        if (at == reading.survivor.at && change == reading.survivor.change) {
          survivor["read"] = reading.reading.value;
          break;
        }
      }
    }
  }
}

// Drops only neighbouring repeats: a, a, b, a becomes a, b, a. That is enough when a file's
// secrets follow one another.
std::vector<std::string> without_repeats(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (out.empty() || out.back() != item) out.push_back(item);
  }
  return out;
}

// Ends a solo run or turns it into a full workflow. It reads the newest gate, so the receipt of
// this verification must already be appended.
void finish_solo(WorkflowRun& run, const AnyJson& artifact, std::uint64_t now_ms) {
  (void)now_ms;
  const auto& gate = run.evidence.gates.back();
  const bool high = gate.tier == Tier::high;
  std::vector<std::string> names;
  for (const auto& reason : gate.tier_reasons) {
    // M5 alone doesn't stop a solo run; any other rule named as a tier reason does.
    if (reason.rule != "M5") names.push_back(reason.rule);
  }
  const auto changed = changed_inventory_paths(run.route_baseline, artifact).size();
  // Completion needs a tier below high, at least one changed file and no remaining rule. A change
  // with rule M5 only completes, while one with a second rule is promoted with that rule named.
  if (!high && changed > 0) {
    if (names.empty()) {
      run.verified = text_member(artifact, "hash");
      run.solo = false;
      run.status = WorkflowStatus::completed;
      run.reason =
          "Solo: the project's checks passed on the change, with no check that passed before "
          "failing after.";
      return;
    }
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    promote_solo_run(
        run, artifact,
        fmt::format("the change's gate named {}, which a solo change leaves unread", joined));
    return;
  }
  promote_solo_run(
      run, artifact,
      changed > 0 ? "the change reads High risk at its gate" : "the solo worker changed nothing");
}

}  // namespace

// Collects the commands of the active contract, or of all contracts at integration, each once in
// order of first appearance: "a", "b" and then "b", "c" give a, b, c. The ticket and the gate both
// call it, so its order must not depend on anything that changes between them.
std::vector<std::string> contract_verification_commands(const WorkflowRun& run) {
  std::vector<std::string> commands;
  const auto add = [&](const Contract& contract) {
    for (const auto& command : contract.verification) {
      if (!contains(commands, command)) commands.push_back(command);
    }
  };
  if (run.stage == WorkflowStage::integration_verify) {
    for (const auto& contract : run.contracts) add(contract);
  } else if (const auto* contract = active_contract(run)) {
    add(*contract);
  }
  return commands;
}

// Judges a test that is meant to fail on untouched code. A command is a problem if it is absent,
// passes, doesn't run to an end, or fails for a reason other than the reported behaviour; no
// problems means the issue was reproduced. Each command adds at most one text, which quotes it in
// backticks.
std::vector<std::string> check_issue_failing_test(const AnyJson& results,
                                                  const std::vector<std::string>& commands,
                                                  const std::map<std::string, double>& wrong_reason,
                                                  bool feature) {
  std::vector<std::string> problems;
  for (const auto& command : commands) {
    const AnyJson* entry = entry_for(results, command);
    if (!entry) {
      problems.push_back(fmt::format("`{}` did not run.", command));
      continue;
    }
    const auto exit = integer_member(*entry, "exit");
    if (exit == 0) {
      problems.push_back(fmt::format(
          "`{}` passed on the untouched code: the test does not show what the issue reports. Make "
          "it assert the reported behaviour, so it fails until the change is made.",
          command));
      continue;
    }
    // By shell convention, 127 is a command not found and 126 one that can't be executed. A
    // missing exit code counts the same way.
    const bool usable = exit && *exit != 127 && *exit != 126 && !true_member(*entry, "timedOut");
    if (!usable) {
      problems.push_back(fmt::format(
          "`{}` did not run to an end (a missing program, a timeout or a refused command), so its "
          "failure says nothing about the code.",
          command));
      continue;
    }
    const std::string tail = lower(text_member(*entry, "tail").value_or(""));
    // A feature's test may well fail because the new code isn't there yet, so this comes before
    // the search for setup failures, which would reject the same message.
    if (feature && mentions_any(tail, kMissingCodeTexts)) continue;
    bool wrong = false;
    // A reading, where there is one, replaces the text search entirely: at 0.2 the failure is
    // accepted even if the output says "syntaxerror".
    if (const auto reading = wrong_reason.find(command); reading != wrong_reason.end()) {
      wrong = reading->second >= kWrongReasonReading;
    } else {
      wrong = mentions_any(tail, kSetupFailureTexts);
    }
    if (wrong) {
      problems.push_back(fmt::format(
          "`{}` fails before the code it is about runs (a compile, import or collection error), "
          "not on the behaviour the issue reports. Fix the test's setup so it fails on its "
          "assertion.",
          command));
    }
  }
  return problems;
}

// Writes the text handed on as the attempt's result: failed commands with their cause and the end
// of their output, then the findings. Passing commands are left out.
std::string verification_failure_report(const AnyJson& results,
                                        const std::vector<std::string>& commands,
                                        const std::vector<std::string>& findings) {
  std::vector<std::string> lines{"Verification failed."};
  for (const auto& command : commands) {
    const AnyJson* entry = entry_for(results, command);
    if (!entry) {
      lines.push_back(fmt::format("- `{}` did not run.", command));
      continue;
    }
    if (exits_zero(entry)) continue;
    std::string cause;
    // Refusal and timeout are tested before the exit code, because such an entry may carry one too
    // and the code would hide the real cause.
    if (true_member(*entry, "permissionDenied")) {
      cause = "was refused permission";
    } else if (true_member(*entry, "timedOut")) {
      cause = "ran out of time";
    } else if (auto exit = integer_member(*entry, "exit")) {
      cause = fmt::format("exited {}", *exit);
    } else {
      cause = "did not finish";
    }
    lines.push_back(
        fmt::format("- `{}` {}:\n{}", command, cause,
                    last_chars(text_member(*entry, "tail").value_or(""), kReportTailChars)));
  }
  for (const auto& finding : findings) lines.push_back("- " + finding);
  return joined_lines(lines);
}

void append_gate_receipt(RunEvidence& evidence, GateReceipt receipt) {
  evidence.gates.push_back(std::move(receipt));
  // Keeps the newest `kKeptGates` receipts and counts the dropped ones; the counter stops at its
  // maximum instead of wrapping to 0.
  while (evidence.gates.size() > kKeptGates) {
    evidence.gates.erase(evidence.gates.begin());
    if (evidence.gates_dropped < std::numeric_limits<std::uint32_t>::max()) {
      ++evidence.gates_dropped;
    }
  }
}

// Sends a solo run back to planning as a full workflow, remembering which attempts and files came
// from the solo worker. The contracts, routes and verification state are cleared, while the
// baseline and attempts remain. `why` must not view `run.reason`, which is replaced before `why`
// is read a second time.
void promote_solo_run(WorkflowRun& run, const AnyJson& artifact, std::string_view why) {
  bool had_worker = false;
  for (const auto& attempt : run.attempts) {
    if (attempt.stage != WorkflowStage::worker) continue;
    had_worker = true;
    // Earlier ids may be listed already, so each is added once.
    if (!contains(run.solo_attempts, attempt.id)) run.solo_attempts.push_back(attempt.id);
  }
  if (had_worker) run.solo_paths = changed_inventory_paths(run.route_baseline, artifact);
  run.solo = false;
  run.contracts.clear();
  run.post_edit.clear();
  run.route = 0;
  run.stage = WorkflowStage::plan;
  run.verified.reset();
  run.verify_reading.reset();
  run.reason = fmt::format("Solo was not enough: {}", why);
  run.route_decision += fmt::format("; solo promoted to the workflow: {}", why);
}

// Applies one verification result to the run. Errors are returned only for a missing verification
// list; a failed check is a normal outcome and returns ok with the run moved on. Needs at least
// one attempt.
Result<void> apply_verify_result(WorkflowRun& run, const AnyJson& result, const AnyJson& artifact,
                                 const StageServices& stages, std::uint64_t now_ms) {
  const auto* sensors = member(result, "sensors");
  // Tested before anything else: once the checks have altered the checkout, the file comparison
  // below would blame the worker for their changes.
  const auto moved = moved_tree_commands(sensors ? *sensors : AnyJson());
  if (!moved.empty()) {
    pause_for_moved_checks(run, result, artifact, moved, stages, now_ms);
    return ok();
  }
  const bool integration = run.stage == WorkflowStage::integration_verify;
  const auto commands = contract_verification_commands(run);
  const auto* verification = member(result, "verification");
  if (!verification || !verification->is_array()) return fail(std::string(kMissingVerification));
  bool passed = commands_passed(*verification, commands);

  // Integration is measured from the start of the run, a single route from the tree the previous
  // route left.
  const AnyJson& before = integration ? run.baseline : run.route_baseline;
  std::vector<const Contract*> in_force;
  if (integration) {
    for (const auto& contract : run.contracts) in_force.push_back(&contract);
  } else if (const auto* contract = active_contract(run)) {
    in_force.push_back(contract);
  }
  const auto manifest = check_run_manifests(before, artifact, in_force, run.locked_states);
  const auto changed = changed_inventory_paths(before, artifact);
  std::vector<std::string> secret_texts;
  std::vector<std::string> secret_paths;
  for (const auto& secret : added_secrets(artifact, before, changed)) {
    secret_texts.push_back(added_secret_text(secret));
    secret_paths.push_back(secret.path);
  }
  secret_paths = without_repeats(secret_paths);
  const std::optional<SensorReadings> readings = std::move(run.sensor_readings);
  // Moving out of an optional leaves it engaged, so it must be reset, or the next gate would take
  // stale readings as present.
  run.sensor_readings.reset();

  const Contract* contract = active_contract(run);
  // This route wants its commands to fail, as set by the contract of an issue run. It also implies
  // a non-null `contract`, which the code below relies on.
  const bool failing_test_route =
      !integration && run.issue && contract && contract->expect == Expect::fail;
  std::vector<std::string> problems;
  if (failing_test_route) {
    problems = check_issue_failing_test(
        *verification, commands,
        readings ? plain_readings(readings->wrong_reason) : std::map<std::string, double>{},
        run.issue->kind == IssueKind::feature);
    // Replaces the ordinary result, under which a properly failing test would count against the
    // route.
    passed = problems.empty();
  }

  // The project's own checks against their untouched-tree runs.
  const bool has_sensor_baseline = !run.sensor_baseline.empty();
  std::optional<std::map<std::string, double>> new_failure;
  if (readings) new_failure = plain_readings(readings->new_failure);
  // Without untouched-tree runs there is no telling new failures from old ones, so no sensors are
  // passed in.
  const auto classified = stages::classify_check_outcomes(
      has_sensor_baseline ? run.sensors : std::vector<std::string>{}, run.sensor_baseline,
      array_items(sensors), new_failure);
  std::vector<CheckComplaint> complaints;
  for (const auto& note : classified.notes) complaints.push_back({note.command, note.explanation});
  drop_explained_test_complaints(
      complaints, failing_test_route, result,
      failing_test_route ? contract->allowed_paths : std::vector<std::string>{});

  std::vector<SensorChange> rewritten;
  std::vector<std::string> weakened;
  if (has_sensor_baseline) {
    rewritten = collect_project_sensor_readings(strip_sensor_bodies(run), artifact);
    weakened = weakened_check_facts(rewritten, readings);
  }
  const auto tests_added = std::move(run.tests_added);
  run.tests_added.clear();
  const auto weak_tests =
      run.project_checks ? weak_test_facts(tests_added, readings) : std::vector<std::string>{};

  // Scope, secrets, check complaints, weakened checks and weak tests each fail the gate on their
  // own, even when all commands passed. The advisory results are recorded below but aren't among
  // them.
  const auto findings =
      gate_problem_texts(manifest, secret_texts, complaints, weakened, weak_tests);
  run.advisory_report = stages::mutation_run_record(array_items(member(result, "advisory")));
  attach_survivor_readings(run.advisory_report, readings);
  run.sensor_report = classified.outcomes;
  const bool failed = !passed || !findings.empty();

  GateInputs inputs;
  inputs.stage = run.stage;
  inputs.commands = commands;
  inputs.results = *verification;
  if (sensors) inputs.step_sensors = *sensors;
  if (const auto* advisory = member(result, "advisory")) inputs.step_advisory = *advisory;
  inputs.sensor_report = run.sensor_report;
  inputs.advisory_report = run.advisory_report;
  inputs.scope_facts = manifest;
  inputs.secret_facts = secret_texts;
  inputs.weakened_facts = weakened;
  inputs.weak_test_facts = weak_tests;
  inputs.rewritten_checks = rewritten;
  inputs.readings = readings;
  inputs.final_inventory = artifact;
  inputs.outcome = failed ? GateOutcome::failed : GateOutcome::passed;
  // Appended for passes and failures alike and before the run moves, so the receipt is built under
  // the stage that was verified and `finish_solo` finds it as the newest gate.
  append_gate_receipt(run.evidence, stages.build_gate_receipt(run, inputs, now_ms));

  if (!failed) {
    // Taken against the run's baseline, not the route's, so it covers the accepted routes before
    // this one too.
    run.verified_files = stages::attempt_receipt(run.baseline, artifact, run.attempts.back().id);
    if (run.solo) {
      finish_solo(run, artifact, now_ms);
      return ok();
    }
    // Ties the approval to the hash of the tree that was checked.
    run.verified = text_member(artifact, "hash");
    run.stage = integration ? WorkflowStage::integration_judge : WorkflowStage::judge;
    return ok();
  }

  std::string report;
  if (failing_test_route && !problems.empty()) {
    std::vector<std::string> lines = problems;
    lines.insert(lines.end(), findings.begin(), findings.end());
    report = fmt::format("{}: the failing test did not fail as the issue's test must.\n{}",
                         "Not reproduced", joined_lines(lines));
    for (const auto& command : commands) {
      for (const auto& problem : problems) {
        // Finds the command by the backticks that `check_issue_failing_test` put around it, so its
        // messages must keep quoting commands that way.
        if (problem.find("`" + command + "`") != std::string::npos) {
          add_run_mark(run, "reproduce", command, now_ms);
        }
      }
    }
  } else if (failing_test_route) {
    // The test failed as wanted here and only the findings stopped the gate, so the report doesn't
    // list the commands' exits as failures.
    report = "Verification failed on the failing test's route.\n" + joined_lines(findings);
  } else {
    report = verification_failure_report(*verification, commands, findings);
    for (const auto& command : commands) {
      if (!exits_zero(entry_for(*verification, command)))
        add_run_mark(run, "check", command, now_ms);
    }
  }
  for (const auto& path : secret_paths) add_run_mark(run, "secret", path, now_ms);
  for (const auto& complaint : complaints) add_run_mark(run, "sensor", complaint.command, now_ms);
  auto& attempt = run.attempts.back();
  attempt.status = "failed";
  attempt.result = report;
  // A solo run has no plan to retry against and is promoted; integration belongs to no single
  // route and is blocked; an ordinary route is retried or replanned.
  if (run.solo) {
    promote_solo_run(run, artifact, report);
  } else if (integration) {
    block_run(run, report, now_ms);
  } else {
    retry_or_replan(run, report, false, now_ms);
  }
  return ok();
}

}  // namespace quorvel::workflow::engine
