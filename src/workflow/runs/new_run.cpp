/*
 * Builds a run's first state, picks its lane from the intake reading and gathers the user's words
 * from session events. The new run starts with a plan sentence; routing replaces that sentence
 * while the run has no attempts, and the classifier-off mark appends to it. A mark made before
 * routing would therefore lose its clause but keep its flag. Collecting words touches no run: it
 * returns a list for the caller to store.
 */
#include "workflow/runs/new_run.h"

#include <fmt/format.h>

#include <deque>
#include <unordered_set>

#include "base/ids.h"
#include "base/text.h"

namespace quorvel::workflow {
namespace {

constexpr std::uint64_t kTokenBudget = 750'000;
constexpr std::uint64_t kAnalysisReserve = 100'000;
constexpr std::uint64_t kTimeBudgetMs = 3'600'000;
constexpr std::size_t kEntryChars = 2'000;
constexpr std::size_t kMaxEntries = 12;
constexpr std::size_t kMaxTotalChars = 8'000;

// The first match wins: analysis hides the reviewers, and a configured panel hides whether there
// is a critic.
std::string plan_sentence(const StartInput& start, const WorkflowSpec& definition) {
  if (start.analysis) return "Read-only investigation";
  if (!definition.reviewers.empty()) {
    return "Plan first: configured planner, reviewed by a panel and its adjudicator";
  }
  if (!definition.critic) {
    return "Plan first: configured planner, which reviews its own plan in a fresh context";
  }
  return "Plan first: configured planner and independent critic";
}

struct Lane {
  std::string_view word;
  std::string reason;
};

// The first matching test decides, so the order is part of the rule. A change read at 0.95 with
// subtle 0.2, hard 0.05, native UI 0.02, check_proves 0.7 and confined 0.9 passes every test and
// goes solo; with subtle 0.85 it would stop early and get a second reviewer. The reason keeps the
// reading that decided.
Lane decide_lane(const Intake& intake) {
  // apply_intake_route compares the lane words literally, "solo" included, so a rewording here
  // must be made there too.
  constexpr std::string_view kWorkflow = "the workflow";
  constexpr std::string_view kSecond = "the workflow with a second reviewer";
  if (intake.model != "juvo") {
    return {kWorkflow,
            fmt::format("read by {}, not Juvo",
                        intake.model.empty() ? std::string("no classifier") : intake.model)};
  }
  if (intake.intent != "change" || intake.intent_confidence < 0.9) {
    return {kWorkflow, fmt::format("not read surely as a change ({} {:.2f})", intake.intent,
                                   double(intake.intent_confidence))};
  }
  if (intake.subtle >= 0.8) {
    return {kSecond, fmt::format("a wrong change would likely pass the tests ({:.2f})",
                                 double(intake.subtle))};
  }
  // A high reading with some other signal falls through and ends in the plain workflow, at the 0.1
  // test at the latest.
  if (intake.hard >= 0.8 &&
      (intake.hard_signal == "migration" || intake.hard_signal == "concurrency" ||
       intake.hard_signal == "auth_billing_infra")) {
    return {kSecond, fmt::format("{} ({:.2f})", intake.hard_signal, double(intake.hard))};
  }
  // Takes the band from 0.5 up to 0.8, since higher readings have already left with a second
  // reviewer.
  if (intake.subtle >= 0.5)
    return {kWorkflow, fmt::format("subtle not clear ({:.2f})", double(intake.subtle))};
  if (intake.hard >= 0.1)
    return {kWorkflow, fmt::format("hard not clear ({:.2f})", double(intake.hard))};
  if (intake.native_ui >= 0.1) {
    return {kWorkflow, fmt::format("native UI not clear ({:.2f})", double(intake.native_ui))};
  }
  if (intake.check_proves < 0.6) {
    return {kWorkflow,
            fmt::format("no sure check proves it ({:.2f})", double(intake.check_proves))};
  }
  if (intake.confined < 0.85) {
    return {kWorkflow, fmt::format("not surely confined ({:.2f})", double(intake.confined))};
  }
  return {"solo", fmt::format("a check proves it ({:.2f}) and it is confined ({:.2f})",
                              double(intake.check_proves), double(intake.confined))};
}

// The marker is added after the cut, so a 5,000-character entry comes out slightly longer than
// 2,000, and the total in collect_user_words counts that longer form.
std::string cut_entry(std::string_view entry) {
  if (text::count_chars(entry) <= kEntryChars) return std::string(entry);
  return fmt::format("{} [\u2026cut at {} characters]", text::take_chars(entry, kEntryChars),
                     kEntryChars);
}

}  // namespace

WorkflowRun new_workflow_run(const std::string& session_id, const std::string& workspace,
                             bool sandbox, const StartInput& start, const WorkflowSpec& definition,
                             const std::string& driver, const nlohmann::json& snapshot,
                             std::uint64_t now_ms) {
  WorkflowRun run;
  run.id = uuid_v4();
  run.session_id = session_id;
  run.workflow = definition.name;
  run.title = definition.title;
  run.workspace = workspace;
  run.sandbox = sandbox;
  run.definition_hash = workflow_definition_hash(definition);
  run.status = WorkflowStatus::running;
  // An analysis run starts at its own planning stage and is the only kind with a synthesis
  // reserve; other runs get 0.
  run.stage = start.analysis ? WorkflowStage::analysis_plan : WorkflowStage::plan;
  run.route_decision = plan_sentence(start, definition);
  run.created_at = now_ms;
  run.updated_at = now_ms;
  run.revision = 1;
  run.goal = start.goal;
  run.analysis = start.analysis;
  run.issue = start.issue;
  run.token_budget = kTokenBudget;
  run.synthesis_reserve_tokens = start.analysis ? kAnalysisReserve : 0;
  run.time_budget_ms = kTimeBudgetMs;
  run.spec = definition;
  run.driver = driver;
  // Both baselines start from the same snapshot, each as its own copy.
  run.baseline = snapshot;
  run.route_baseline = snapshot;
  return run;
}

void apply_intake_route(WorkflowRun& run, const Intake& intake) {
  // Once an attempt exists the lane is settled: a late reading is stored, but stage, contracts and
  // route sentence stay as they are.
  if (!run.attempts.empty()) {
    run.intake = intake;
    return;
  }
  const Lane lane = decide_lane(intake);
  run.needs_second_review = lane.word == "the workflow with a second reviewer";
  // The solo lane alone is not enough. A sandboxed or analysis run, one without project checks or
  // one tied to an issue stays in the workflow, though its route sentence still names the lane as
  // solo; the clause added below tells the two apart.
  const bool solo =
      lane.word == "solo" && !run.sandbox && !run.analysis && run.project_checks && !run.issue;
  run.route_decision = fmt::format(
      "Plan first: fixed planner; intake read {} ({:.2f}), hard {:.2f} on {}; lane: {}, {}",
      intake.intent, double(intake.intent_confidence), double(intake.hard), intake.hard_signal,
      lane.word, lane.reason);
  if (solo) {
    run.solo = true;
    Contract contract;
    contract.goal = run.goal;
    // Any route other than these three becomes "logic".
    contract.route = intake.route == "ui" || intake.route == "logic" || intake.route == "terminal"
                         ? intake.route
                         : std::string("logic");
    contract.allowed_paths = {"**"};
    contract.implementation_notes =
        "Solo: no plan. The project's own checks, run before and after, prove the change.";
    run.contracts = {contract};
    run.post_edit = {{}};
    // The contract built above stands in for a plan, so the run goes straight to the worker and
    // the planning stage is skipped.
    run.stage = WorkflowStage::worker;
    run.route_decision +=
        "; solo: one worker, proved by the project's checks, promoted to the workflow on a "
        "failure or a High tier";
  }
  run.intake = intake;
}

void mark_classifier_off(WorkflowRun& run) {
  run.classifier_off = true;
  run.route_decision += kClassifierOffClause;
}

void drop_goal_from_user_turns(WorkflowRun& run) {
  // Only a run tied to an issue drops the goal; other runs keep a turn that repeats it. Both sides
  // are trimmed, so surrounding whitespace does not hide a match, and every matching turn goes.
  if (!run.issue) return;
  const std::string_view goal = text::trim(run.goal);
  std::erase_if(run.user_turns, [&](const std::string& turn) { return text::trim(turn) == goal; });
}

std::vector<std::string> collect_user_words(const std::vector<events::AgentEvent>& events) {
  // Cards still open, by call id: agents reuse ids across turns, so an id
  // names the card only until a later call takes it.
  std::unordered_set<std::string> open_cards;
  std::deque<std::string> entries;
  for (const auto& event : events) {
    // Events of nested agents are left out, both their messages and their cards.
    if (!event.is_top_level()) continue;
    std::string entry;
    if (const auto* message = std::get_if<events::payload::UserMessage>(&event.payload)) {
      const std::string_view trimmed = text::trim(message->text);
      if (trimmed.empty()) continue;
      entry = trimmed;
    } else if (const auto* started =
                   std::get_if<events::payload::ToolCallStarted>(&event.payload)) {
      if (started->name == "ask_user_question") {
        open_cards.insert(started->call_id);
      } else {
        open_cards.erase(started->call_id);
      }
      continue;
    } else if (const auto* done = std::get_if<events::payload::ToolCallCompleted>(&event.payload)) {
      // The erase also closes the card, so a second completion with the same id is ignored, as are
      // completions of other tools. An empty answer still gives an entry with the label alone.
      if (!open_cards.erase(done->call_id)) continue;
      entry = "[answered on a card] " + std::string(text::trim(done->result.text));
    } else {
      continue;
    }
    entries.push_back(cut_entry(entry));
    // Checked after each push, so the oldest entry falls out as the thirteenth arrives.
    if (entries.size() > kMaxEntries) entries.pop_front();
  }
  std::size_t total = 0;
  for (const auto& entry : entries) total += text::count_chars(entry);
  // Drops from the oldest end and keeps at least the newest entry. Five entries of 2,000
  // characters make 10,000; dropping one leaves 8,000, which is not over the limit, and the loop
  // ends.
  while (entries.size() >= 2 && total > kMaxTotalChars) {
    total -= text::count_chars(entries.front());
    entries.pop_front();
  }
  return {entries.begin(), entries.end()};
}

}  // namespace quorvel::workflow
