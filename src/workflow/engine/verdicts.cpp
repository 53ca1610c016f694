/*
 * Moves a run on according to what its reading seats replied. A critic's pass leads to the worker,
 * anything else to escalation; a panel's reports are gathered into one text for the adjudicator; a
 * judge's reply completes the run, opens the next contract, asks for a second judge, or sends the
 * work back. Replies that can't be read never count as approval. The functions act on the last
 * attempt and the current stage, so they must run before either moves on.
 */
#include "workflow/engine/verdicts.h"

#include <fmt/format.h>

#include <array>
#include <set>

#include "base/text.h"
#include "workflow/engine/manifests.h"
#include "workflow/engine/run_outcomes.h"
#include "workflow/engine/step_result.h"
#include "workflow/engine/vocabulary.h"

namespace quorvel::workflow::engine {

using text::count_chars;
using text::take_chars;
using text::trim;
namespace {

constexpr std::array<std::string_view, 4> kJudgeClauses = {"contract", "tests", "scope",
                                                           "user_words"};
constexpr std::array<std::string_view, 5> kReviewStatuses = {"completed", "partial", "blocked",
                                                             "cancelled", "failed"};

bool blank(std::string_view text) { return trim(text).empty(); }

bool known_review_status(std::string_view status) {
  for (auto word : kReviewStatuses) {
    if (word == status) return true;
  }
  return false;
}

Result<void> check_outcome(const WorkflowBranch& branch, const AnyJson& outcome,
                           const std::string& status) {
  // Only a reviewer that delivered must prove which model it ran on; one that failed or was
  // cancelled may have no receipt. Thinking is compared only when the branch was assigned one.
  if (status == "completed" || status == "partial") {
    const bool same = text_member(outcome, "provider") == branch.provider &&
                      text_member(outcome, "model") == branch.model &&
                      (!branch.thinking || text_member(outcome, "thinking") == branch.thinking);
    if (!same) return fail(std::string(kReviewerReceipt));
  }
  if (!known_review_status(status)) return fail(std::string(kInvalidReviewStatus));
  return ok();
}

// Records the accepted state of each file that a later contract freezes, for the manifest check in
// `apply_verify_result` to hold later changes against. One matching contract is enough, hence the
// break.
void lock_later_frozen_paths(WorkflowRun& run, const AnyJson& artifact) {
  const auto* files = member(artifact, "files");
  if (!files || !files->is_object()) return;
  for (const auto& [path, entry] : files->items()) {
    for (std::size_t later = run.route + 1; later < run.contracts.size(); ++later) {
      bool frozen = false;
      for (const auto& pattern : run.contracts[later].frozen_paths) {
        frozen = frozen || contract_path_matches(path, pattern);
      }
      if (frozen) {
        run.locked_states[path] = entry;
        break;
      }
    }
  }
}

void accept_judged_change(WorkflowRun& run, std::string_view text, const AnyJson& artifact) {
  // With several contracts, the judge of the last route isn't the last judge: integration still
  // follows.
  const bool last = run.stage == WorkflowStage::integration_judge || run.contracts.size() == 1;
  // The first acceptance only raises the flag and keeps the stage, so another judge reads the same
  // change. The second finds the flag set and goes through.
  if (last && !run.second_review_pending && needs_second_review(run)) {
    run.second_review_pending = true;
    return;
  }
  run.second_review_pending = false;
  if (last) {
    run.status = WorkflowStatus::completed;
    run.reason = std::string(text);
    return;
  }
  // With two contracts, accepting route 0 starts the worker of route 1, accepting route 1 leads to
  // integration verification, and the integration judge's acceptance completes the run.
  if (run.route + 1 < run.contracts.size()) {
    // Must come before `route` advances, because it looks from `route + 1` on; afterwards the next
    // contract's frozen paths would be missed.
    lock_later_frozen_paths(run, artifact);
    run.route += 1;
    run.retries = 0;
    run.stage = WorkflowStage::worker;
    // The accepted tree becomes the next route's starting point, so its gate sees only that
    // route's changes.
    run.route_baseline = artifact;
    run.verified.reset();
    run.reason.reset();
    run.verify_reading.reset();
    run.baseline_checks.clear();
    return;
  }
  run.stage = WorkflowStage::integration_verify;
  run.verified.reset();
}

}  // namespace

// Lets the plan through only with a "pass", a risk of low or medium and a non-blank reason. A
// missing risk reads as high, so an unparsable reply escalates, and so does a pass at high risk.
// Needs at least one attempt.
void apply_critic_result(WorkflowRun& run, std::string_view text) {
  const auto reply = parse_step_json_or_null(text);
  const std::string risk = text_member(reply, "risk").value_or("high");
  run.critic_risk = risk;
  const auto reason = text_member(reply, "reason");
  if (text_member(reply, "verdict") == "pass" && (risk == "medium" || risk == "low") && reason &&
      !blank(*reason)) {
    run.stage = WorkflowStage::worker;
    return;
  }
  run.attempts.back().status = "rejected";
  run.stage = WorkflowStage::escalate;
  run.reason = std::string(text);
}

Result<void> apply_panel_outcomes(WorkflowRun& run, const AnyJson& result, std::uint64_t now_ms) {
  const auto* outcomes = member(result, "branches");
  if (!outcomes || !outcomes->is_array()) return fail(std::string(kMissingReviewOutcomes));
  if (run.attempts.empty()) return fail(std::string(kNoActiveAttempt));
  auto& attempt = run.attempts.back();
  // Equal counts, no repeated id and no foreign id together mean that each branch gets exactly one
  // outcome.
  if (outcomes->size() != attempt.branches.size()) return fail(std::string(kIncompleteReview));
  std::set<std::string> seen;
  for (const auto& outcome : *outcomes) {
    const auto id = text_member(outcome, "id");
    if (!id) return fail(std::string(kReviewLacksId));
    if (!seen.insert(*id).second) return fail(std::string(kDuplicateReview));
    WorkflowBranch* branch = nullptr;
    for (auto& candidate : attempt.branches) {
      if (candidate.id == *id) branch = &candidate;
    }
    if (!branch) return fail(std::string(kForeignReview));
    const auto status = text_member(outcome, "status");
    if (!status) return fail(std::string(kMissingReviewStatus));
    QV_TRY_VOID(check_outcome(*branch, outcome, *status));
    const std::string report = text_member(outcome, "text").value_or("");
    branch->status = *status;
    branch->summary = std::string(take_chars(report, 500));
    branch->report = report;
    branch->ended_at = now_ms;
    if (const auto* usage = member(outcome, "usage"); usage && !usage->is_null()) {
      branch->usage = *usage;
    }
  }
  std::size_t usable = 0;
  std::string panel;
  for (const auto& branch : attempt.branches) {
    const std::string report = branch.report.value_or("");
    // A report counts when its reviewer completed or ended partially and wrote something. The
    // others still appear in the panel text with their status, so the adjudicator sees who is
    // absent.
    if ((branch.status == "partial" || branch.status == "completed") && !blank(report)) ++usable;
    if (!panel.empty()) panel += "\n\n";
    panel += fmt::format("Reviewer {} ({}/{}, {})\n{}", branch.title, branch.provider, branch.model,
                         branch.status, report);
  }
  attempt.result = panel;
  run.panel_pending = false;
  // One usable report is enough to go on; `seat_prompt` then hands the critic stage to the
  // adjudicator. With none, the run is blocked.
  run.panel_adjudicating = usable > 0;
  if (usable == 0) block_run(run, kNoUsableReport, now_ms);
  return ok();
}

// Lists clauses in the fixed order above, not the reply's. A clause that is missing or reads
// otherwise isn't a failure.
std::vector<std::string> failed_judge_clauses(const AnyJson& reply) {
  std::vector<std::string> failed;
  const auto* checks = member(reply, "checks");
  for (auto clause : kJudgeClauses) {
    if (checks && text_member(*checks, clause) == "fail") failed.emplace_back(clause);
  }
  return failed;
}

// Lets a judge's failed checks outweigh its own acceptance. An "accept" with tests and scope
// failing yields "failed its own tests and scope checks"; a reject, or an acceptance with no
// failed clause, yields nothing.
std::optional<std::string> judge_acceptance_override(const AnyJson& reply) {
  const auto verdict = text_member(reply, "verdict");
  if (verdict != "accept" && verdict != "accept-with-caveats") return std::nullopt;
  const auto failed = failed_judge_clauses(reply);
  if (failed.empty()) return std::nullopt;
  std::string names;
  for (std::size_t i = 0; i < failed.size(); ++i) names += (i ? " and " : "") + failed[i];
  return fmt::format(
      "The judge accepted but failed its own {} check{}; the check stands and the verdict is "
      "read as a reject. Its reason: {}",
      names, failed.size() > 1 ? "s" : "", text_member(reply, "reason").value_or(""));
}

bool needs_second_review(const WorkflowRun& run) {
  if (!run.spec.second_judge) return false;
  if (run.needs_second_review) return true;
  const auto& gates = run.evidence.gates;
  // The newest verification gate decides, so an earlier high tier no longer matters after a later,
  // lower one. Without such a gate no second review is needed.
  for (auto gate = gates.rbegin(); gate != gates.rend(); ++gate) {
    if (gate->stage == WorkflowStage::verify || gate->stage == WorkflowStage::integration_verify) {
      return gate->tier == Tier::high;
    }
  }
  return false;
}

void apply_judge_result(WorkflowRun& run, std::string_view text, const AnyJson& artifact,
                        std::uint64_t now_ms) {
  auto reply = parse_step_json_or_null(text);
  // Marks are made from the judge's own checks whatever the verdict, before an override can
  // rewrite the reply.
  for (const auto& clause : failed_judge_clauses(reply)) add_run_mark(run, "lens", clause, now_ms);
  std::string reading(text);
  if (auto overridden = judge_acceptance_override(reply)) {
    // Rewriting the reply sends an overridden acceptance down the ordinary reject path below,
    // where its `plan_defect` is still read.
    reply["verdict"] = "reject";
    reply["reason"] = *overridden;
    reading = *overridden;
  }
  const auto verdict = text_member(reply, "verdict");
  const auto reason = text_member(reply, "reason");
  const bool known = verdict == "accept" || verdict == "accept-with-caveats" || verdict == "reject";
  if (!known || !reason || blank(*reason)) {
    run.attempts.back().status = "failed";
    block_run(run, kInvalidJudgeVerdict, now_ms);
    return;
  }
  if (verdict != "reject") {
    accept_judged_change(run, reading, artifact);
    return;
  }
  run.attempts.back().status = "rejected";
  // A rejection ends any pending second review, so the reworked change needs its full number of
  // acceptances again.
  run.second_review_pending = false;
  // An integration failure belongs to no single route that could be retried, so the run stops
  // here.
  if (run.stage == WorkflowStage::integration_judge) {
    block_run(run, reading, now_ms);
    return;
  }
  retry_or_replan(run, reading, true_member(reply, "plan_defect"), now_ms);
}

}  // namespace quorvel::workflow::engine
