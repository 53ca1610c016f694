/*
 * Turns a planner's reply into a ready, blocked or invalid outcome and writes that outcome into
 * the run. A ready plan is checked, stored and sent on to the critic, or straight to the worker
 * when it came from escalation; an invalid one escalates first and blocks the run the second time.
 * A stored contract can also be bounced back once to the stage that wrote it, before the critic or
 * worker starts. Contracts and post-edit commands are parallel lists, both indexed by route.
 */
#include "workflow/engine/plan_results.h"

#include <fmt/format.h>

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

// Sizes count bytes, not characters: a goal of 6,000 three-byte characters is 18,000 bytes and is
// refused.
constexpr std::size_t kMaxGoalBytes = 16000;
constexpr std::size_t kMaxPathBytes = 500;
constexpr std::size_t kMaxCommandBytes = 8000;
constexpr std::size_t kMaxPostEdit = 3;
constexpr std::size_t kMaxPostEditBytes = 2000;

bool blank(std::string_view text) { return trim(text).empty(); }

bool path_is_safe(std::string_view path) {
  if (blank(path) || path.size() > kMaxPathBytes || path.starts_with("/")) return false;
  std::size_t start = 0;
  // The bound is inclusive so that the component after the last slash is examined too, even an
  // empty one. Components are compared whole: "src/../x" is refused, while "src/..x" and ".github"
  // pass.
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    if (part == ".git" || part == "..") return false;
    start = end + 1;
  }
  return true;
}

Result<void> check_paths(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (!path_is_safe(path)) return fail("Unsafe contract path: " + path);
    if (!contract_glob_compiles(path)) return fail(std::string(kInvalidGlob));
  }
  return ok();
}

Result<void> check_contract(const Contract& contract) {
  if (blank(contract.goal) || contract.goal.size() > kMaxGoalBytes ||
      (contract.route != "ui" && contract.route != "terminal" && contract.route != "logic")) {
    return fail(std::string(kInvalidGoalOrRoute));
  }
  // Frozen paths may be empty, but a contract needs at least one allowed path and one verification
  // command.
  if (contract.allowed_paths.empty() || contract.allowed_paths.size() > 100 ||
      contract.frozen_paths.size() > 100 || contract.verification.empty() ||
      contract.verification.size() > 20) {
    return fail(std::string(kUnboundedContract));
  }
  QV_TRY_VOID(check_paths(contract.allowed_paths));
  QV_TRY_VOID(check_paths(contract.frozen_paths));
  for (const auto& command : contract.verification) {
    if (blank(command) || command.size() > kMaxCommandBytes) {
      return fail(std::string(kInvalidVerification));
    }
  }
  return ok();
}

std::vector<std::string> read_post_edit(const nlohmann::json* value) {
  std::vector<std::string> commands;
  if (!value || !value->is_array()) return commands;
  // One entry that is not a string discards the whole list, whereas the next loop skips unusable
  // strings one at a time. The cap counts kept commands, so a blank entry followed by four good
  // ones yields the first three good ones.
  for (const auto& entry : *value) {
    if (!entry.is_string()) return {};
  }
  for (const auto& entry : *value) {
    const std::string command(trim(entry.get_ref<const std::string&>()));
    if (command.empty() || command.size() > kMaxPostEditBytes) continue;
    if (command.find("{file}") == std::string::npos) continue;
    commands.push_back(command);
    if (commands.size() == kMaxPostEdit) break;
  }
  return commands;
}

PlannerOutcome read_blocked(const nlohmann::json& reply) {
  if (member(reply, "contracts")) return InvalidPlan{std::string(kBlockedWithContracts)};
  const auto reason = text_member(reply, "reason");
  if (!reason) return InvalidPlan{std::string(kBlockedNeedsReason)};
  std::vector<std::string> required;
  if (const auto* context = member(reply, "required_context")) {
    auto read = json::read<std::vector<std::string>>(context->dump());
    if (!read) return InvalidPlan{read.error().text()};
    required = std::move(*read);
  }
  auto sentence = validate_planner_blocker(*reason, required);
  if (!sentence) return InvalidPlan{sentence.error().text()};
  return BlockedPlan{std::move(*sentence)};
}

