#include "workflow/engine/run_outcomes.h"

#include <fmt/format.h>

#include "base/text.h"
#include "workflow/engine/vocabulary.h"

namespace quorvel::workflow::engine {

using text::count_chars;
using text::take_chars;
using text::trim;
namespace {

// One best record per reader over the research attempts (a completed
// reader included), so an older attempt's failure that a retry mended is
// not reported; readers still running or queued are left out.
std::string partial_records(const WorkflowRun& run) {
  std::string listed;
  for (const auto& branch : best_reader_branches(run.attempts)) {
    if (branch.status == "running" || branch.status == "queued") continue;
    if (!listed.empty()) listed += "\n\n";
    listed += fmt::format("{} ({})\n{}", branch.title, branch.status, branch.summary);
  }
  return listed;
}

}  // namespace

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

void block_with_partial_findings(WorkflowRun& run, std::string_view message, std::uint64_t now_ms) {
  block_run(run, fmt::format("Partial findings — {}\n\n{}", message, partial_records(run)), now_ms);
}

}  // namespace quorvel::workflow::engine
