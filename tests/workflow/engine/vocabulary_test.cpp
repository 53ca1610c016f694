#include "workflow/engine/vocabulary.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine_fixture.h"

namespace quorvel::workflow::engine {
namespace {

TEST(TokenTotal, CountsInputOutputAndCacheWritesOfWellFormedUsageOnly) {
  struct Case {
    nlohmann::json usage;
    std::uint64_t tokens;
  };
  const Case cases[] = {
      {{{"input", 10}, {"output", 5}, {"cacheRead", 1000}, {"cacheWrite", 2}}, 17},
      {{{"input", -3}, {"output", 4.5}}, 0},
      {nullptr, 0},
      {{{"input", "12"}}, 0},
      {nlohmann::json::array({1, 2}), 0},
  };
  for (const auto& c : cases) {
    WorkflowAttempt attempt;
    attempt.usage = c.usage;
    EXPECT_EQ(usage_token_total({attempt}), c.tokens) << c.usage.dump();
  }
}

TEST(TokenTotal, SaturatesInsteadOfWrapping) {
  WorkflowAttempt half;
  half.usage = {{"input", std::uint64_t{1} << 63}};
  EXPECT_EQ(usage_token_total({half, half, half}), std::numeric_limits<std::uint64_t>::max());
}

TEST(TokenText, RoundsToOneDecimalBeforeDroppingTheZero) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},          {999, "999"},    {1000, "1k"},      {1500, "1.5k"},   {12300, "12.3k"},
      {999999, "1000k"}, {1000000, "1M"}, {2500000, "2.5M"}, {20000000, "20M"}};
  for (const auto& [tokens, text] : cases) EXPECT_EQ(format_token_count(tokens), text) << tokens;
}

TEST(ActiveTime, LeavesOutPausesAndSaturates) {
  WorkflowRun run = testing::fresh_run();
  run.created_at = 1000;
  run.paused_ms = 300;
  EXPECT_EQ(active_run_time_ms(run, 2000), 700u);
  run.paused_at = 1900;
  EXPECT_EQ(active_run_time_ms(run, 2000), 600u);
  EXPECT_EQ(active_run_time_ms(run, 500), 0u);  // a clock before the start
}

WorkflowAttempt with_branches(WorkflowStage stage, std::vector<std::string> ids) {
  WorkflowAttempt attempt;
  attempt.stage = stage;
  for (auto& id : ids) {
    WorkflowBranch branch;
    branch.id = id;
    branch.status = "queued";
    attempt.branches.push_back(branch);
  }
  return attempt;
}

std::vector<std::string> ids_of(const std::vector<WorkflowBranch>& branches) {
  std::vector<std::string> ids;
  for (const auto& branch : branches) ids.push_back(branch.id);
  return ids;
}

TEST(BranchSelection, LeavesOutBranchesOnlyEarlierResearchRan) {
  using S = WorkflowStage;
  EXPECT_TRUE(dedupe_attempt_branches({}).empty());
  EXPECT_EQ(ids_of(dedupe_attempt_branches({with_branches(S::research, {"a", "a"})})),
            (std::vector<std::string>{"a", "a"}));
  const std::vector<WorkflowAttempt> three = {with_branches(S::research, {"a", "b"}),
                                              with_branches(S::worker, {"c"}),
                                              with_branches(S::research, {"a", "d"})};
  EXPECT_EQ(ids_of(dedupe_attempt_branches(three)), (std::vector<std::string>{"d"}));
  const std::vector<WorkflowAttempt> critic_first = {with_branches(S::critic, {"a"}),
                                                     with_branches(S::research, {"a", "e"})};
  EXPECT_EQ(ids_of(dedupe_attempt_branches(critic_first)), (std::vector<std::string>{"a", "e"}));
}

TEST(BranchSelection, FinishingEndsOnlyOpenBranches) {
  auto attempt = with_branches(WorkflowStage::research, {"done", "run", "wait"});
  attempt.branches[0].status = "completed";
  attempt.branches[1].status = "running";
  finish_open_branches(attempt.branches, "interrupted", "Execution interrupted", 42);
  EXPECT_EQ(attempt.branches[0].status, "completed");
  EXPECT_FALSE(attempt.branches[0].ended_at);
  for (int i : {1, 2}) {
    EXPECT_EQ(attempt.branches[i].status, "interrupted");
    EXPECT_EQ(attempt.branches[i].ended_at, 42u);
    EXPECT_FALSE(attempt.branches[i].started_at);
  }
}

}  // namespace
}  // namespace quorvel::workflow::engine
