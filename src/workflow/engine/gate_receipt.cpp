/*
 * Turns one gate run into its receipt: check lines, facts, a review tier with its reasons, and the
 * list of changed paths. build_gate_receipt drives the work, reading the run and the gate's inputs
 * without altering them. It diffs the baseline inventory against the final one, and the resulting
 * paths feed both the tier rules and the change list. Check lines and facts are built before the
 * tier because some high rules read them, and they are capped only afterwards, so the tier is
 * judged on the full lists. The helpers in the unnamed namespace keep no state between calls.
 */
#include "workflow/engine/gate_receipt.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "workflow/engine/manifests.h"
#include "workflow/engine/policy_paths.h"
#include "workflow/engine/step_result.h"
#include "workflow/stages/attempt_receipts.h"
#include "workflow/stages/check_runs.h"
#include "workflow/stages/redaction.h"
#include "workflow/stages/sensitive_paths.h"

namespace quorvel::workflow::engine {
namespace {

constexpr std::size_t kFactSpanBudget = 200;
using Items = std::vector<std::pair<std::optional<std::string>, std::string>>;

// Returns a pointer into the list, valid only while that list lives unchanged. When a command
// appears twice the first entry wins, and a value that is not an array counts as having no match.
const AnyJson* first_with_command(const AnyJson& list, const std::string& command) {
  if (!list.is_array()) return nullptr;
  for (const auto& entry : list) {
    if (text_member(entry, "command") == command) return &entry;
  }
  return nullptr;
}

const AnyJson* first_with_command(const std::vector<AnyJson>& list, const std::string& command) {
  for (const auto& entry : list) {
    if (text_member(entry, "command") == command) return &entry;
  }
  return nullptr;
}

// Accepts null, so the result of a first_with_command lookup can be passed straight in; a missing
// entry and an unusable exit both give nullopt.
std::optional<std::int64_t> integer_exit(const AnyJson* object) {
  return object ? stages::usable_integer(*object, "exit") : std::nullopt;
}

// The earliest route's untouched-tree status of a command, from the passed
// verify receipts of the run.
std::optional<std::pair<std::int64_t, std::uint64_t>> integration_baseline(
    const WorkflowRun& run, const std::string& command) {
  // Recorded lines are matched on the clipped and redacted command, so one that clipping or
  // redaction alters is looked up by its altered text.
  const std::string wanted = stages::clip_redacted(command);
  std::optional<std::pair<std::int64_t, std::uint64_t>> best;
  for (const auto& gate : run.evidence.gates) {
    if (gate.stage != WorkflowStage::verify || gate.outcome != GateOutcome::passed ||
        gate.checks.empty())
      continue;
    const auto line =
        std::find_if(gate.checks.begin(), gate.checks.end(), [&](const CheckLine& check) {
          return check.kind == CheckKind::contract && check.command == wanted;
        });
    // A line without a before status is passed over, which lets another route's receipt supply the
    // value.
    if (line == gate.checks.end() || !line->before) continue;
    // The strict comparison keeps the first receipt found for a route: with receipts for routes 2,
    // 0 and 0 in that order, the result comes from the first one for route 0.
    if (!best || gate.route < best->second) best = std::pair{*line->before, gate.route};
  }
  return best;
}

// Judges one contract command by its exit now and its exit on the baseline. Exit 0 now gives fixed
// after a baseline of 1, passing after a baseline of 0, and passed when no baseline status is
// known. A nonzero exit is failing whatever the baseline was, a result without a usable status is
// inconclusive, and a command with no result stays not_run.
CheckLine contract_line(const WorkflowRun& run, const GateInputs& inputs,
                        const std::string& command) {
  const AnyJson* current = first_with_command(inputs.results, command);
  // Declared outside the branch because baseline may point at it until line.before is read near
  // the end.
  AnyJson baseline_object;
  const AnyJson* baseline = nullptr;
  std::optional<std::string> before_from;
  if (inputs.stage == WorkflowStage::integration_verify) {
    if (const auto found = integration_baseline(run, command)) {
      baseline_object = AnyJson{{"exit", found->first}};
      baseline = &baseline_object;
      // Routes are stored from zero and shown from one, so route 0 reads as "route 1's untouched
      // tree".
      before_from = fmt::format("route {}'s untouched tree", found->second + 1);
    }
  } else {
    // At the other stages the before status comes from the run's own baseline checks, and
    // before_from stays empty.
    baseline = first_with_command(run.baseline_checks, command);
  }
  CheckOutcome verdict = CheckOutcome::not_run;
  if (current) {
    const auto exit = stages::command_exit_status(*current);
    const auto before = baseline ? stages::command_exit_status(*baseline) : std::nullopt;
    if (!exit) {
      verdict = CheckOutcome::inconclusive;
    } else if (*exit != 0) {
      verdict = CheckOutcome::failing;
    } else if (!before) {
      verdict = CheckOutcome::passed;
    } else {
      verdict = *before != 0 ? CheckOutcome::fixed : CheckOutcome::passing;
    }
  }
  CheckLine line = stages::check_result_record(CheckKind::contract, command, current, verdict);
  line.before = integer_exit(baseline);
  line.before_from = std::move(before_from);
  return line;
}

// A missing or unknown verdict falls through to inconclusive, so an unfamiliar report is not
// recorded as a pass. "still_failing" becomes pre_existing, which the count of failing checks for
// H7 leaves out.
CheckOutcome report_verdict(const AnyJson& report) {
  const auto verdict = text_member(report, "verdict").value_or("");
  if (verdict == "passing") return CheckOutcome::passing;
  if (verdict == "fixed") return CheckOutcome::fixed;
  if (verdict == "regressed") return CheckOutcome::regressed;
  if (verdict == "flaky") return CheckOutcome::flaky;
  if (verdict == "unconfirmed") return CheckOutcome::unconfirmed;
  if (verdict == "still_failing") return CheckOutcome::pre_existing;
  return CheckOutcome::inconclusive;
}

// Unrecognised bases are recorded as exit. The classifier value matters later: H7 does not count a
// line that was decided that way.
DecidedBy report_basis(const AnyJson& report) {
  const auto by = text_member(report, "by").value_or("");
  if (by == "counts") return DecidedBy::counts;
  if (by == "names") return DecidedBy::names;
  if (by == "classifier") return DecidedBy::classifier;
  return DecidedBy::exit;
}

// The reports decide which lines exist. A sensor without a report gets no line, while a report
// whose command has no entry in step_sensors still gets one, built from a null result.
void add_project_lines(const WorkflowRun& run, const GateInputs& inputs,
                       std::vector<CheckLine>& lines) {
  for (const auto& report : inputs.sensor_report) {
    const auto command = text_member(report, "command");
    if (!command) continue;
    CheckLine line = stages::check_result_record(CheckKind::project, *command,
                                                 first_with_command(inputs.step_sensors, *command),
                                                 report_verdict(report));
    line.before = integer_exit(first_with_command(run.sensor_baseline, *command));
    line.by = report_basis(report);
    lines.push_back(std::move(line));
  }
}

void add_advisory_lines(const GateInputs& inputs, std::vector<CheckLine>& lines) {
  if (!inputs.step_advisory.is_array()) return;
  for (const auto& entry : inputs.step_advisory) {
    const auto command = text_member(entry, "command");
    if (!command) continue;
    CheckLine line =
        stages::check_result_record(CheckKind::advisory, *command, &entry, CheckOutcome::advisory);
    // The survivor count is set only when a report for the same command carries an array of them;
    // otherwise the line keeps the value it came with.
    if (!inputs.advisory_report.empty()) {
      if (const auto* report = first_with_command(inputs.advisory_report, *command)) {
        if (const auto* survivors = member(*report, "survivors");
            survivors && survivors->is_array()) {
          line.survivors = static_cast<std::uint32_t>(
              std::min<std::size_t>(survivors->size(), std::numeric_limits<std::uint32_t>::max()));
        }
      }
    }
    lines.push_back(std::move(line));
  }
}

// The key must stand between backticks in the fact's text, so "lint" matches `lint` but not
// `lint-all`. One matching entry at or above the bar is enough.
bool reading_backs_fact(const ReadingMap& map, double bar, const std::string& text) {
  return std::any_of(map.begin(), map.end(), [&](const auto& entry) {
    return entry.second.value >= bar && text.find("`" + entry.first + "`") != std::string::npos;
  });
}

// Every fact passes through clip_redacted in add, so new kinds should be added through it too. The
// facts keep this order of kinds in the receipt, even after the cap.
std::vector<GateFact> gate_facts(const GateInputs& inputs) {
  std::vector<GateFact> facts;
  const auto add = [&](FactKind kind, std::string_view text, FactSource source = FactSource::fact) {
    facts.push_back({kind, source, stages::clip_redacted(text)});
  };
  for (const auto& text : inputs.scope_facts) add(FactKind::scope, text);
  for (const auto& text : inputs.secret_facts) {
    // Keeps only the first sentence, without its full stop: "A key was added. Remove it." becomes
    // "A key was added". A dot with no space after it, as in a file name, does not end the text.
    const auto stop = text.find(". ");
    add(FactKind::secret, stop == std::string::npos ? std::string_view(text)
                                                    : std::string_view(text).substr(0, stop));
  }
  for (const auto& change : inputs.rewritten_checks) {
    add(FactKind::rewritten_check,
        fmt::format("The change rewrote the script behind {}",
                    stages::markdown_code_span(change.command, kFactSpanBudget)));
  }
  // The member pointer selects which map of readings to consult. Without readings the source stays
  // a plain fact.
  const auto backed = [&](const ReadingMap SensorReadings::*map, double bar,
                          const std::string& text) {
    return inputs.readings && reading_backs_fact((*inputs.readings).*map, bar, text)
               ? FactSource::reading
               : FactSource::fact;
  };
  // The two bars differ and are inclusive: a value of 0.70 backs a weakened script, whose bar is
  // 0.65, but not a weak test, whose bar is 0.75.
  for (const auto& text : inputs.weakened_facts) {
    add(FactKind::weakened_script, text, backed(&SensorReadings::weakens, 0.65, text));
  }
  for (const auto& text : inputs.weak_test_facts) {
    add(FactKind::weak_test, text, backed(&SensorReadings::weak_tests, 0.75, text));
  }
  for (const auto& command : inputs.moved_tree_commands) {
    add(FactKind::wrote_tree, fmt::format("{} changed files in the checkout while the gate ran it",
                                          stages::markdown_code_span(command, kFactSpanBudget)));
  }
  return facts;
}

Items items_of(const std::vector<PathReason>& reasons) {
  Items items;
  for (const auto& [path, text] : reasons) items.emplace_back(path, text);
  return items;
}

// build_gate_receipt takes an empty reasons list to mean that no high rule matched, so it relies
// on a group without items adding nothing here.
void add_group(std::vector<TierReason>& reasons, std::string_view rule, const Items& items) {
  std::vector<stages::CheckExcerpt> excerpts;
  stages::format_check_excerpts(excerpts, rule, items);
  for (auto& excerpt : excerpts)
    reasons.push_back({excerpt.code, std::move(excerpt.path), std::move(excerpt.text)});
}

void add_single(std::vector<TierReason>& reasons, std::string_view rule, std::string text) {
  add_group(reasons, rule, Items{{std::nullopt, std::move(text)}});
}

// The indexes of the `limit` best items by (priority, position), in order.
template <typename Item>
std::vector<bool> kept_by_priority(const std::vector<Item>& items, std::size_t limit,
                                   auto&& priority) {
  // Indexes are sorted instead of the items, and the result is a mask, so callers can drop items
  // while the rest keep their original order. A lower priority value is better. With priorities 2,
  // 0, 1, 0 and a limit of 2, the second and fourth items are kept.
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stability is what makes the earlier item win among equal priorities.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return priority(items[a]) < priority(items[b]);
  });
  std::vector<bool> kept(items.size(), false);
  for (std::size_t k = 0; k < order.size() && k < limit; ++k) kept[order[k]] = true;
  return kept;
}

