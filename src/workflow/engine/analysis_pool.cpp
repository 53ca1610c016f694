#include "workflow/engine/analysis_pool.h"

#include <fmt/format.h>

#include "workflow/engine/run_outcomes.h"
#include "workflow/engine/vocabulary.h"

namespace quorvel::workflow::engine {
namespace {

constexpr std::uint64_t kAnalysisPlanTokens = 80000;

std::size_t open_readers(const WorkflowRun& run, const std::vector<std::string>& scope) {
  if (!scope.empty()) return scope.size();
  for (auto attempt = run.attempts.rbegin(); attempt != run.attempts.rend(); ++attempt) {
    if (attempt->stage != WorkflowStage::research) continue;
    std::size_t open = 0;
    for (const auto& branch : attempt->branches) {
      const auto& s = branch.status;
      if (s != "failed" && s != "partial" && s != "blocked" && s != "completed") ++open;
    }
    return open;
  }
  return 0;
}

struct Readers {
  std::string text;
  const char* object;
  const char* subject;
};

Readers readers_text(std::size_t n) {
  return {fmt::format("{} reader{}", n, n == 1 ? "" : "s"), n == 1 ? "it" : "them",
          n == 1 ? "it" : "they"};
}

void offer(WorkflowRun& run, const std::vector<std::string>& scope) {
  run.reader_retry_scope = scope;
  run.reader_retry_pending = false;
  run.stage = WorkflowStage::research;
}

}  // namespace

std::uint64_t stage_token_pool_remaining(const WorkflowRun& run) {
  const std::uint64_t remaining =
      saturating_sub(run.token_budget, usage_token_total(run.attempts));
  const std::uint64_t reserve = run.synthesis_reserve_tokens;
  switch (run.stage) {
    case WorkflowStage::synthesis:
      return std::max(remaining, reserve);
    case WorkflowStage::research:
      return saturating_sub(remaining, reserve);
    case WorkflowStage::analysis_plan:
      return std::min(saturating_sub(remaining, reserve), kAnalysisPlanTokens);
    default:
      return remaining;
  }
}

void check_reader_pool(WorkflowRun& run, const std::vector<std::string>& scope,
                       std::uint64_t now_ms) {
  const auto readers = readers_text(open_readers(run, scope));
  offer(run, scope);
  run.pool_extension = kPoolExtensionTokens;
  const std::string used = format_token_count(usage_token_total(run.attempts));
  const std::string share =
      format_token_count(saturating_sub(run.token_budget, run.synthesis_reserve_tokens));
  const std::string reserve = format_token_count(run.synthesis_reserve_tokens);
  run.reader_note = fmt::format(
      "Shared pool reached · readers used {} of their {} share, {} held for the answer · {} "
      "waiting on your choice",
      used, share, reserve, readers.text);
  pause_for_user(
      run,
      fmt::format("The shared token pool for this analysis is spent: the readers have used {} of "
                  "their {} share (a step already under way finishes past it), and {} more are "
                  "held for the synthesis. {} stopped before finishing. Extend the pool by {} "
                  "tokens to resume {} where {} stopped, or synthesize an answer from what the "
                  "readers found: Extend pool or Synthesize now, in the Agents tab.",
                  used, share, reserve, readers.text, format_token_count(kPoolExtensionTokens),
                  readers.object, readers.subject),
      now_ms);
}

void stop_readers_on_run_time(WorkflowRun& run, const std::vector<std::string>& scope,
                              std::uint64_t now_ms) {
  const auto readers = readers_text(open_readers(run, scope));
  offer(run, scope);
  run.time_extension = kTimeExtensionMs;
  run.reader_note = fmt::format("Run time reached · {} waiting on your choice", readers.text);
  pause_for_user(
      run,
      fmt::format("This analysis has used its {} minutes of run time, keeping {} for the "
                  "synthesis. {} stopped before finishing. Extend the time by {} minutes to "
                  "resume {} where {} stopped, or synthesize an answer from what the readers "
                  "found: Extend time or Synthesize now, in the Agents tab.",
                  run.time_budget_ms / 60000, 10, readers.text, kTimeExtensionMs / 60000,
                  readers.object, readers.subject),
      now_ms);
}

}  // namespace quorvel::workflow::engine
