#include "workflow/engine/verify_results.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>

#include "workflow/engine/manifests.h"
#include "workflow/engine/run_outcomes.h"
#include "workflow/engine/step_result.h"
#include "workflow/engine/vocabulary.h"

namespace quorvel::workflow::engine {
namespace {

constexpr std::size_t kReportTailChars = 2000;
constexpr double kWrongReasonReading = 0.85;

constexpr std::array<std::string_view, 18> kMissingCodeTexts = {
    "cannot find module",  "modulenotfounderror",     "importerror",
    "has no exported member", "is not exported",      "does not provide an export named",
    "cannot find name",    "is not a function",       "is not a constructor",
    "attributeerror",      "unresolved import",       "cannot find symbol",
    "no method named",     "cannot find function",    "cannot find value",
    "undefined:",          "has no attribute",        "is not defined"};

constexpr std::array<std::string_view, 22> kSetupFailureTexts = {
    "syntaxerror",        "modulenotfounderror",   "importerror",
    "cannot find module", "failed to resolve import", "error ts",
    "error[e",            "could not compile",     "compilation failed",
    "compilation failure", "[build failed]",       "no tests ran",
    "no tests found",     "no test files found",   "collected 0 items",
    "unresolved import",  "referenceerror",        "cannot use import statement",
    "command not found",  "no such file or directory", "cannot find symbol",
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
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

const AnyJson* entry_for(const AnyJson& results, const std::string& command) {
  if (!results.is_array()) return nullptr;
  for (const auto& entry : results) {
    if (text_member(entry, "command") == command) return &entry;
  }
  return nullptr;
}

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

bool commands_passed(const AnyJson& results, const std::vector<std::string>& commands) {
  if (!results.is_array() || results.size() != commands.size()) return false;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (text_member(results[i], "command") != commands[i] || !exits_zero(&results[i])) return false;
  }
  return true;
}

void pause_for_moved_checks(WorkflowRun& run, const AnyJson& result, const AnyJson& artifact,
                            const std::vector<std::string>& moved, const StageServices& stages,
                            std::uint64_t now_ms) {
  GateInputs inputs;
  inputs.stage = run.stage;
  inputs.attempt_id = run.attempts.back().id;
  inputs.commands = contract_verification_commands(run);
  if (const auto* verification = member(result, "verification")) inputs.verification = *verification;
  inputs.moved_commands = moved;
  inputs.final_inventory = artifact;
  inputs.outcome = GateOutcome::paused;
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

std::vector<std::string> moved_tree_commands(const AnyJson& result) {
  std::vector<std::string> moved;
  const auto* sensors = member(result, "sensors");
  if (!sensors || !sensors->is_array()) return moved;
  for (const auto& entry : *sensors) {
    auto command = text_member(entry, "command");
    if (command && true_member(entry, "movedTree")) moved.push_back(*command);
  }
  return moved;
}

std::map<std::string, double> wrong_reason_readings(const WorkflowRun& run) {
  std::map<std::string, double> readings;
  if (run.sensor_readings) {
    for (const auto& [command, value] : run.sensor_readings->wrong_reason) {
      readings[command] = value.value;
    }
  }
  return readings;
}

void finish_solo(WorkflowRun& run, const AnyJson& artifact, std::uint64_t now_ms) {
  (void)now_ms;
  const auto& gate = run.evidence.gates.back();
  const bool high = gate.tier == Tier::high;
  std::vector<std::string> names;
  for (const auto& reason : gate.tier_reasons) {
    if (reason.rule != "M5") names.push_back(reason.rule);
  }
  const auto changed = changed_inventory_paths(run.route_baseline, artifact).size();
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
    promote_solo_run(run, artifact,
                     fmt::format("the change's gate named {}, which a solo change leaves unread",
                                 joined));
    return;
  }
  promote_solo_run(run, artifact,
                   changed > 0 ? "the change reads High risk at its gate"
                               : "the solo worker changed nothing");
}

}  // namespace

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
    const bool usable = exit && *exit != 127 && *exit != 126 && !true_member(*entry, "timedOut");
    if (!usable) {
      problems.push_back(fmt::format(
          "`{}` did not run to an end (a missing program, a timeout or a refused command), so its "
          "failure says nothing about the code.",
          command));
      continue;
    }
    const std::string tail = lower(text_member(*entry, "tail").value_or(""));
    if (feature && mentions_any(tail, kMissingCodeTexts)) continue;
    bool wrong = false;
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
    if (true_member(*entry, "permissionDenied")) {
      cause = "was refused permission";
    } else if (true_member(*entry, "timedOut")) {
      cause = "ran out of time";
    } else if (auto exit = integer_member(*entry, "exit")) {
      cause = fmt::format("exited {}", *exit);
    } else {
      cause = "did not finish";
    }
    lines.push_back(fmt::format("- `{}` {}:\n{}", command, cause,
                                last_chars(text_member(*entry, "tail").value_or(""),
                                           kReportTailChars)));
  }
  for (const auto& finding : findings) lines.push_back("- " + finding);
  return joined_lines(lines);
}

