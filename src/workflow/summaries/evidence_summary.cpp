/*
 * Turns the gate receipts and attempts stored in a run into the account a person reads.
 * `summarize_gate_evidence` picks one reference gate, copies its checks and tier, lets
 * `raise_tier` lift the tier, then has `headline`, `readings_of` and `misses_of` write their text
 * around that gate. Without a gate those helpers get an empty index or a null pointer and fall
 * back on the run's attempts and settings. The lists of notes are cut from the end at fixed caps,
 * so the order in which notes are pushed decides which ones survive.
 */
#include "workflow/summaries/evidence_summary.h"

#include <fmt/format.h>

#include <array>

#include "workflow/stages/investigations.h"
#include "workflow/stages/redaction.h"
#include "workflow/summaries/receipt_text.h"

namespace quorvel::workflow {
namespace {

using Attempts = std::vector<WorkflowAttempt>;

// The text is left out of the match. `raise_tier` depends on this: it adds ", at a later gate" to
// a reason's text before it compares, so a match on text would miss the same reason at the
// reference gate.
bool same_reason(const TierReason& a, const TierReason& b) {
  return a.rule == b.rule && a.path == b.path;
}

bool any_reason_like(const std::vector<TierReason>& list, const TierReason& reason) {
  for (const auto& other : list) {
    if (same_reason(other, reason)) return true;
  }
  return false;
}

// Tier reasons of the paths that changed after the checks ran on them.
std::vector<TierReason> changed_path_reasons(const std::vector<std::string>& paths) {
  std::vector<TierReason> reasons;
  // The first three paths get a reason each and the rest share one, so at most four come back: 5
  // paths give three named reasons and "2 more paths read the same way".
  for (std::size_t i = 0; i < paths.size() && i < 3; ++i) {
    const std::string sentence = fmt::format("{}, which changed after these checks ran on it",
                                             markdown_code_span(paths[i], 200));
    reasons.push_back({"H6", stages::clip_redacted(paths[i]), stages::clip_redacted(sentence)});
  }
  if (paths.size() > 3) {
    // This reason has no path, so `same_reason` treats a later gate's H6 reason without a path as
    // a repeat of it.
    reasons.push_back(
        {"H6", std::nullopt, fmt::format("{} more paths read the same way", paths.size() - 3)});
  }
  return reasons;
}

// Gathers reasons for a high tier from the changed paths and from the gates after the reference
// one; when it finds none, `out` stays as it was. The reference gate's tier and reasons must
// already be in `out`, because both are read here.
void raise_tier(GateEvidenceSummary& out, const std::vector<GateReceipt>& gates,
                std::optional<std::size_t> reference,
                const std::optional<CheckoutComparison>& comparison) {
  std::vector<TierReason> raised;
  // Needs no gate: a comparison that lists changed paths raises the tier even for a run without
  // gates.
  if (comparison) raised = changed_path_reasons(comparison->changed);
  const std::vector<TierReason> own = out.tier_reasons;
  // When the reference gate is the last one, `from` equals `gates.size()` and no later gate is
  // read.
  const std::size_t from = reference ? *reference + 1 : 0;
  for (std::size_t i = from; reference && i < gates.size(); ++i) {
    for (const auto& reason : gates[i].tier_reasons) {
      // Only rules that start with H can raise the tier. The test for an empty rule has to come
      // first, since `front()` on an empty string is undefined.
      if (reason.rule.empty() || reason.rule.front() != 'H') continue;
      TierReason later{reason.rule, reason.path,
                       stages::clip_redacted(fmt::format("{}, at a later gate", reason.text))};
      // Checks both lists, so a reason repeated by several later gates is added once, and a later
      // gate that only repeats the reference gate's own reasons raises nothing.
      if (any_reason_like(raised, later) || any_reason_like(own, later)) continue;
      raised.push_back(std::move(later));
    }
  }
  if (raised.empty()) return;
  // Reasons given for a low tier would contradict the high tier set below, so they are dropped.
  // Those of another tier go last and are therefore the first to be cut: 7 raised reasons and 6
  // own ones make 13, and the cap of 12 drops the last own one.
  if (out.tier != Tier::low) raised.insert(raised.end(), own.begin(), own.end());
  if (raised.size() > kRaisedTierReasons) raised.resize(kRaisedTierReasons);
  out.tier_reasons = std::move(raised);
  out.tier = Tier::high;
}

bool verify_stage(WorkflowStage stage) {
  return stage == WorkflowStage::verify || stage == WorkflowStage::integration_verify;
}

bool has_receipt(const WorkflowAttempt& attempt) { return !attempt.receipt.is_null(); }

// True when the evidence has neither gates nor authors, yet a verify attempt ended with a receipt.
// Attempts in a status other than the three listed do not count. `headline` uses the answer to
// avoid saying that a gate step stopped early.
bool recorded_before_receipts(const WorkflowRun& run) {
  if (!run.evidence.gates.empty() || !run.evidence.authors.empty()) return false;
  for (const auto& attempt : run.attempts) {
    if (verify_stage(attempt.stage) && has_receipt(attempt) &&
        (attempt.status == "failed" || attempt.status == "blocked" ||
         attempt.status == "completed")) {
      return true;
    }
  }
  return false;
}

// Tallies verdicts for the headline. `unsettled` overlaps `unconfirmed` and `unreadable` instead
// of forming a group of its own, so adding it to them would count those checks twice.
struct Counts {
  std::size_t total = 0, regressed = 0, failing = 0, fixed = 0, passing = 0, pre_existing = 0,
              flaky = 0, unconfirmed = 0, unreadable = 0, unsettled = 0;
  void add(CheckOutcome verdict) {
    ++total;
    switch (verdict) {
      case CheckOutcome::regressed:
        ++regressed;
        break;
      case CheckOutcome::failing:
        ++failing;
        break;
      case CheckOutcome::fixed:
        ++fixed;
        break;
      case CheckOutcome::passing:
      case CheckOutcome::passed:
        ++passing;
        break;
      case CheckOutcome::pre_existing:
        ++pre_existing;
        break;
      case CheckOutcome::flaky:
        ++flaky;
        break;
      case CheckOutcome::unconfirmed:
        ++unconfirmed;
        ++unsettled;
        break;
      case CheckOutcome::inconclusive:
      case CheckOutcome::not_run:
        ++unreadable;
        ++unsettled;
        break;
      case CheckOutcome::advisory:
        break;
    }
  }
};

std::string headline(const WorkflowRun& run, std::optional<std::size_t> reference,
                     bool before_receipts) {
  const auto& gates = run.evidence.gates;
  // With no gate recorded, a blocked or failed verify attempt that has a receipt is the sign that
  // a gate step began without reaching a decision. `before_receipts` switches this reading off,
  // because in such a run the absence of gates says nothing about where a step stopped.
  if (!reference) {
    for (const auto& attempt : run.attempts) {
      if (verify_stage(attempt.stage) && has_receipt(attempt) &&
          (attempt.status == "blocked" || attempt.status == "failed") && !before_receipts) {
        return "No gate decided in this run: a gate step stopped before its checks were judged, "
               "and that step says why.";
      }
    }
    return "No gate ran in this run.";
  }
  const GateReceipt& gate = gates[*reference];
  std::string prefix;
  // `reference_gate_index` returns an earlier gate only if it passed, so a prefix always stands
  // before the counts of a passed gate. Without it the reader would not learn that the run's last
  // gate failed or paused.
  if (*reference + 1 != gates.size()) {
    if (gates.back().outcome == GateOutcome::failed) prefix = "A later gate failed. ";
    if (gates.back().outcome == GateOutcome::paused) {
      prefix = "A later gate stopped when a check changed files in the checkout. ";
    }
  }
  Counts counts;
  for (const auto& line : gate.checks) {
    if (line.kind != CheckKind::advisory) counts.add(line.verdict);
  }
  // These are bare verdicts with no entry in `gate.checks`; leaving them out would make the total
  // and the counts below too small.
  for (const auto verdict : gate.checks_cut) counts.add(verdict);
  std::vector<std::string> phrases;
  // A zero count adds no phrase, so one regressed and four passing checks read "1 regressed, 4
  // passing". The order of the calls is the order in the sentence.
  const auto phrase = [&](std::size_t count, std::string_view word) {
    if (count > 0) phrases.push_back(fmt::format("{} {}", count, word));
  };
  phrase(counts.regressed, "regressed");
  phrase(counts.failing, "failing");
  phrase(counts.fixed, "fixed");
  phrase(counts.passing, "passing");
  phrase(counts.pre_existing,
         counts.pre_existing == 1 ? "pre-existing failure" : "pre-existing failures");
  phrase(counts.flaky, "flaky");
  phrase(counts.unconfirmed, "unconfirmed");
  phrase(counts.unreadable, "could not be read");
  const std::string ran =
      fmt::format("{} ran at the last gate{}", count_phrase(counts.total, "check", "checks"),
                  prefix.empty() ? "" : " that passed");
  const std::string sentence =
      prefix +
      (phrases.empty() ? ran + "." : fmt::format("{}: {}.", ran, fmt::join(phrases, ", ")));
  // Failed and paused gates return here, so the closing words further down, such as "Nothing
  // regressed", are reached only for a passed gate.
  switch (gate.outcome) {
    case GateOutcome::paused:
      return "The last gate stopped when a check changed files in the checkout, and nothing was "
             "judged on that tree. " +
             sentence;
    case GateOutcome::failed:
      return "The last gate failed. " + sentence;
    case GateOutcome::passed:
      break;
  }
  // If a passed gate still counts a regressed or failing check, the counts stand alone, without a
  // reassuring ending.
  if (counts.regressed + counts.failing > 0) return sentence;
  const std::size_t unsettled = counts.total == 0 ? 0 : counts.unsettled;
  // With 3 passing and 1 unconfirmed check the ending is "No regression was confirmed; 1 could not
  // be settled." Flaky checks are not part of this number.
  if (unsettled > 0) {
    return fmt::format("{} No regression was confirmed; {} could not be settled.", sentence,
                       unsettled);
  }
  return sentence + " Nothing regressed.";
}

// Finds what the judge said after this gate by walking the attempts that follow the gate's own
// attempt. Returns nothing when the gate's attempt is the last one or when no matching judge
// follows.
std::optional<std::string> judge_verdict(const WorkflowRun& run, const GateReceipt& gate) {
  const Attempts& attempts = run.attempts;
  std::size_t from = 0;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    if (attempts[i].id == gate.attempt_id) {
      if (i + 1 == attempts.size()) return std::nullopt;
      from = i + 1;
      break;
    }
  }
  const bool integration = gate.stage == WorkflowStage::integration_verify;
  for (std::size_t i = from; i < attempts.size(); ++i) {
    const auto& attempt = attempts[i];
    // An integration gate pairs with any integration judge, while a route's gate needs a judge on
    // the same route; otherwise another route's verdict would be shown for this gate.
    const bool matches = integration
                             ? attempt.stage == WorkflowStage::integration_judge
                             : attempt.stage == WorkflowStage::judge && attempt.route == gate.route;
    if (!matches) continue;
    if (attempt.status == "rejected") return "reject";
    // The first matching judge settles the answer. If it is neither rejected nor completed there
    // is no verdict, and later judges are not consulted.
    if (attempt.status != "completed") return std::nullopt;
    if (run.status == WorkflowStatus::completed && run.reason) {
      // Read as the engine read the judge's reply (a fenced one included).
      const auto reason = stages::parse_step_json(*run.reason);
      // `value` throws on anything but an object, hence the check before it. Taking the verdict as
      // JSON lets a missing or non-string one simply compare unequal, which leaves a plain
      // "accept".
      if (reason && reason->is_object() &&
          reason->value("verdict", nlohmann::json()) == "accept-with-caveats") {
        return "accept-with-caveats";
      }
    }
    return "accept";
  }
  return std::nullopt;
}

// Collects the opinions about the run, in a fixed order that decides what the cap removes. A null
// `gate` skips the judge's verdict and the classifier's notes; the others come from the run
// itself.
std::vector<EvidenceNote> readings_of(const WorkflowRun& run, const GateReceipt* gate) {
  std::vector<EvidenceNote> notes;
  if (run.critic_risk) {
    notes.push_back({"critic", "seat",
                     *run.critic_risk == "unreviewed"
                         ? std::string("No reviewer read the replacement plan.")
                         : fmt::format("The review read the plan as {} risk.",
                                       stages::redacted_one_line(*run.critic_risk, 20))});
  }
  bool critic_completed = false;
  bool escalated = false;
  const WorkflowAttempt* panel = nullptr;
  for (const auto& attempt : run.attempts) {
    if (attempt.stage == WorkflowStage::critic && attempt.status == "completed")
      critic_completed = true;
    if (attempt.stage == WorkflowStage::escalate && attempt.status == "completed") escalated = true;
    if (attempt.stage == WorkflowStage::critic && !attempt.branches.empty() && panel == nullptr) {
      panel = &attempt;
    }
  }
  // Recorded authors outrank the attempts: when there are any, the answer taken from the attempts
  // is thrown away and only an author from the escalate stage counts.
  if (!run.evidence.authors.empty()) {
    escalated = false;
    for (const auto& author : run.evidence.authors)
      escalated = escalated || author.stage == AuthorStage::escalate;
  }
  // Both review notes require a completed critic and no escalation. The panel note also needs a
  // critic attempt with branches; the self-review note needs that no such attempt exists and that
  // the spec names neither a critic nor reviewers.
  const bool reviewed_alone = critic_completed && !escalated;
  if (panel != nullptr && reviewed_alone) {
    notes.push_back({"panel", "seat", "A panel of reviewers and an adjudicator read the plan."});
  } else if (panel == nullptr && reviewed_alone && !run.spec.critic && run.spec.reviewers.empty()) {
    notes.push_back({"self_review", "fact",
                     "No separate reviewer: the planner re-read its own plan in a fresh context."});
  }
  if (gate != nullptr) {
    if (auto verdict = judge_verdict(run, *gate)) {
      notes.push_back({"judge", "seat", fmt::format("The judge's verdict: {}.", *verdict)});
    }
  }
  if (run.caveat_level) {
    notes.push_back({"caveats", "reading",
                     fmt::format("The judge's caveats read as {}.",
                                 stages::redacted_one_line(*run.caveat_level, 20))});
  }
  if (run.verify_reading) {
    // The bound is inclusive: a score of exactly 0.7 adds the note.
    if (run.verify_reading->overclaims >= 0.7) {
      notes.push_back({"overclaims", "reading",
                       "The worker's summary read as claiming more than the gate's log shows."});
    }
    if (run.verify_reading->unfinished >= 0.7) {
      notes.push_back({"unfinished", "reading",
                       "The worker's summary read as leaving part of the work unfinished."});
    }
  }
  if (run.intake && run.intake->native_ui >= 0.8) {
    notes.push_back({"native_ui", "reading",
                     "The goal read as one only a person looking at the built app can verify."});
  }
  if (gate != nullptr) {
    for (const auto& line : gate->checks) {
      if (line.kind == CheckKind::project && line.by == DecidedBy::classifier) {
        notes.push_back({"classifier_regression", "reading",
                         fmt::format("Juvo read {} as failing in a new way, at its 0.6 bar.",
                                     markdown_code_span(line.command, 200))});
      }
    }
  }
  // Drops notes from the end, so the classifier's notes, one per check and pushed last, go first.
  if (notes.size() > kSummaryReadings) notes.resize(kSummaryReadings);
  return notes;
}

// Collects what the checks could not show. Notes drawn from the reference gate are skipped when
// `gate` is null, while those about the run's settings, skipped checks and review policy are still
// written.
std::vector<EvidenceNote> misses_of(const WorkflowRun& run, const GateReceipt* gate) {
  std::vector<EvidenceNote> notes;
  if (gate != nullptr) {
    bool any_contract = false;
    bool all_passing = true;
    bool other_tree = false;
    std::vector<std::string> passed;
    for (const auto& line : gate->checks) {
      if (line.kind != CheckKind::contract) continue;
      any_contract = true;
      // `passing` and `passed` are different verdicts here. Only `passing` supports the claim that
      // a check already passed before the change; `passed` means there was no earlier run to
      // compare with, and such checks go into their own note.
      all_passing = all_passing && line.verdict == CheckOutcome::passing;
      // Compared as exact text, so rewording this label where it is recorded would silently switch
      // the note below to its text about several routes.
      if (line.before_from && *line.before_from != "route 1's untouched tree") other_tree = true;
      if (line.verdict == CheckOutcome::passed) passed.push_back(line.command);
    }
    // The note speaks of every contract check, so a single cut verdict other than `passing` is
    // enough to withhold it.
    for (const auto verdict : gate->checks_cut)
      all_passing = all_passing && verdict == CheckOutcome::passing;
    // `any_contract` is needed because `all_passing` starts out true and would otherwise hold for
    // a gate without contract checks.
    if (any_contract && all_passing) {
      notes.push_back(
          {"checks_already_passed", "fact",
           other_tree ? "Every contract check already passed on the tree its route started from, "
                        "so none of them tells its route's change from its absence; a later "
                        "route's tree held the earlier routes' work."
                      : "Every contract check already passed on the untouched tree, so none of "
                        "them tells this change from its absence."});
    }
    if (!passed.empty()) {
      notes.push_back(
          {"not_compared", "fact",
           fmt::format("{} passed but never ran on the untouched tree, so nothing shows "
                       "{} failing without this change.",
                       code_span_list(passed, 3), passed.size() == 1 ? "it" : "them")});
    }
    if (gate->source_without_tests) {
      notes.push_back(
          {"no_tests_changed", "fact", "The change edits source files and no test file."});
    }
  }
  if (run.project_checks && !run.sensors.empty() && run.sensor_baseline.empty()) {
    notes.push_back({"project_checks_not_compared", "fact",
                     "The project's checks were frozen but never ran on the untouched tree, so "
                     "none was compared with it."});
  } else if (!run.project_checks) {
    notes.push_back({"project_checks_off", "fact",
                     "The project's own checks were off for this run; only the contract's checks "
                     "ran."});
  }
  const auto& skipped = run.evidence.skipped_checks;
  if (!skipped.empty()) {
    std::vector<std::string> items;
    // Names three checks with their reasons and counts the rest: 5 skipped checks end in "and 2
    // more".
    for (std::size_t i = 0; i < skipped.size() && i < 3; ++i) {
      items.push_back(fmt::format("{} ({})", markdown_code_span(skipped[i].check, 150),
                                  stages::redacted_one_line(skipped[i].why, 120)));
    }
    if (skipped.size() > 3) items.push_back(fmt::format("and {} more", skipped.size() - 3));
    notes.push_back({"checks_not_run", "fact",
                     fmt::format("The gate left out checks the repository defines: {}.",
                                 fmt::join(items, ", "))});
  }
  if (gate != nullptr) {
    std::vector<std::string> unread;
    std::uint64_t survivors = 0;
    for (const auto& line : gate->checks) {
      if (line.kind != CheckKind::advisory &&
          (line.verdict == CheckOutcome::inconclusive || line.verdict == CheckOutcome::not_run)) {
        unread.push_back(line.command);
      }
      // Sums over all lines, advisory ones included, unlike the list of unread checks above.
      if (line.survivors) survivors += *line.survivors;
    }
    if (!unread.empty()) {
      notes.push_back(
          {"unread", "fact",
           fmt::format("{} could not be read: timed out, refused, not found or not run.",
                       code_span_list(unread, 3))});
    }
    if (run.classifier_off) {
      notes.push_back({"classifier_off", "fact",
                       "Juvo was off for this run: no check's output was read for a new failure, a "
                       "weakened script or a weak test, and the code's own fallbacks decided."});
    }
    if (survivors > 0) {
      notes.push_back({"survivors", "fact",
                       fmt::format("Mutation testing left {} alive in the changed files.",
                                   count_phrase(survivors, "mutant", "mutants"))});
    }
  } else if (run.classifier_off) {
    notes.push_back({"classifier_off", "fact",
                     "Juvo was off for this run: no check's output was read for a new failure, a "
                     "weakened script or a weak test, and the code's own fallbacks decided."});
  }
  if (run.evidence.review) {
    // One note per line of the policy, pushed last, so a long list loses its own tail at the cap
    // and does not push out the notes above.
    for (const auto& line : run.evidence.review->failure) {
      notes.push_back({"review_md", "repo",
                       fmt::format("REVIEW.md: \u201c{}\u201d (no check reads for this)",
                                   stages::redacted_one_line(line, 300))});
    }
  }
  if (notes.size() > kSummaryMisses) notes.resize(kSummaryMisses);
  return notes;
}

}  // namespace