PlannerOutcome read_ready(const nlohmann::json& reply) {
  ReadyPlan plan;
  if (const auto* contracts = member(reply, "contracts")) {
    // A value that is not an array is put through the typed reader only to obtain its error text.
    if (!contracts->is_array()) {
      auto read = json::read<std::vector<Contract>>(contracts->dump());
      return InvalidPlan{read ? std::string(kPlanSize) : read.error().text()};
    }
    for (auto object : *contracts) {
      std::vector<std::string> post_edit;
      if (object.is_object()) {
        post_edit = read_post_edit(member(object, "post_edit"));
        // Taken out before decoding, because these commands are kept beside the contract. The loop
        // works on a copy, so the reply itself is unchanged.
        object.erase("post_edit");
      }
      auto contract = decode_contract(object);
      if (!contract) return InvalidPlan{contract.error().text()};
      plan.contracts.push_back(std::move(*contract));
      // Pushed for every contract, even when empty, to keep both lists aligned by index.
      plan.post_edit.push_back(std::move(post_edit));
    }
  }
  std::vector<std::string> gaps;
  for (const auto& contract : plan.contracts) {
    gaps.insert(gaps.end(), contract.context_gaps.begin(), contract.context_gaps.end());
  }
  // Gaps from any contract turn a ready reply into a blocked one. This comes before the contract
  // checks, so a plan with both a gap and a bad path reports the gap.
  if (!gaps.empty()) {
    auto sentence = validate_planner_blocker("Missing context", gaps);
    if (!sentence) return InvalidPlan{sentence.error().text()};
    return BlockedPlan{std::move(*sentence)};
  }
  if (auto valid = validate_plan_contracts(plan.contracts); !valid) {
    return InvalidPlan{valid.error().text()};
  }
  return plan;
}

// Expects the attempt that produced the reply to be the last in the run. Outside escalation the
// error becomes the run's reason and the stage moves to escalate; a failure while escalating
// blocks the run.
void fail_plan(WorkflowRun& run, WorkflowStage stage, const std::string& error,
               std::uint64_t now_ms) {
  run.attempts.back().status = "failed";
  if (stage == WorkflowStage::escalate) {
    block_run(run, "Escalation planner returned an invalid contract: " + error, now_ms);
    return;
  }
  run.stage = WorkflowStage::escalate;
  run.reason = error;
}

// The author of a route without an entry, from the completed attempts.
Author author_from_history(const WorkflowRun& run, std::uint64_t route, bool unreviewed) {
  // Searches newest first and stops at a completed plan attempt, since an escalation older than
  // that plan did not write the current contract.
  for (auto attempt = run.attempts.rbegin(); attempt != run.attempts.rend(); ++attempt) {
    if (attempt->status != "completed") continue;
    if (attempt->stage == WorkflowStage::escalate && attempt->route == route) {
      return {AuthorStage::escalate, unreviewed};
    }
    if (attempt->stage == WorkflowStage::plan) break;
  }
  return {AuthorStage::plan, false};
}

void record_authors(WorkflowRun& run, bool escalated, bool replaced_one) {
  const bool unreviewed = run.critic_risk == "unreviewed";
  const Author entry{escalated ? AuthorStage::escalate : AuthorStage::plan,
                     escalated && unreviewed};
  const std::size_t routes = std::min<std::size_t>(run.contracts.size(), 4);
  auto& authors = run.evidence.authors;
  if (replaced_one) {
    // Fills the missing entries before setting the current one. With no authors, three contracts
    // and route 1, entries 0 to 2 come from history, then entry 1 is overwritten.
    for (std::size_t route = authors.size(); route < routes; ++route) {
      authors.push_back(author_from_history(run, route, unreviewed));
    }
    if (run.route < authors.size()) authors[run.route] = entry;
    return;
  }
  authors.assign(routes, entry);
}

void append_new(std::vector<std::string>& list, const std::vector<std::string>& items) {
  for (const auto& item : items) {
    if (!contains(list, item)) list.push_back(item);
  }
}

}  // namespace

Result<void> validate_plan_contracts(const std::vector<Contract>& contracts) {
  if (contracts.empty() || contracts.size() > 4) return fail(std::string(kPlanSize));
  for (const auto& contract : contracts) QV_TRY_VOID(check_contract(contract));
  return ok();
}

PlannerOutcome read_planner_result(std::string_view text) {
  auto reply = parse_step_json(text);
  if (!reply) return InvalidPlan{reply.error().text()};
  const auto status = text_member(*reply, "status");
  if (status == "blocked") return read_blocked(*reply);
  if (status == "ready") return read_ready(*reply);
  return InvalidPlan{std::string(kBadPlannerStatus)};
}