void append_gate_receipt(RunEvidence& evidence, GateReceipt receipt) {
  evidence.gates.push_back(std::move(receipt));
  while (evidence.gates.size() > kKeptGates) {
    evidence.gates.erase(evidence.gates.begin());
    if (evidence.gates_dropped < std::numeric_limits<std::uint32_t>::max()) {
      ++evidence.gates_dropped;
    }
  }
}

void promote_solo_run(WorkflowRun& run, const AnyJson& artifact, std::string_view why) {
  bool had_worker = false;
  for (const auto& attempt : run.attempts) {
    if (attempt.stage != WorkflowStage::worker) continue;
    had_worker = true;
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

Result<void> apply_verify_result(WorkflowRun& run, const AnyJson& result, const AnyJson& artifact,
                                 const StageServices& stages, std::uint64_t now_ms) {
  const auto moved = moved_tree_commands(result);
  if (!moved.empty()) {
    pause_for_moved_checks(run, result, artifact, moved, stages, now_ms);
    return ok();
  }
  const bool integration = run.stage == WorkflowStage::integration_verify;
  const auto commands = contract_verification_commands(run);
  const auto* verification = member(result, "verification");
  if (!verification || !verification->is_array()) return fail(std::string(kMissingVerification));
  bool passed = commands_passed(*verification, commands);

  const AnyJson& before = integration ? run.baseline : run.route_baseline;
  std::vector<const Contract*> in_force;
  if (integration) {
    for (const auto& contract : run.contracts) in_force.push_back(&contract);
  } else if (const auto* contract = active_contract(run)) {
    in_force.push_back(contract);
  }
  const auto manifest = check_run_manifests(before, artifact, in_force, run.locked_states);
  const auto changed = changed_inventory_paths(before, artifact);
  const auto readings = wrong_reason_readings(run);
  run.sensor_readings.reset();

  const Contract* contract = active_contract(run);
  const bool failing_test_route =
      !integration && run.issue && contract && contract->expect == Expect::fail;
  std::vector<std::string> problems;
  if (failing_test_route) {
    problems = check_issue_failing_test(*verification, commands, readings,
                                        run.issue->kind == IssueKind::feature);
    passed = problems.empty();
  }
  const std::vector<std::string>& findings = manifest;
  const bool failed = !passed || !findings.empty();

  GateInputs inputs;
  inputs.stage = run.stage;
  inputs.attempt_id = run.attempts.back().id;
  inputs.commands = commands;
  inputs.verification = *verification;
  inputs.manifest_messages = manifest;
  inputs.findings = findings;
  inputs.changed_paths = changed;
  inputs.final_inventory = artifact;
  inputs.outcome = failed ? GateOutcome::failed : GateOutcome::passed;
  append_gate_receipt(run.evidence, stages.build_gate_receipt(run, inputs, now_ms));

  if (!failed) {
    if (run.solo) {
      finish_solo(run, artifact, now_ms);
      return ok();
    }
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
        if (problem.find("`" + command + "`") != std::string::npos) {
          add_run_mark(run, "reproduce", command, now_ms);
        }
      }
    }
  } else if (failing_test_route) {
    report = "Verification failed on the failing test's route.\n" + joined_lines(findings);
  } else {
    report = verification_failure_report(*verification, commands, findings);
    for (const auto& command : commands) {
      if (!exits_zero(entry_for(*verification, command))) add_run_mark(run, "check", command, now_ms);
    }
  }
  auto& attempt = run.attempts.back();
  attempt.status = "failed";
  attempt.result = report;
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
