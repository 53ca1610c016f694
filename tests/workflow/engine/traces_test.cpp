#include "workflow/engine/traces.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace quorvel::workflow::engine {
namespace {

using testing::kNow;

std::vector<WorkflowAttempt> research_attempt() {
  WorkflowAttempt attempt;
  attempt.id = "a1";
  attempt.stage = WorkflowStage::research;
  attempt.status = "running";
  WorkflowBranch branch;
  branch.id = "b1";
  branch.status = "queued";
  attempt.branches.push_back(branch);
  return {attempt};
}

nlohmann::json on_branch(nlohmann::json event) {
  event["executionId"] = "a1";
  event["delegationId"] = "b1";
  return event;
}

TEST(Traces, RefuseEventsOfOtherExecutionsWithoutRecordingThem) {
  auto attempts = research_attempt();
  EXPECT_EQ(apply_execution_trace(attempts, {{"kind", "usage"}}, kNow).error().text(),
            kTraceLacksId);
  EXPECT_EQ(apply_execution_trace(attempts, {{"executionId", "a0"}}, kNow).error().text(),
            kTraceInactive);
  EXPECT_EQ(apply_execution_trace(attempts, {{"executionId", "a1"}, {"delegationId", "zz"}}, kNow)
                .error()
                .text(),
            kUnknownDelegation);
  EXPECT_TRUE(attempts[0].events.empty());
  attempts[0].status = "completed";
  EXPECT_EQ(apply_execution_trace(attempts, {{"executionId", "a1"}}, kNow).error().text(),
            kTraceInactive);
}

TEST(Traces, ABranchEventMovesTheFirstBranchOfItsId) {
  auto attempts = research_attempt();
  attempts[0].branches.push_back(attempts[0].branches[0]);
  ASSERT_TRUE(apply_execution_trace(attempts, on_branch({{"kind", "execution"}}), kNow));
  EXPECT_EQ(attempts[0].branches[0].status, "running");
  EXPECT_EQ(attempts[0].branches[1].status, "queued");
}

TEST(Traces, KeepFiveHundredEventsWithTheLastPlaceMarked) {
  auto attempts = research_attempt();
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(apply_execution_trace(attempts, {{"executionId", "a1"}, {"n", i}}, kNow));
  }
  const auto& events = attempts[0].events;
  ASSERT_EQ(events.size(), 500u);
  EXPECT_EQ(events[498]["n"], 498);
  EXPECT_EQ(events[499]["kind"], "truncated");
}

TEST(Traces, EventsAreStoredWithTheirCredentialsRedacted) {
  auto attempts = research_attempt();
  ASSERT_TRUE(apply_execution_trace(attempts,
                                    {{"executionId", "a1"},
                                     {"kind", "tool_start"},
                                     {"input", {{"command", "curl -u AKIAIOSFODNN7EXAMPLE x"}}}},
                                    kNow));
  EXPECT_EQ(attempts[0].events[0]["input"]["command"], "curl -u [REDACTED:AWS access key] x");
  EXPECT_EQ(attempts[0].events[0]["kind"], "tool_start");
}

TEST(Traces, BranchEventsMoveItsProgressLine) {
  struct Case {
    nlohmann::json event;
    std::string action;
  };
  const Case cases[] = {
      {{{"kind", "execution"}}, "Starting investigation"},
      {{{"kind", "tool_start"}, {"tool", "read"}, {"input", {{"path", "src/a.rs"}}}},
       "read src/a.rs"},
      {{{"kind", "tool_start"}, {"tool", "grep"}, {"input", {{"pattern", "TODO"}}}}, "grep TODO"},
      {{{"kind", "tool_start"}, {"tool", "ls"}}, "ls "},
      {{{"kind", "tool_start"}}, "Tool "},
      {{{"kind", "budget_wrap_up"}, {"trigger", "pool"}},
       "Shared pool reached; reporting what it has"},
      {{{"kind", "budget_wrap_up"}, {"trigger", "??"}}, "Wrapping up within budget"},
      {{{"kind", "resumed"}, {"resumed", true}}, "Resumed in its own session"},
      {{{"kind", "resumed"}}, "Restarted from its earlier report"},
  };
  for (const auto& c : cases) {
    auto attempts = research_attempt();
    ASSERT_TRUE(apply_execution_trace(attempts, on_branch(c.event), kNow));
    EXPECT_EQ(attempts[0].branches[0].action, c.action) << c.event.dump();
  }
  auto attempts = research_attempt();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(apply_execution_trace(attempts, on_branch({{"kind", "tool_start"}}), kNow));
  }
  EXPECT_EQ(attempts[0].branches[0].tool_count, 3u);
}

TEST(Traces, TheTerminalEventSettlesTheBranch) {
  auto attempts = research_attempt();
  const std::string text(800, 'r');
  ASSERT_TRUE(apply_execution_trace(attempts,
                                    on_branch({{"kind", "terminal"},
                                               {"status", "completed"},
                                               {"budgetLimited", true},
                                               {"limit", "time"},
                                               {"text", text},
                                               {"usage", {{"input", 5}}}}),
                                    kNow));
  const auto& branch = attempts[0].branches[0];
  EXPECT_EQ(branch.status, "partial");
  EXPECT_EQ(branch.limit, "time");
  EXPECT_EQ(branch.summary.size(), 500u);
  EXPECT_EQ(branch.report, text);
  EXPECT_EQ(branch.ended_at, kNow);
  EXPECT_EQ(branch.usage, (nlohmann::json{{"input", 5}}));

  auto plain = research_attempt();
  ASSERT_TRUE(apply_execution_trace(plain, on_branch({{"kind", "terminal"}}), kNow));
  EXPECT_EQ(plain[0].branches[0].status, "failed");
}

TEST(Traces, AttemptFactsComeFromUndelegatedEvents) {
  auto attempts = research_attempt();
  ASSERT_TRUE(apply_execution_trace(
      attempts, on_branch({{"kind", "usage"}, {"usage", {{"input", 1}}}}), kNow));
  EXPECT_TRUE(attempts[0].usage.is_null());
  EXPECT_EQ(attempts[0].branches[0].usage, (nlohmann::json{{"input", 1}}));
  ASSERT_TRUE(apply_execution_trace(
      attempts, {{"executionId", "a1"}, {"kind", "usage"}, {"usage", {{"input", 9}}}}, kNow));
  EXPECT_EQ(attempts[0].usage, (nlohmann::json{{"input", 9}}));
  ASSERT_TRUE(apply_execution_trace(attempts, on_branch({{"kind", "permission_denied"}}), kNow));
  EXPECT_TRUE(attempts[0].permission_denied);
  ASSERT_TRUE(apply_execution_trace(
      attempts, {{"executionId", "a1"}, {"kind", "execution"}, {"provider", "p"}, {"model", "m"}},
      kNow));
  ASSERT_TRUE(attempts[0].resolved);
  EXPECT_EQ(attempts[0].resolved->model, "m");
  ASSERT_TRUE(
      apply_execution_trace(attempts, {{"executionId", "a1"}, {"kind", "execution"}}, kNow));
  EXPECT_FALSE(attempts[0].resolved);
}

}  // namespace
}  // namespace quorvel::workflow::engine