// Saturates at the 32-bit maximum; a plain cast would wrap to a small number.
std::uint32_t count32(std::size_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// An entry whose value is null counts as absent, the same as a path that is not listed.
bool non_null_entry(const AnyJson& inventory, const std::string& path) {
  const auto* files = member(inventory, "files");
  if (!files || !files->is_object()) return false;
  const auto found = files->find(path);
  return found != files->end() && !found->is_null();
}

// A recorded author for the route settles the answer. Failing that, completed attempts are walked
// from newest to oldest until an escalation of this route or a plan is met, so escalations older
// than the latest plan have no effect. After a plan and then an escalation of route 1, route 1 is
// a replan and route 0 is still plan.
Reviewed route_review(const WorkflowRun& run, std::uint64_t route) {
  if (route < run.evidence.authors.size()) {
    const auto& author = run.evidence.authors[route];
    if (author.stage == AuthorStage::plan) return Reviewed::plan;
    return author.after_high ? Reviewed::replan_after_high : Reviewed::replan;
  }
  for (auto attempt = run.attempts.rbegin(); attempt != run.attempts.rend(); ++attempt) {
    if (attempt->status != "completed") continue;
    if (attempt->stage == WorkflowStage::escalate && attempt->route == route) {
      return run.critic_risk == "unreviewed" ? Reviewed::replan_after_high : Reviewed::replan;
    }
    if (attempt->stage == WorkflowStage::plan) return Reviewed::plan;
  }
  return Reviewed::plan;
}

}  // namespace

