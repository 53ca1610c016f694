/*
 * Works out how many tokens the run's current stage may still spend, from the budget less what the
 * attempts have used.
 */
#include "workflow/engine/analysis_pool.h"

#include <algorithm>

#include "workflow/engine/vocabulary.h"

namespace quorvel::workflow::engine {
namespace {

constexpr std::uint64_t kAnalysisPlanTokens = 80000;

}  // namespace

std::uint64_t stage_token_pool_remaining(const WorkflowRun& run) {
  const std::uint64_t remaining = saturating_sub(run.token_budget, usage_token_total(run.attempts));
  const std::uint64_t reserve = run.synthesis_reserve_tokens;
  switch (run.stage) {
    case WorkflowStage::synthesis:
      // A synthesis gets its whole reserve even after overspending: 10,000 left with a reserve of
      // 30,000 gives 30,000.
      return std::max(remaining, reserve);
    case WorkflowStage::research:
      return saturating_sub(remaining, reserve);
    case WorkflowStage::analysis_plan:
      return std::min(saturating_sub(remaining, reserve), kAnalysisPlanTokens);
    default:
      return remaining;
  }
}

}  // namespace quorvel::workflow::engine