void apply_plan_result(WorkflowRun& run, std::string_view text, const AnyJson& artifact,
                       const StageServices& stages, std::uint64_t now_ms) {
  const WorkflowStage stage = run.stage;
  const bool escalated = stage == WorkflowStage::escalate;
  auto outcome = read_planner_result(text);
  if (auto* blocked = std::get_if<BlockedPlan>(&outcome)) {
    run.attempts.back().status = "blocked";
    block_run(run, blocked->sentence, now_ms);
    return;
  }
  if (auto* invalid = std::get_if<InvalidPlan>(&outcome)) {
    fail_plan(run, stage, invalid->error, now_ms);
    return;
  }
  auto& plan = std::get<ReadyPlan>(outcome);
  // Read before the contracts are stored and the flag is cleared, as both would change the answer.
  const bool replaced_one = run.replanning && !run.contracts.empty();
  if (run.replanning && plan.contracts.size() != 1) {
    block_run(run, kReplanOne, now_ms);
    return;
  }
  // The snapshot lets a plan refused by the issue check be undone completely; the failure is then
  // recorded on the restored run.
  const WorkflowRun before = run;
  if (replaced_one && run.route < run.contracts.size()) {
    run.contracts[run.route] = std::move(plan.contracts.front());
    // The list may be shorter than the contracts, so it is lengthened before being indexed by
    // route.
    run.post_edit.resize(run.contracts.size());
    run.post_edit[run.route] = std::move(plan.post_edit.front());
  } else {
    run.contracts = std::move(plan.contracts);
    run.post_edit = std::move(plan.post_edit);
  }
  if (auto issue = stages.validate_issue_plan(run); !issue) {
    const std::string error = issue.error().text();
    run = before;
    fail_plan(run, stage, error, now_ms);
    return;
  }
  if (!run.solo_paths.empty() && !run.contracts.empty()) {
    auto& first = run.contracts.front().allowed_paths;
    for (const auto& path : run.solo_paths) {
      bool allowed = false;
      // Patterns added by earlier turns count here: with solo paths "src" and "src/a.cpp" and only
      // "docs" allowed, "src" is added and already covers the second.
      for (const auto& pattern : first) allowed = allowed || contract_path_matches(path, pattern);
      if (!allowed) first.push_back(path);
    }
  }
  for (const auto& contract : run.contracts) {
    append_new(run.evidence_paths, contract.allowed_paths);
    append_new(run.evidence_paths, contract.frozen_paths);
  }
  // Starts a fresh list, so the value is present but empty when the artifact has no files.
  run.coverage_pending.emplace();
  if (const auto* files = member(artifact, "files"); files && files->is_object()) {
    for (const auto& [path, entry] : files->items()) run.coverage_pending->push_back(path);
  }
  run.replanning = false;
  run.lint_replan = false;
  run.screen_replan.reset();
  if (escalated) {
    // An escalated plan skips the critic, so a high risk becomes "unreviewed" and stays so through
    // later escalations; other values are cleared.
    const bool was_high = run.critic_risk == "high" || run.critic_risk == "unreviewed";
    if (was_high) {
      run.critic_risk = "unreviewed";
    } else {
      run.critic_risk.reset();
    }
  }
  // Must follow the risk update above, because the author entry records whether the risk is
  // "unreviewed".
  record_authors(run, escalated, replaced_one);
  run.stage = escalated ? WorkflowStage::worker : WorkflowStage::critic;
  run.panel_pending = !escalated && !run.spec.reviewers.empty();
  run.panel_adjudicating = false;
}

void bounce_contract_before_critic(WorkflowRun& run, const std::vector<std::string>& defects,
                                   std::string_view source, std::uint64_t now_ms) {
  // A run is bounced at most once, and only while the contract's own plan or escalate attempt is
  // the latest and completed.
  if (defects.empty() || run.screen_bounces != 0 || run.attempts.empty()) return;
  if (run.stage != WorkflowStage::critic && run.stage != WorkflowStage::worker) return;
  const auto& last = run.attempts.back();
  if (last.status != "completed" ||
      (last.stage != WorkflowStage::plan && last.stage != WorkflowStage::escalate)) {
    return;
  }
  for (const auto& defect : defects) {
    // Cuts the trailing score so that marks carry the bare name: "scope (0.91)" is marked as
    // "scope". A defect without " (" is kept whole.
    add_run_mark(run, "contract", defect.substr(0, defect.find(" (")), now_ms);
  }
  std::string joined;
  for (const auto& defect : defects) joined += (joined.empty() ? "" : "; ") + defect;
  run.screen_bounces += 1;
  run.screen_replan = joined;
  run.reason = fmt::format("{} sent the contract back before the critic: {}", source, joined);
  bool had_worker = false;
  for (const auto& attempt : run.attempts) had_worker |= attempt.stage == WorkflowStage::worker;
  // Once a worker has run, the next plan must hold exactly one contract, which replaces the
  // current route's; before that, the whole plan is replaced.
  run.replanning = had_worker;
  if (run.critic_risk != "unreviewed") run.critic_risk.reset();
  run.verified.reset();
  // Goes back to whichever stage wrote the contract, plan or escalate.
  run.stage = run.attempts.back().stage;
}

void bounce_contract_from_intake(WorkflowRun& run,
                                 const std::vector<std::pair<std::string, double>>& findings,
                                 std::uint64_t now_ms) {
  std::vector<std::string> defects;
  for (const auto& [id, probability] : findings) {
    // The space and bracket are what the bounce cuts at when it makes marks; 0.907 is shown as
    // "(0.91)".
    defects.push_back(fmt::format("{} ({:.2f})", id, probability));
  }
  bounce_contract_before_critic(run, defects, "Intake", now_ms);
}

}  // namespace quorvel::workflow::engine
