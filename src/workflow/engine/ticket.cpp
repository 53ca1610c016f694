/*
 * Turns the state of a run into the JSON reply for the driver and changes nothing in the run.
 * `next_workflow_ticket` writes the status fields first and returns early for a run that isn't
 * running; for a running one it checks the last attempt and has `build_ticket` render it. The
 * prompt, tool, branch and allowance helpers read the run's stage together with its last attempt,
 * so both must be settled before a reply is asked for. Absent values are mostly written as nulls
 * or empty arrays; the worker extras are left out instead.
 */
#include "workflow/engine/ticket.h"

#include <fmt/format.h>

#include <cmath>

#include "base/text.h"
#include "settings/session_model.h"
#include "workflow/engine/analysis_pool.h"
#include "workflow/engine/seat_prompts.h"
#include "workflow/engine/step_result.h"
#include "workflow/engine/verify_results.h"
#include "workflow/engine/vocabulary.h"

namespace quorvel::workflow::engine {

using text::count_chars;
using text::take_chars;
using text::trim;
namespace {

using Ordered = nlohmann::ordered_json;

// Ten minutes, ten minutes and one minute in milliseconds; `ticket_timeout_ms` applies them to
// analysis runs alone.
constexpr std::uint64_t kSynthesisFloorMs = 600000;
constexpr std::uint64_t kResearchHoldBackMs = 600000;
constexpr std::uint64_t kResearchMinimumMs = 60000;

Ordered optional_text(const std::optional<std::string>& text) {
  return text ? Ordered(*text) : Ordered();
}

std::string_view stage_instructions(WorkflowStage stage) {
  switch (stage) {
    case WorkflowStage::plan:
    case WorkflowStage::escalate:
      return kPlannerPrompt;
    case WorkflowStage::critic:
      return kCriticPrompt;
    case WorkflowStage::worker:
      return kWorkerPrompt;
    case WorkflowStage::verify:
    case WorkflowStage::integration_verify:
      return kVerifierPrompt;
    case WorkflowStage::judge:
    case WorkflowStage::integration_judge:
      return kJudgePrompt;
    case WorkflowStage::analysis:
      return kAnalysisPrompt;
    case WorkflowStage::analysis_plan:
      return kAnalysisPlannerPrompt;
    case WorkflowStage::research:
      return kReaderPrompt;
    case WorkflowStage::synthesis:
      return kSynthesiserPrompt;
  }
  // Reached for a stage with no case above. Leaving out a default case lets compilers warn when a
  // stage is added without a prompt.
  return {};
}

Ordered tools_of(WorkflowStage stage) {
  // The worker is the one seat here that gets command and editing tools. A verifying seat only
  // reads; its checks travel in the ticket's `commands` instead.
  if (stage == WorkflowStage::worker) {
    return Ordered{"read", "grep", "find", "ls", "bash", "edit", "write"};
  }
  if (stage == WorkflowStage::research) return Ordered{"read", "grep", "find", "ls", "judge"};
  // An explicit empty array, since a default-built value would be null.
  if (stage == WorkflowStage::synthesis) return Ordered::array();
  return Ordered{"read", "grep", "find", "ls"};
}

Ordered branch_json(const WorkflowBranch& branch) { return json::to_tree(branch); }

Ordered seat_json(const Seat& seat) {
  Ordered value;
  value["provider"] = seat.provider;
  value["model"] = seat.model;
  value["thinking"] = seat.thinking ? Ordered(std::string(effort_word(*seat.thinking))) : Ordered();
  value["fast"] = seat.fast;
  value["fastTier"] = fast_tier_json(seat.provider, seat.model, seat.fast);
  return value;
}

// The report of an earlier reader that shares this branch's session.
std::string resume_report(const std::vector<WorkflowAttempt>& attempts,
                          const WorkflowBranch& branch) {
  // Newest attempt first, so the latest non-blank report wins. `branch.session_key` must be set,
  // as it is dereferenced below; `ticket_branches` checks it before calling.
  for (auto attempt = attempts.rbegin(); attempt != attempts.rend(); ++attempt) {
    if (attempt->stage != WorkflowStage::research) continue;
    for (const auto& earlier : attempt->branches) {
      if (earlier.id == branch.id) continue;
      // A session is named by the id of the branch that opened it. With `session_key` "b1", both
      // branch "b1" itself and a branch "b2" that also carries key "b1" match.
      const bool same_session =
          earlier.id == *branch.session_key ||
          (earlier.session_key && *earlier.session_key == *branch.session_key);
      if (same_session && earlier.report && !trim(*earlier.report).empty()) {
        return *earlier.report;
      }
    }
  }
  return {};
}

Ordered ticket_branches(const WorkflowRun& run) {
  Ordered branches = Ordered::array();
  const auto& last = run.attempts.back();
  if (run.stage == WorkflowStage::critic) {
    const auto& reviewers = run.spec.reviewers;
    // Branches and reviewers are paired by position, so the panel's branches must keep the
    // roster's order; the loop stops at the shorter list.
    for (std::size_t i = 0; i < last.branches.size() && i < reviewers.size(); ++i) {
      Ordered value = branch_json(last.branches[i]);
      value["fastTier"] =
          fast_tier_json(reviewers[i].provider, reviewers[i].model, reviewers[i].fast);
      branches.push_back(std::move(value));
    }
    return branches;
  }
  for (const auto& branch : dedupe_attempt_branches(run.attempts)) {
    Ordered value = branch_json(branch);
    // Present for each branch with a session key, and an empty string when no earlier reader left
    // a report.
    if (branch.session_key) value["resume"] = resume_report(run.attempts, branch);
    branches.push_back(std::move(value));
  }
  return branches;
}

// Picks the retry seat once a queued branch of the last attempt carries its exact provider, model
// and thinking, two absent thinking values counting as equal; otherwise the worker seat. One match
// decides for the whole ticket, which holds a single `branchDefinition`.
const Seat& branch_seat(const WorkflowRun& run) {
  const Seat& retry = run.spec.retry;
  const std::optional<std::string> retry_thinking =
      retry.thinking ? std::optional<std::string>(std::string(effort_word(*retry.thinking)))
                     : std::nullopt;
  for (const auto& branch : run.attempts.back().branches) {
    if (branch.status == "queued" && branch.provider == retry.provider &&
        branch.model == retry.model && branch.thinking == retry_thinking) {
      return retry;
    }
  }
  return run.spec.worker;
}

// Tells whether a worker ran before the current attempt, on this route or on any. The bound `i + 1
// < size` leaves out the last attempt, the one being ticketed, and attempts listed in
// `baseline_stops` don't count.
bool earlier_worker(const WorkflowRun& run, bool same_route) {
  for (std::size_t i = 0; i + 1 < run.attempts.size(); ++i) {
    const auto& attempt = run.attempts[i];
    if (attempt.stage != WorkflowStage::worker || contains(run.baseline_stops, attempt.id))
      continue;
    if (!same_route || attempt.route == run.route) return true;
  }
  return false;
}

void add_worker_extras(const WorkflowRun& run, Ordered& ticket) {
  const Contract* contract = active_contract(run);
  if (!contract) return;
  std::string allowed;
  for (const auto& path : contract->allowed_paths) allowed += (allowed.empty() ? "" : ", ") + path;
  ticket["supervise"] =
      Ordered{{"every", 8}, {"assigned", contract->goal + "\nAllowed paths: " + allowed}};
  // Asked for on the route's first worker attempt only, while the tree doesn't yet hold that
  // route's changes.
  if (!earlier_worker(run, true)) ticket["baseline"] = contract->verification;
  // The project's checks need a reading from before any worker of the run, so a later route
  // doesn't ask again; on route 1 the worker of route 0 already counts.
  if (!earlier_worker(run, false) && !run.sensors.empty() && run.sensor_baseline.empty()) {
    ticket["sensorBaseline"] = run.sensors;
  }
  // `post_edit` may be shorter than the contracts, or empty after a solo promotion, hence the
  // bounds test.
  if (run.route < run.post_edit.size() && !run.post_edit[run.route].empty()) {
    ticket["postEdit"] = run.post_edit[run.route];
  }
}

// Needs at least one attempt, which `next_workflow_ticket` has checked.
Ordered build_ticket(const WorkflowRun& run, std::uint64_t now_ms) {
  const auto& attempt = run.attempts.back();
  const bool verifying =
      run.stage == WorkflowStage::verify || run.stage == WorkflowStage::integration_verify;
  Ordered ticket;
  ticket["id"] = attempt.id;
  ticket["stage"] = std::string(stage_word(run.stage));
  ticket["prompt"] = attempt.prompt;
  ticket["cwd"] = run.sandbox ? std::string("/workspace") : run.workspace;
  Ordered definition;
  definition["name"] = fmt::format("{}-{}", run.workflow, stage_word(run.stage));
  definition["provider"] = optional_text(attempt.provider);
  definition["model"] = optional_text(attempt.model);
  definition["thinking"] = optional_text(attempt.thinking);
  definition["fastTier"] = attempt.provider && attempt.model
                               ? fast_tier_json(*attempt.provider, *attempt.model, attempt.fast)
                               : Ordered();
  definition["prompt"] = seat_prompt(run);
  ticket["definition"] = std::move(definition);
  ticket["tools"] = tools_of(run.stage);
  // `apply_verify_result` builds its list with the same helper and compares results by position,
  // so the order given here is the order the driver must report in.
  ticket["commands"] = verifying ? Ordered(contract_verification_commands(run)) : Ordered::array();
  // Without a baseline there is nothing to compare the project's checks with, so they aren't
  // requested.
  ticket["sensors"] =
      verifying && !run.sensor_baseline.empty() ? Ordered(run.sensors) : Ordered::array();
  ticket["advisory"] = verifying ? Ordered(run.advisory) : Ordered::array();
  ticket["timeoutMs"] = ticket_timeout_ms(run, now_ms);
  ticket["maxTokens"] = ticket_max_tokens(run);
  ticket["branches"] = ticket_branches(run);
  ticket["branchDefinition"] = seat_json(branch_seat(run));
  ticket["maxTurns"] = run.stage == WorkflowStage::research ? Ordered(150) : Ordered();
  ticket["wrapUp"] =
      run.stage == WorkflowStage::analysis_plan || run.stage == WorkflowStage::research;
  if (run.stage == WorkflowStage::worker) add_worker_extras(run, ticket);
  return ticket;
}

}  // namespace

Ordered fast_tier_json(std::string_view provider, std::string_view model, bool fast) {
  // Null covers three cases: fast mode not asked for, refused for this model, or no tier known for
  // it.
  if (!fast || settings::is_fast_refused(provider, model)) return nullptr;
  const auto tier = settings::fast_tier(provider, model);
  if (!tier) return nullptr;
  Ordered value;
  value["field"] = tier->field;
  value["value"] = tier->value;
  if (tier->beta) value["beta"] = *tier->beta;
  // JSON has no infinity or NaN, so such a multiplier becomes null.
  value["multiplier"] = std::isfinite(tier->multiplier) ? Ordered(tier->multiplier) : Ordered();
  value["pricedByPi"] = tier->priced_by_pi;
  value["unavailable"] = tier->unavailable;
  value["provider"] = std::string(provider);
  value["model"] = std::string(model);
  return value;
}

std::string seat_prompt(const WorkflowRun& run) {
  // The panel's reviewers and the adjudicator share the critic stage and differ by flag. Both
  // prompts stand alone, without the preamble, and pending reviews take precedence over
  // adjudication.
  if (run.stage == WorkflowStage::critic && run.panel_pending)
    return std::string(kPanelReviewerPrompt);
  if (run.stage == WorkflowStage::critic && run.panel_adjudicating) {
    return std::string(kAdjudicatorPrompt);
  }
  std::string prompt =
      std::string(kSeatPreamble) + "\n" + std::string(stage_instructions(run.stage));
  if (run.replanning) prompt += kReplanParagraph;
  // The lint and screen notes speak to a planner, so other stages don't get them even while the
  // flags are still set.
  if (run.stage == WorkflowStage::plan || run.stage == WorkflowStage::escalate) {
    if (run.lint_replan) prompt += "\n" + std::string(kLintParagraph);
    if (run.screen_replan) {
      prompt += "\n" + std::string(kScreenParagraph) + "\nDefects found: " + *run.screen_replan;
    }
  }
  return prompt;
}

// Starts from the run's remaining time and caps the answer at `kMaxStepMs`. Analysis synthesis
// gets at least 600000, so 100000 left still yields 600000. Research leaves 600000 for what
// follows: 700000 left yields 100000, while 650000 would yield 50000, under the minimum, and so
// becomes 0.
std::uint64_t ticket_timeout_ms(const WorkflowRun& run, std::uint64_t now_ms) {
  const std::uint64_t remaining = remaining_run_time_ms(run, now_ms);
  std::uint64_t allowance = remaining;
  if (run.analysis && run.stage == WorkflowStage::synthesis) {
    allowance = std::max(remaining, kSynthesisFloorMs);
  } else if (run.analysis && run.stage == WorkflowStage::research) {
    allowance = saturating_sub(remaining, kResearchHoldBackMs);
    if (allowance < kResearchMinimumMs) allowance = 0;
  }
  return std::min(allowance, kMaxStepMs);
}

std::uint64_t ticket_max_tokens(const WorkflowRun& run) { return stage_token_pool_remaining(run); }

Result<TicketReply> next_workflow_ticket(const WorkflowRun& run, std::uint64_t now_ms) {
  Ordered reply;
  reply["runId"] = run.id;
  reply["status"] = std::string(status_word(run.status));
  reply["revision"] = run.revision;
  reply["reason"] = optional_text(run.reason);
  reply["delivered"] = run.analysis && run.status == WorkflowStatus::completed && run.reason &&
                       !trim(*run.reason).empty();
  // Replaces the plain reason with instructions for the agent, so that the user makes the choice.
  // It applies only while a pool or time extension is on offer; other pauses keep their own
  // reason.
  if (run.status == WorkflowStatus::paused && (run.pool_extension || run.time_extension)) {
    const std::string told = run.reason.value_or("This run is paused for the user's choice.");
    reply["reason"] = fmt::format(
        "{} Run ID: {}. If the user answers in chat, call workflow with runId \"{}\", limitChoice "
        "\"extend\" or \"synthesize\", and userChoice quoting their words; never choose for them.",
        told, run.id, run.id);
    return reply;
  }
  if (run.status != WorkflowStatus::running) return reply;
  // These refusals concern running runs alone. A finished or paused run may have no attempts and
  // still gets its status.
  if (run.attempts.empty()) return fail(std::string(kNoNextStep));
  if (run.attempts.back().status != "running") return fail(std::string(kNoActiveTicket));
  reply["ticket"] = build_ticket(run, now_ms);
  return reply;
}

}  // namespace quorvel::workflow::engine
