/*
 * Decides a step by passing the run through a fixed series of checks, each of which may return
 * early, and appends an attempt only at the very end. The helpers share no state but the run,
 * which they edit in place, and the checkout JSON, which they only read. Order matters: baselines
 * are settled before a worker is admitted, scope is compared with those baselines before
 * verification, and a judge starts only on the hash kept in `verified`. A plain refusal is a
 * failed result, while a block or pause is written into the run and returned as ok, so a caller
 * must look at the run to learn what happened.
 */
#include "workflow/engine/admission.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ids.h"
#include "workflow/engine/advisory_commands.h"
#include "workflow/engine/analysis_pool.h"
#include "workflow/engine/manifests.h"
#include "workflow/engine/plan_results.h"
#include "workflow/engine/project_checks.h"
#include "workflow/engine/run_outcomes.h"
#include "workflow/engine/seat_brief.h"
#include "workflow/engine/step_result.h"
#include "workflow/engine/verify_results.h"
#include "workflow/engine/vocabulary.h"

namespace quorvel::workflow::engine {
namespace {

// The smallest share a reviewer may get. A panel draws on half the remaining pool, so two
// reviewers need at least 32000 tokens left in it and four need 64000.
constexpr std::uint64_t kPanelTokensPerReviewer = 8000;

bool is_analysis_stage(WorkflowStage stage) {
  return stage == WorkflowStage::analysis || stage == WorkflowStage::analysis_plan ||
         stage == WorkflowStage::research || stage == WorkflowStage::synthesis;
}

bool needs_active_contract(WorkflowStage stage) {
  return stage == WorkflowStage::worker || stage == WorkflowStage::verify ||
         stage == WorkflowStage::judge;
}

// Attempts listed in `baseline_stops` do not count, so after such a stop the next worker still
// counts as the first and the baseline is taken again. With `same_route`, work on other routes is
// ignored too.
bool has_counted_worker(const WorkflowRun& run, bool same_route) {
  for (const auto& attempt : run.attempts) {
    if (attempt.stage != WorkflowStage::worker || contains(run.baseline_stops, attempt.id))
      continue;
    if (!same_route || attempt.route == run.route) return true;
  }
  return false;
}

// A missing key or a value that is not an array gives an empty list, and items that are not
// strings are dropped.
std::vector<std::string> string_list(const AnyJson& state, std::string_view key) {
  std::vector<std::string> items;
  if (const auto* list = member(state, key); list && list->is_array()) {
    for (const auto& item : *list) {
      if (item.is_string()) items.push_back(item.get<std::string>());
    }
  }
  return items;
}

// The lint errors of the active contract, when there are any.
const AnyJson* active_lint_errors(const WorkflowRun& run, const AnyJson& state) {
  // The per-contract list wins whenever it has an entry for the route, even an empty one. With
  // `contract_lint_errors` of [[], ["x"]], route 1 gives ["x"] and route 0 gives null without
  // consulting `lint_errors`; route 2 falls back to `lint_errors`. The pointer refers into
  // `state`, so it must not outlive it.
  const AnyJson* errors = nullptr;
  const auto* per_contract = member(state, "contract_lint_errors");
  if (per_contract && per_contract->is_array() && run.route < per_contract->size()) {
    errors = &(*per_contract)[run.route];
  } else {
    errors = member(state, "lint_errors");
  }
  return errors && errors->is_array() && !errors->empty() ? errors : nullptr;
}

// Gives the contract one chance to be planned again: the first failure moves the run back to a
// planning stage and leaves it running, the second blocks it. Callers must check the status
// afterwards, because after a first bounce the same call carries on and admits the planning step.
void bounce_for_lint(WorkflowRun& run, const AnyJson& errors, std::uint64_t now_ms) {
  const std::string text = "Contract lint failed: " + errors.dump();
  // Marks only for a list of messages; anything else is kept in the reason alone.
  if (std::all_of(errors.begin(), errors.end(), [](const AnyJson& m) { return m.is_string(); })) {
    for (const auto& message : errors)
      add_run_mark(run, "lint", message.get<std::string>(), now_ms);
  }
  run.reason = text;
  run.verified.reset();
  if (run.lint_bounces != 0) {
    block_run(run, text, now_ms);
    return;
  }
  run.lint_bounces = 1;
  run.lint_replan = true;
  run.replanning = true;
  // A risk of "unreviewed" survives the bounce; any other value belonged to the rejected contract
  // and is dropped.
  if (run.critic_risk != "unreviewed") run.critic_risk.reset();
  // Returns to whichever of plan or escalate ran last, with escalate as the default when neither
  // is among the attempts.
  run.stage = WorkflowStage::escalate;
  for (auto attempt = run.attempts.rbegin(); attempt != run.attempts.rend(); ++attempt) {
    if (attempt->stage == WorkflowStage::plan || attempt->stage == WorkflowStage::escalate) {
      run.stage = attempt->stage;
      break;
    }
  }
}

// Research and synthesis of an analysis run are exempt from the time and token limits, but nothing
// is exempt from the attempt cap. The limits are strict: a run that has used exactly its budget is
// over it.
bool within_budget(const WorkflowRun& run, std::uint64_t now_ms) {
  const bool exempt = run.analysis && (run.stage == WorkflowStage::research ||
                                       run.stage == WorkflowStage::synthesis);
  const bool time_ok = exempt || active_run_time_ms(run, now_ms) < run.time_budget_ms;
  const bool tokens_ok = exempt || usage_token_total(run.attempts) < run.token_budget;
  return time_ok && tokens_ok && run.attempts.size() < kMaxAttempts;
}

// Picks how the run ends its allowance: synthesis keeps its partial findings, an issue run below
// the attempt cap pauses so that a Resume can extend it, and everything else blocks. An issue run
// at the cap is blocked as well, since more time or tokens would not lower its attempt count.
// Minutes in the message are rounded down, so 119999 ms reads as 1.
void stop_over_budget(WorkflowRun& run, std::uint64_t now_ms) {
  if (run.stage == WorkflowStage::synthesis) {
    block_with_partial_findings(
        run,
        "The synthesis allowance could not be used because the run reached its hard time or "
        "token limit.",
        now_ms);
  } else if (!run.issue || run.attempts.size() >= kMaxAttempts) {
    block_run(run, kBudgetExhausted, now_ms);
  } else {
    pause_for_user(
        run,
        fmt::format("This issue run has used its allowance ({} of {} tokens, {} of {} minutes). "
                    "Resume to give it as much again, or cancel it.",
                    usage_token_total(run.attempts), run.token_budget,
                    active_run_time_ms(run, now_ms) / 60000, run.time_budget_ms / 60000),
        now_ms, true);
  }
}

// The pending list is the accepted plan's, taken at the step after it, while
// the plan's attempt is still the last. Records once kept an empty list where
// a step had already taken it; such a list, behind a later attempt, is only
// dropped, never applied again.
void extend_coverage(WorkflowRun& run, const AnyJson& state) {
  if (!run.coverage_pending) return;
  // The list is taken out before any check, so it is used up even when the function returns early
  // below.
  const std::vector<std::string> pending = std::move(*run.coverage_pending);
  run.coverage_pending.reset();
  if (run.attempts.empty() || (run.attempts.back().stage != WorkflowStage::plan &&
                               run.attempts.back().stage != WorkflowStage::escalate)) {
    return;
  }
  const auto declared = string_list(state, "declared_extra");
  const auto* files = member(state, "files");
  for (AnyJson* snapshot : {&run.baseline, &run.route_baseline}) {
    if (!snapshot->is_object()) continue;
    auto found = snapshot->find("files");
    if (found == snapshot->end() || !found->is_object()) continue;
    bool added = false;
    for (const auto& path : declared) {
      // Only paths that are neither pending nor already in the snapshot are added. With a, b and c
      // declared, b pending and a recorded, just c goes in, so an existing baseline entry is never
      // overwritten.
      if (contains(pending, path) || found->contains(path)) continue;
      // A declared path with no entry in the current state is stored as null, which keeps it in
      // the snapshot as a known path without content.
      const auto* entry = files ? member(*files, path) : nullptr;
      (*found)[path] = entry ? *entry : AnyJson();
      added = true;
    }
    // The old hash described the file list before the additions, so it is cleared and the snapshot
    // is flagged as extended.
    if (added) {
      (*snapshot)["hash"] = nullptr;
      (*snapshot)["coverage_extended"] = true;
    }
  }
}

// Keeps two baselines: `baseline` is the checkout before the first counted worker of the whole
// run, `route_baseline` the one before the first on the current route. A retry leaves both alone,
// so its changes are still measured from the original start.
void prepare_first_worker(WorkflowRun& run, const AnyJson& state) {
  if (!has_counted_worker(run, false)) {
    run.baseline = state;
    if (!run.evidence.review) run.evidence.review = read_review_file(state);
    // Checks are collected once. If an earlier worker is in `baseline_stops`, the checks found
    // back then stay in force, even though the baseline itself was replaced.
    if (run.project_checks && run.sensors.empty() && run.baseline_stops.empty()) {
      run.sensors = collect_project_check_commands(state, run.contracts);
      run.sensor_bodies = collect_sensor_bodies(run.sensors, state);
      run.evidence.skipped_checks = collect_skipped_checks(state);
    }
    if (run.deep_checks && !run.deep_tools.coverage && !run.deep_tools.mutation) {
      if (const auto* sensors = member(state, "project_sensors")) {
        run.deep_tools.coverage = text_member(*sensors, "coverage");
        run.deep_tools.mutation = text_member(*sensors, "mutation");
      }
    }
  }
  if (!has_counted_worker(run, true)) run.route_baseline = state;
  // A worker is about to change files, so an earlier verification no longer holds; a judge cannot
  // start until `verified` matches the checkout again.
  run.verified.reset();
}

// Ok to go on, or false when the run was paused or blocked.
bool check_verify_scope(WorkflowRun& run, const AnyJson& state, std::string_view diff,
                        std::uint64_t now_ms) {
  const bool integration = run.stage == WorkflowStage::integration_verify;
  // Integration compares the whole run's changes with all contracts together; a route's verify
  // compares only that route's changes with its active contract.
  AnyJson& target = integration ? run.baseline : run.route_baseline;
  // Paths the user accepted are folded into the baseline at their current state, or removed from
  // it if they are gone, so the comparison below no longer sees them as changes.
  if (!run.accepted_paths.empty() && target.is_object()) {
    auto files = target.find("files");
    const auto* now_files = member(state, "files");
    if (files != target.end() && files->is_object()) {
      for (const auto& path : run.accepted_paths) {
        const auto* entry = now_files ? member(*now_files, path) : nullptr;
        if (entry) {
          (*files)[path] = *entry;
        } else {
          files->erase(path);
        }
      }
    }
  }
  std::vector<const Contract*> in_force;
  if (integration) {
    for (const auto& contract : run.contracts) in_force.push_back(&contract);
  } else if (const auto* contract = active_contract(run)) {
    in_force.push_back(contract);
  }
  const auto problems = check_run_manifests(target, state, in_force, run.locked_states);
  if (problems.empty()) {
    run.advisory = run.deep_checks
                       ? build_advisory_commands(
                             run.deep_tools, changed_inventory_paths(target, state), state, diff)
                       : std::vector<std::string>{};
    return true;
  }
  std::vector<std::string> foreign;
  std::string all;
  for (const auto& problem : problems) {
    all += (all.empty() ? "" : "; ") + problem;
    if (problem.starts_with(kOutsideAllowedPaths)) {
      foreign.push_back(problem.substr(kOutsideAllowedPaths.size()));
    }
  }
  // The pause is offered only when every problem is a path outside the contract. With three
  // problems of which two are such paths, the run is blocked and the message lists all three.
  if (foreign.size() != problems.size()) {
    block_run(run, "Artifact scope failed before verification: " + all, now_ms);
    return false;
  }
  run.foreign_paths = foreign;
  std::string paths;
  for (const auto& path : foreign) paths += (paths.empty() ? "" : ", ") + path;
  pause_for_user(
      run,
      fmt::format("The checkout changed under this run outside the contract's paths: {}. The "
                  "worker's edit and write tools cannot reach those paths, so either its shell "
                  "command wrote them or something else changed the checkout while it ran. Revert "
                  "those changes, or Resume to accept them; the judge will be told which paths "
                  "were accepted.",
                  paths),
      now_ms);
  return false;
}

// Returns null for steps without a single seat: verification, research, and a critic step whose
// panel is pending, where each branch carries its own reviewer's model. Otherwise the pointer
// refers into `run.spec` and lives only as long as that does. Optional seats fall back to a
// required one, for instance critic to plan.
const Seat* seat_for_stage(const WorkflowRun& run) {
  const auto& spec = run.spec;
  switch (run.stage) {
    case WorkflowStage::plan:
    case WorkflowStage::analysis_plan:
      return &spec.plan;
    case WorkflowStage::critic:
      if (run.panel_pending) return nullptr;
      if (!spec.reviewers.empty() && spec.adjudicator) return &*spec.adjudicator;
      return spec.critic ? &*spec.critic : &spec.plan;
    case WorkflowStage::escalate:
    case WorkflowStage::analysis:
      return spec.escalate ? &*spec.escalate : &spec.plan;
    case WorkflowStage::worker: {
      // The retry seat is tested first, so it also replaces the special seats for "ui" and
      // "terminal" contracts.
      if (route_has_retry_worker(run)) return &spec.retry;
      const auto* contract = active_contract(run);
      if (contract && contract->route == "ui" && spec.worker_ui) return &*spec.worker_ui;
      if (contract && contract->route == "terminal" && spec.worker_terminal) {
        return &*spec.worker_terminal;
      }
      return &spec.worker;
    }
    case WorkflowStage::judge:
    case WorkflowStage::integration_judge:
      return spec.second_judge && run.second_review_pending ? &*spec.second_judge : &spec.judge;
    case WorkflowStage::synthesis:
      return &spec.root;
    case WorkflowStage::verify:
    case WorkflowStage::integration_verify:
    case WorkflowStage::research:
      return nullptr;
  }
  return nullptr;
}

WorkflowAttempt new_attempt(const WorkflowRun& run, std::uint64_t now_ms) {
  WorkflowAttempt attempt;
  attempt.id = uuid_v4();
  attempt.stage = run.stage;
  attempt.route = run.route;
  attempt.status = "running";
  attempt.started_at = now_ms;
  if (const Seat* seat = seat_for_stage(run)) {
    attempt.provider = seat->provider;
    attempt.model = seat->model;
    if (seat->thinking) attempt.thinking = std::string(effort_word(*seat->thinking));
    attempt.fast = seat->fast;
  }
  const bool integration = run.stage == WorkflowStage::integration_verify ||
                           run.stage == WorkflowStage::integration_judge;
  if (!run.attempts.empty()) {
    attempt.parent_id = run.attempts.back().id;
    attempt.dependencies.push_back(run.attempts.back().id);
  }
  // An integration step depends on each completed judge as well as on the last attempt. The last
  // attempt may itself be such a judge, hence the duplicate check.
  if (integration) {
    for (const auto& earlier : run.attempts) {
      if (earlier.stage == WorkflowStage::judge && earlier.status == "completed" &&
          !contains(attempt.dependencies, earlier.id)) {
        attempt.dependencies.push_back(earlier.id);
      }
    }
  }
  if (!run.contracts.empty()) {
    if (integration) {
      attempt.contract_hash = contracts_hash(run.contracts);
    } else if (const auto* contract = active_contract(run)) {
      attempt.contract_hash = contract_hash(*contract);
    }
  }
  // Worker, verify and judge are numbered per route, other stages across the run. After two
  // workers on route 0 and one on route 1, the next worker on route 1 is number 2.
  const bool by_route = run.stage == WorkflowStage::worker || run.stage == WorkflowStage::verify ||
                        run.stage == WorkflowStage::judge;
  std::uint32_t earlier = 0;
  for (const auto& other : run.attempts) {
    if (other.stage == run.stage && (!by_route || other.route == run.route)) ++earlier;
  }
  attempt.attempt_number = earlier + 1;
  return attempt;
}

}  // namespace

Result<std::vector<WorkflowBranch>> review_panel_roster(const WorkflowRun& run) {
  const auto& reviewers = run.spec.reviewers;
  if (reviewers.size() < 2 || reviewers.size() > 4) return fail(std::string(kPanelSize));
  const std::uint64_t pool = stage_token_pool_remaining(run);
  const std::uint64_t share = pool / 2;
  const std::uint64_t count = reviewers.size();
  if (share < kPanelTokensPerReviewer * count) return fail(std::string(kPanelBudget));
  std::vector<WorkflowBranch> branches;
  for (std::uint64_t i = 0; i < count; ++i) {
    const Seat& seat = reviewers[i];
    WorkflowBranch branch;
    branch.id = uuid_v4();
    branch.title = fmt::format("{}/{} review", seat.provider, seat.model);
    branch.goal =
        "Independently review the contracts against the goal, the user's words and the code.";
    branch.provider = seat.provider;
    branch.model = seat.model;
    if (seat.thinking) branch.thinking = std::string(effort_word(*seat.thinking));
    branch.status = "queued";
    branch.action = "Queued";
    // The first branches take the remainder, so the budgets add up to exactly the share. A pool of
    // 50001 gives a share of 25000; three reviewers get 8334, 8333 and 8333.
    branch.token_budget = share / count + (i < share % count ? 1 : 0);
    branches.push_back(std::move(branch));
  }
  return branches;
}

Result<void> admit_workflow_step(WorkflowRun& run, const AnyJson& state, std::string_view diff,
                                 const StageServices& stages, std::uint64_t now_ms) {
  if (run.stage != WorkflowStage::critic) {
    run.panel_pending = false;
    run.panel_adjudicating = false;
  }
  if (run.adoption_pending) return fail(std::string(kAwaitingExecutor));
  if (run.analysis && !is_analysis_stage(run.stage)) {
    block_run(run, kReadOnlyAnalysis, now_ms);
    return ok();
  }
  if (run.status != WorkflowStatus::running) return ok();
  if (workflow_definition_hash(run.spec) != run.definition_hash) {
    block_run(run, kRuntimeChanged, now_ms);
    return ok();
  }
  if (run.stage == WorkflowStage::research || run.stage == WorkflowStage::synthesis) {
    // Only the newest research attempt is compared, hence the break. Findings describe the source
    // they were read from, so a different hash now ends the run with what it has. Before any
    // research has run, nothing is compared.
    for (auto attempt = run.attempts.rbegin(); attempt != run.attempts.rend(); ++attempt) {
      if (attempt->stage != WorkflowStage::research) continue;
      if (attempt->artifact_hash != text_member(state, "hash")) {
        block_with_partial_findings(run,
                                    "The workspace changed after investigation. Start a new run "
                                    "against the current source before using these findings.",
                                    now_ms);
        return ok();
      }
      break;
    }
  }
  // A step is already under way, so a repeated "next" changes nothing and cannot admit a second
  // one.
  if (!run.attempts.empty() && run.attempts.back().status == "running") return ok();
  if (run.solo && run.stage == WorkflowStage::worker && !has_counted_worker(run, false) &&
      collect_project_check_commands(state, run.contracts).empty()) {
    promote_solo_run(run, state, "the project has no check of its own that could prove it");
  }
  if (run.stage == WorkflowStage::judge || run.stage == WorkflowStage::integration_judge) {
    if (run.verified != text_member(state, "hash")) {
      run.status = WorkflowStatus::needs_reconciliation;
      run.verified.reset();
      run.reason = std::string(kJudgeArtifactChanged);
      return ok();
    }
  }
  // These limits are tested here because `within_budget` exempts this stage. The scope is copied
  // first, since the calls are handed the run as well and may change it.
  if (run.analysis && run.stage == WorkflowStage::research) {
    const std::vector<std::string> scope = run.reader_retry_scope;
    if (stage_token_pool_remaining(run) == 0) {
      check_reader_pool(run, scope, now_ms);
      return ok();
    }
    if (remaining_run_time_ms(run, now_ms) <= kRunTimeStopMs) {
      stop_readers_on_run_time(run, scope, now_ms);
      return ok();
    }
  }
  if (!within_budget(run, now_ms)) {
    stop_over_budget(run, now_ms);
    return ok();
  }
  // Must come before the new attempt is appended, because it acts only while the plan's attempt is
  // last.
  extend_coverage(run, state);
  if (run.stage == WorkflowStage::critic) {
    if (const auto* errors = active_lint_errors(run, state)) {
      bounce_for_lint(run, *errors, now_ms);
      if (run.status != WorkflowStatus::running) return ok();
    }
  }
  if (run.stage == WorkflowStage::worker && !run.solo) {
    QV_TRY_VOID(validate_plan_contracts(run.contracts));
  }
  if (needs_active_contract(run.stage) && !run.solo && !active_contract(run)) {
    return fail(std::string(kNoActiveContract));
  }
  if (run.stage == WorkflowStage::worker) {
    const auto* errors = run.solo ? nullptr : active_lint_errors(run, state);
    if (errors) {
      bounce_for_lint(run, *errors, now_ms);
      if (run.status != WorkflowStatus::running) return ok();
    } else {
      // A contract without lint errors has reached a worker, so a later one gets its own single
      // bounce.
      run.lint_bounces = 0;
    }
    prepare_first_worker(run, state);
  }
  if (run.stage == WorkflowStage::verify || run.stage == WorkflowStage::integration_verify) {
    if (!check_verify_scope(run, state, diff, now_ms)) return ok();
  }
  WorkflowAttempt attempt = new_attempt(run, now_ms);
  if (run.stage == WorkflowStage::research) {
    attempt.branches = QV_TRY(stages.load_investigation_plan(run));
  } else if (run.stage == WorkflowStage::critic && run.panel_pending) {
    auto roster = review_panel_roster(run);
    if (!roster) {
      block_run(run, roster.error().text() + ". Change the roster or start a new workflow.",
                now_ms);
      return ok();
    }
    attempt.branches = std::move(*roster);
  }
  const auto hash = text_member(state, "hash");
  if (!hash) return fail(std::string(kMissingArtifactHash));
  // The note is stored first because the brief is built from the run, and the attempt is appended
  // afterwards, so the brief is built from a run that does not yet contain this attempt.
  run.evidence.brief_note = brief_note(run, state);
  attempt.prompt = build_seat_brief(run, state, diff);
  attempt.artifact_hash = *hash;
  run.attempts.push_back(std::move(attempt));
  // The retry scope is cleared only now, so it was still in the run when the investigation plan
  // was loaded.
  if (run.stage == WorkflowStage::research) {
    run.reader_retry_pending = false;
    run.reader_retry_scope.clear();
  }
  return ok();
}

}  // namespace quorvel::workflow::engine
