#include "workflow/engine/run_outcomes.h"

#include <fmt/format.h>

#include "base/ids.h"
#include "base/text.h"
#include "workflow/engine/vocabulary.h"

namespace quorvel::workflow::engine {

using text::count_chars;
using text::take_chars;
using text::trim;
namespace {

std::uint32_t next_verify_number(const WorkflowRun& run) {
  std::uint32_t count = 0;
  for (const auto& attempt : run.attempts) {
    if (attempt.stage == WorkflowStage::verify && attempt.route == run.route) ++count;
  }
  return count + 1;
}

// The readers that did not finish, newest attempt first.
std::string partial_records(const WorkflowRun& run) {
  std::string listed;
  for (auto attempt = run.attempts.rbegin(); attempt != run.attempts.rend(); ++attempt) {
    bool any = false;
    for (const auto& branch : attempt->branches) {
      if (branch.status == "completed" || branch.status == "running" ||
          branch.status == "queued") {
        continue;
      }
      if (!listed.empty()) listed += "\n\n";
      listed += fmt::format("{} ({})\n{}", branch.title, branch.status, branch.summary);
      any = true;
    }
    if (any) break;
  }
  return listed;
}

}  // namespace

void block_run(WorkflowRun& run, std::string_view reason, std::uint64_t now_ms) {
  run.status = WorkflowStatus::blocked;
  run.reason = std::string(reason);
  run.verified.reset();
  if (!run.attempts.empty()) {
    finish_open_branches(run.attempts.back().branches, "interrupted", kBlockedBranchAction,
                         now_ms);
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
      run.paused_ms = saturating_add(run.paused_ms, saturating_sub(now_ms, *run.paused_at));
      run.paused_at.reset();
    }
  } else if (!run.paused_at) {
    run.paused_at = now_ms;
  }
}

void retry_or_replan(WorkflowRun& run, std::string_view text, bool replan, std::uint64_t now_ms) {
  run.reason = std::string(text);
  run.verified.reset();
  if (run.retries != 0) {
    block_run(run, text, now_ms);
    return;
  }
  run.retries = 1;
  run.replanning = replan;
  if (replan) {
    run.critic_risk.reset();
    run.stage = WorkflowStage::escalate;
  } else {
    run.stage = WorkflowStage::worker;
  }
}

void add_run_mark(WorkflowRun& run, std::string_view kind, std::string_view key,
                  std::uint64_t now_ms) {
  const std::string trimmed(take_chars(trim(key), kMaxMarkKeyChars));
  if (trimmed.empty() || run.marks.size() >= kMaxMarks) return;
  for (const auto& mark : run.marks) {
    if (mark.kind == kind && mark.key == trimmed) return;
  }
  run.marks.push_back({std::string(kind), trimmed, now_ms});
}

void block_with_partial_findings(WorkflowRun& run, std::string_view message,
                                 std::uint64_t now_ms) {
  block_run(run, fmt::format("Partial findings — {}\n\n{}", message, partial_records(run)),
            now_ms);
}

}  // namespace quorvel::workflow::engine