std::optional<std::size_t> reference_gate_index(const std::vector<GateReceipt>& gates) {
  if (gates.empty()) return std::nullopt;
  // Walks backwards with an unsigned index: the test compares before it decrements, so index 0 is
  // still visited and the loop ends without wrapping. For a passed run gate, a passed gate of
  // another scope and a failed gate, in that order, the result is 0.
  for (std::size_t i = gates.size(); i-- > 0;) {
    if (gates[i].outcome == GateOutcome::passed && gates[i].scope == GateScope::run) return i;
  }
  return gates.size() - 1;
}

GateEvidenceSummary summarize_gate_evidence(const WorkflowRun& run,
                                            const std::optional<CheckoutComparison>& comparison) {
  GateEvidenceSummary out;
  const auto& gates = run.evidence.gates;
  const auto reference = reference_gate_index(gates);
  // Points into `run.evidence.gates`, so it is valid only while `run` is unchanged. Without gates
  // it is null and `out` keeps its defaults, a medium tier among them.
  const GateReceipt* gate = reference ? &gates[*reference] : nullptr;
  out.run_id = run.id;
  out.status = run.status;
  out.recorded_before_receipts = recorded_before_receipts(run);
  if (gate != nullptr) {
    out.final_attempt_id = gate->attempt_id;
    out.final_checks = gate->checks;
    out.final_checks_cut = static_cast<std::uint32_t>(gate->checks_cut.size());
    out.tier = gate->tier;
    out.tier_reasons = gate->tier_reasons;
    out.skipped_by_review = gate->skipped_by_review;
  }
  // Must follow the copy of the gate's tier and reasons above, which would otherwise overwrite the
  // raised ones.
  raise_tier(out, gates, reference, comparison);
  out.summary = headline(run, reference, out.recorded_before_receipts);
  out.gates = gates;
  out.gates_dropped = run.evidence.gates_dropped;
  out.readings = readings_of(run, gate);
  out.misses = misses_of(run, gate);
  out.revert = revert_instructions(run);
  out.policy = run.evidence.review;
  out.comparison = comparison;
  return out;
}

}  // namespace quorvel::workflow
