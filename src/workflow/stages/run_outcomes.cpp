#include "workflow/stages/run_outcomes.h"

#include <fmt/format.h>

#include <limits>

#include "base/ids.h"

namespace quorvel::workflow::stages {
namespace {

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t sub_saturating(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string compact_unit(double value, char unit) {
  std::string text = fmt::format("{:.1f}", value);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  text.push_back(unit);
  return text;
}

std::uint32_t next_verify_number(const WorkflowRun& run) {
  std::uint32_t count = 0;
  for (const auto& attempt : run.attempts) {
    if (attempt.stage == WorkflowStage::verify && attempt.route == run.route) ++count;
  }
  return count + 1;
}

}  // namespace

std::string format_token_count(std::uint64_t tokens) {
  if (tokens < 1000) return std::to_string(tokens);
  if (tokens < 1000000) return compact_unit(static_cast<double>(tokens) / 1000.0, 'k');
  return compact_unit(static_cast<double>(tokens) / 1000000.0, 'M');
}

void finish_open_branches(std::vector<WorkflowBranch>& branches, std::string_view status,
                          std::string_view action, std::uint64_t now_ms) {
  for (auto& branch : branches) {
    if (branch.status != "running" && branch.status != "queued") continue;
    branch.status = std::string(status);
    branch.action = std::string(action);
    branch.ended_at = now_ms;
  }
}

void block_run(WorkflowRun& run, std::string_view reason, std::uint64_t now_ms) {
  run.status = WorkflowStatus::blocked;
  run.reason = std::string(reason);
  run.verified.reset();
  if (!run.attempts.empty()) {
    finish_open_branches(run.attempts.back().branches, "interrupted", kBlockedBranchAction, now_ms);
  }
  if (run.analysis) return;
  if (!run.attempts.empty() && run.attempts.back().status != "completed") return;
  WorkflowAttempt record;
  record.id = uuid_v7_at(now_ms);
  record.stage = WorkflowStage::verify;
  record.route = run.route;
  record.status = "blocked";
  record.result = std::string(reason);
  record.started_at = now_ms;
  record.ended_at = now_ms;
  record.attempt_number = next_verify_number(run);
  run.attempts.push_back(std::move(record));
}

void pause_for_user(WorkflowRun& run, std::string_view reason, std::uint64_t now_ms,
                    bool keep_verified) {
  run.reason = std::string(reason);
  if (!keep_verified) run.verified.reset();
  run.status = WorkflowStatus::paused;
  const bool step_running = !run.attempts.empty() && run.attempts.back().status == "running";
  if (step_running) {
    // A running step keeps the clock going: fold any open pause in.
    if (run.paused_at) {
      run.paused_ms = add_saturating(run.paused_ms, sub_saturating(now_ms, *run.paused_at));
      run.paused_at.reset();
    }
  } else if (!run.paused_at) {
    run.paused_at = now_ms;
  }
}

}  // namespace quorvel::workflow::stages