// std::max compares the enumerators by value, so the declared order of Reviewed decides which
// state outranks another. Integration covers all routes and takes the highest; other stages look
// at the current route alone.
Reviewed gate_plan_review(const WorkflowRun& run, WorkflowStage stage) {
  if (run.solo) return Reviewed::solo;
  Reviewed highest = Reviewed::plan;
  if (stage == WorkflowStage::integration_verify) {
    // A run without contracts is still treated as having one route.
    const std::uint64_t routes = std::max<std::uint64_t>(run.contracts.size(), 1);
    for (std::uint64_t route = 0; route < routes; ++route)
      highest = std::max(highest, route_review(run, route));
  } else {
    highest = route_review(run, run.route);
  }
  return highest;
}

GateReceipt build_gate_receipt(const WorkflowRun& run, const GateInputs& inputs,
                               std::uint64_t now_ms) {
  GateReceipt receipt;
  receipt.attempt_id = run.attempts.empty() ? std::string() : run.attempts.back().id;
  receipt.stage = inputs.stage;
  receipt.route = run.route;
  // With fewer than two contracts the single route is the whole run, so the scope is run at any
  // stage.
  receipt.scope = inputs.stage == WorkflowStage::integration_verify || run.contracts.size() < 2
                      ? GateScope::run
                      : GateScope::route;
  receipt.at = now_ms;
  receipt.outcome = inputs.outcome;
  receipt.base_head = text_member(inputs.final_inventory, "head");
  receipt.tree = text_member(inputs.final_inventory, "hash");
  receipt.reviewed = gate_plan_review(run, inputs.stage);

  // Integration compares against the start of the run, other stages against the start of the
  // route. The same baseline later separates added paths from modified ones.
  const AnyJson& baseline =
      inputs.stage == WorkflowStage::integration_verify ? run.baseline : run.route_baseline;
  const auto changed = changed_inventory_paths(baseline, inputs.final_inventory);

  // Checks, in the order contract, project, advisory.
  std::vector<CheckLine> lines;
  for (const auto& command : inputs.commands) lines.push_back(contract_line(run, inputs, command));
  add_project_lines(run, inputs, lines);
  add_advisory_lines(inputs, lines);

  const auto facts = gate_facts(inputs);

  // Tier.
  const ReviewPolicy empty_policy;
  // The reference needs empty_policy to be a named local that lives as long as the function body.
  const ReviewPolicy& policy = run.evidence.review ? *run.evidence.review : empty_policy;
  const auto sensitive = stages::build_path_matcher(policy.sensitive);
  const auto low = stages::build_path_matcher(policy.low);
  const auto skip = stages::build_path_matcher(policy.skip);
  std::vector<std::string> kept_paths;
  for (const auto& path : changed) {
    // The skip list narrows kept_paths only. The sensitive rule, the low tier tests and the
    // missing-tests flag read that shorter list.
    if (!stages::match_sensitive_path(skip, path)) kept_paths.push_back(path);
  }
  receipt.skipped_by_review = count32(changed.size() - kept_paths.size());

  std::vector<TierReason> reasons;
  {
    Items sensitive_items;
    for (auto& [path, text] : stages::sensitive_path_lines(kept_paths, sensitive)) {
      sensitive_items.emplace_back(std::move(path), std::move(text));
    }
    add_group(reasons, "H1", sensitive_items);
  }
  // Reads the full changed list, so a skip pattern cannot hide a CI definition. The policy,
  // lockfile, check configuration and agent configuration rules do the same.
  add_group(reasons, "H2", items_of(ci_definition_reasons(changed)));
  add_group(reasons, "H3", items_of(review_policy_reasons(changed)));
  bool rewritten = false;
  {
    Items rewritten_items;
    for (const auto& fact : facts) {
      if (fact.kind != FactKind::rewritten_check) continue;
      // Remembered so that M1 is left out when H4 has already reported a rewritten check.
      rewritten = true;
      rewritten_items.emplace_back(
          std::nullopt, fmt::format("{}, a frozen check that judges this change", fact.text));
    }
    add_group(reasons, "H4", rewritten_items);
  }
  if (receipt.reviewed == Reviewed::replan_after_high) {
    add_single(
        reasons, "H5",
        "a contract that replaced a plan the review read as high risk, which no reviewer read");
  }
  // A failed outcome alone does not raise the tier; at least one failing check, regressed check or
  // added key must be counted. One failing check and two keys read "1 failing, 0 regressed, 2
  // key(s) added".
  if (inputs.outcome == GateOutcome::failed) {
    const auto count_of = [&](CheckOutcome verdict) {
      return std::count_if(lines.begin(), lines.end(), [&](const CheckLine& line) {
        return line.verdict == verdict && line.by != DecidedBy::classifier;
      });
    };
    const auto failing = count_of(CheckOutcome::failing);
    const auto regressed = count_of(CheckOutcome::regressed);
    const auto keys = std::count_if(facts.begin(), facts.end(), [](const GateFact& fact) {
      return fact.kind == FactKind::secret;
    });
    if (failing + regressed + keys != 0) {
      add_single(reasons, "H7",
                 fmt::format("a gate that failed: {} failing, {} regressed, {} key(s) added",
                             failing, regressed, keys));
    }
  }
  const auto moves = lockfile_moves(changed);
  add_group(reasons, "H8", items_of(unpaired_lockfile_reasons(moves)));

  bool add_medium_reasons = true;
  // Only high rules have run so far, so any reason present means the high tier. Medium groups must
  // stay below this test.
  if (!reasons.empty()) {
    receipt.tier = Tier::high;
  } else if (kept_paths.empty()) {
    // Tested before the all_of below, which is true for an empty list and would otherwise claim
    // that every path is documentation.
    receipt.tier = Tier::low;
    add_single(reasons, "L2",
               changed.empty() ? "the run changed no files"
                               : "the run changed no files outside REVIEW.md's skip list");
    add_medium_reasons = false;
  } else if (std::all_of(kept_paths.begin(), kept_paths.end(), [&](const std::string& path) {
               return stages::match_sensitive_path(low, path) || is_documentation_path(path);
             })) {
    receipt.tier = Tier::low;
    add_single(reasons, "L1",
               "every changed path is documentation, or one REVIEW.md marks low risk");
    add_medium_reasons = false;
  } else {
    receipt.tier = Tier::medium;
  }
  // Medium reasons are also appended to a high tier as further detail; the two low branches switch
  // them off.
  if (add_medium_reasons) {
    if (!rewritten) add_group(reasons, "M1", items_of(check_config_reasons(changed)));
    add_group(reasons, "M2", items_of(paired_lockfile_reasons(moves)));
    add_group(reasons, "M3", items_of(agent_config_reasons(changed)));
    if (receipt.reviewed == Reviewed::solo) {
      add_single(reasons, "M5",
                 "a solo change: no plan, review or judge read it, and the project's checks are "
                 "its only proof");
    } else if (receipt.reviewed == Reviewed::replan) {
      add_single(reasons, "M4",
                 "a replacement plan, after a failed review or a judged plan defect, that no "
                 "reviewer read");
    }
  }
  // High reasons were added first, so the cut drops medium ones before them. The tier is already
  // set and does not change.
  if (reasons.size() > kGateTierReasons) reasons.resize(kGateTierReasons);
  receipt.tier_reasons = std::move(reasons);

  const bool touches_tests =
      std::any_of(kept_paths.begin(), kept_paths.end(),
                  [](const std::string& path) { return is_test_path(path); });
  // Set when kept paths include a source file and no test. A source file beside one changed test
  // leaves it false, whether or not that test covers the file.
  receipt.source_without_tests =
      !touches_tests &&
      std::any_of(kept_paths.begin(), kept_paths.end(), [](const std::string& path) {
        return is_source_path(path) && !is_test_path(path);
      });

  // The caps.
  if (lines.size() > kGateCheckLines) {
    // Ranks are computed before any line is moved out, and the loop reads each line just once.
    const auto kept = kept_by_priority(lines, kGateCheckLines, stages::check_line_rank);
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (kept[k]) {
        receipt.checks.push_back(std::move(lines[k]));
      } else if (lines[k].kind != CheckKind::advisory) {
        // A cut contract or project line still leaves its verdict behind, while a cut advisory
        // line leaves nothing.
        receipt.checks_cut.push_back(lines[k].verdict);
      }
    }
  } else {
    receipt.checks = std::move(lines);
  }
  if (facts.size() > kGateFacts) {
    const auto kept = kept_by_priority(facts, kGateFacts, stages::gate_fact_rank);
    for (std::size_t k = 0; k < facts.size(); ++k) {
      if (kept[k]) receipt.facts.push_back(facts[k]);
    }
    // Exactly kGateFacts facts are kept in this branch, so the difference is the number dropped.
    receipt.facts_cut = count32(facts.size() - kGateFacts);
  } else {
    receipt.facts = facts;
  }

  // Changes.
  for (const auto& path : changed) {
    // Deleted is the starting assumption and holds when the final inventory has no usable entry. A
    // path present there is modified if the baseline had it too, and added if not.
    PathChange change = PathChange::deleted;
    if (non_null_entry(inputs.final_inventory, path)) {
      change = non_null_entry(baseline, path) ? PathChange::modified : PathChange::added;
    }
    // The totals are counted before the cap is applied, so they include paths that the stored list
    // leaves out.
    if (change == PathChange::added) ++receipt.added_total;
    if (change == PathChange::deleted) ++receipt.deleted_total;
    if (receipt.changed.size() < kGateChangedPaths)
      receipt.changed.push_back({stages::clip_redacted(path), change});
  }
  receipt.changed_total = count32(changed.size());
  return receipt;
}

}  // namespace quorvel::workflow::engine
