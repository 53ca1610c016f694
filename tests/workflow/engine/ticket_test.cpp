#include "workflow/engine/ticket.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "workflow/engine/seat_prompts.h"

namespace quorvel::workflow::engine {
namespace {

using testing::contract;
using testing::fresh_run;
using testing::kNow;
using testing::running;

TEST(TicketReply, AnswersFinishedAndPausedRunsWithoutATicket) {
  WorkflowRun answered = fresh_run();
  answered.analysis = true;
  answered.status = WorkflowStatus::completed;
  answered.reason = "The answer.";
  auto reply = next_workflow_ticket(answered, kNow);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["delivered"], true);
  EXPECT_FALSE(reply->contains("ticket"));
  answered.reason = "   ";
  EXPECT_EQ((*next_workflow_ticket(answered, kNow))["delivered"], false);

  WorkflowRun offered = fresh_run();
  offered.status = WorkflowStatus::paused;
  offered.time_extension = 3600000;
  EXPECT_EQ((*next_workflow_ticket(offered, kNow))["reason"],
            "This run is paused for the user's choice. Run ID: run-1. If the user answers in chat, "
            "call workflow with runId \"run-1\", limitChoice \"extend\" or \"synthesize\", and "
            "userChoice quoting their words; never choose for them.");
  offered.time_extension.reset();
  offered.reason = "Paused by you.";
  EXPECT_EQ((*next_workflow_ticket(offered, kNow))["reason"], "Paused by you.");
}

TEST(TicketReply, ARunningRunNeedsARunningLastAttempt) {
  WorkflowRun run = fresh_run();
  EXPECT_EQ(next_workflow_ticket(run, kNow).error().text(), kNoNextStep);
  running(run, "a1");
  running(run, "a2").status = "completed";
  EXPECT_EQ(next_workflow_ticket(run, kNow).error().text(), kNoActiveTicket);
}

TEST(TicketAllowances, HoldTimeBackForSynthesisAndReserveTokens) {
  struct Case {
    bool analysis;
    WorkflowStage stage;
    std::uint64_t remaining_ms;
    std::uint64_t timeout_ms;
  };
  const Case cases[] = {
      {true, WorkflowStage::research, 650000, 0},
      {true, WorkflowStage::synthesis, 650000, 650000},
      {true, WorkflowStage::research, 100000, 0},
      {true, WorkflowStage::synthesis, 100000, 600000},
      {false, WorkflowStage::synthesis, 100000, 100000},
      {false, WorkflowStage::worker, 5000000, 1200000},
  };
  for (const auto& c : cases) {
    WorkflowRun run = fresh_run();
    run.analysis = c.analysis;
    run.stage = c.stage;
    run.created_at = kNow;
    run.time_budget_ms = c.remaining_ms;
    EXPECT_EQ(ticket_timeout_ms(run, kNow), c.timeout_ms) << static_cast<int>(c.stage);
  }
  const std::pair<WorkflowStage, std::uint64_t> tokens[] = {{WorkflowStage::synthesis, 100000},
                                                            {WorkflowStage::research, 0},
                                                            {WorkflowStage::analysis_plan, 0},
                                                            {WorkflowStage::worker, 50000}};
  for (const auto& [stage, max] : tokens) {
    WorkflowRun run = fresh_run();
    run.token_budget = 1000000;
    run.synthesis_reserve_tokens = 100000;
    running(run, "a1").usage = {{"output", 950000}};
    run.stage = stage;
    EXPECT_EQ(ticket_max_tokens(run), max) << static_cast<int>(stage);
  }
  WorkflowRun fresh = fresh_run();
  fresh.token_budget = 2000000;
  fresh.synthesis_reserve_tokens = 100000;
  fresh.stage = WorkflowStage::analysis_plan;
  EXPECT_EQ(ticket_max_tokens(fresh), 80000u);
}

TEST(TicketWorker, TheBaselinesGoOnlyToTheFirstWorkerOfTheirScope) {
  WorkflowRun run = fresh_run();
  run.contracts = {contract("one", {"t1"}), contract("two", {"t2"})};
  run.sensors = {"npm test"};
  run.post_edit = {{}, {"lint {file}"}};
  run.stage = WorkflowStage::worker;
  running(run, "w0").status = "completed";
  run.route = 1;
  running(run, "w1");
  auto reply = next_workflow_ticket(run, kNow);
  ASSERT_TRUE(reply) << reply.error().text();
  const auto& ticket = (*reply)["ticket"];
  EXPECT_EQ(ticket["baseline"], nlohmann::ordered_json({"t2"}));
  EXPECT_FALSE(ticket.contains("sensorBaseline"));
  EXPECT_EQ(ticket["postEdit"], nlohmann::ordered_json({"lint {file}"}));
  EXPECT_EQ(ticket["supervise"]["assigned"], "two\nAllowed paths: src");
  EXPECT_EQ(ticket["tools"].size(), 7u);
  EXPECT_EQ(ticket["definition"]["name"], "default-worker");

  running(run, "w2");
  run.attempts[1].status = "failed";
  EXPECT_FALSE((*next_workflow_ticket(run, kNow))["ticket"].contains("baseline"));
  run.baseline_stops = {"w1"};
  EXPECT_TRUE((*next_workflow_ticket(run, kNow))["ticket"].contains("baseline"));
}

TEST(TicketPrompts, AReplanAtEscalateCarriesEveryParagraphInOrder) {
  WorkflowRun run = fresh_run();
  run.stage = WorkflowStage::escalate;
  run.replanning = true;
  run.lint_replan = true;
  run.screen_replan = "untestable (0.70)";
  EXPECT_EQ(seat_prompt(run),
            std::string(kSeatPreamble) + "\n" + std::string(kPlannerPrompt) +
                std::string(kReplanParagraph) + "\n" + std::string(kLintParagraph) + "\n" +
                std::string(kScreenParagraph) + "\nDefects found: untestable (0.70)");
  run.stage = WorkflowStage::critic;
  run.panel_pending = true;
  EXPECT_EQ(seat_prompt(run), kPanelReviewerPrompt);
}

TEST(TicketBranches, AResumedReaderGetsItsSessionsEarlierFindings) {
  WorkflowRun run = fresh_run();
  run.analysis = true;
  run.stage = WorkflowStage::research;
  auto reader = [](std::string id, std::optional<std::string> key,
                   std::optional<std::string> report) {
    WorkflowBranch branch;
    branch.id = std::move(id);
    branch.status = "completed";
    branch.session_key = std::move(key);
    branch.report = std::move(report);
    return branch;
  };
  running(run, "r1").branches = {reader("b1", std::nullopt, "  found it\n"),
                                 reader("b2", std::nullopt, "   ")};
  run.attempts[0].status = "completed";
  auto& next = running(run, "r2");
  next.branches = {reader("b3", "b1", std::nullopt), reader("b4", "b2", std::nullopt)};
  next.branches[0].status = next.branches[1].status = "queued";
  next.branches[0].usage = AnyJson{{"output", 5}, {"input", 2}, {"cost", {{"total", 0.25}}}};
  next.branches[1].started_at = 7;
  auto reply = next_workflow_ticket(run, kNow);
  ASSERT_TRUE(reply);
  const auto& branches = (*reply)["ticket"]["branches"];
  ASSERT_EQ(branches.size(), 2u);
  EXPECT_EQ(branches[0]["resume"], "  found it\n");
  EXPECT_EQ(branches[1]["resume"], "");
  // Apart from "resume", last, each entry is the branch record's own text.
  for (std::size_t i = 0; i < 2; ++i) {
    nlohmann::ordered_json entry = branches[i];
    EXPECT_EQ(std::prev(entry.end()).key(), "resume");
    entry.erase("resume");
    EXPECT_EQ(json::write_compact(entry), json::write(next.branches[i]));
  }
  EXPECT_EQ((*reply)["ticket"]["maxTurns"], 150);
}

}  // namespace
}  // namespace quorvel::workflow::engine
