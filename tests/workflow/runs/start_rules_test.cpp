// The rules a start and a resume apply before anything is stored: decoding
// the start input and its refusals, the new run's lane from the intake
// reading, the user's own words, the holder sentence, and whether the
// user's last message is exactly the choice a resume quotes.
#include <gtest/gtest.h>

#include "workflow/records/sample_run.h"
#include "workflow/runs/new_run.h"
#include "workflow/runs/resume_answers.h"
#include "workflow/runs/start_input.h"

namespace quorvel::workflow {
namespace {

using Json = nlohmann::json;

TEST(StartInput, DecodesObjectsAndArraysAndRefusesTheRest) {
  struct Case {
    const char* name;
    Json input;
    bool decodes;
    std::string workflow = "default";
  };
  const Case cases[] = {
      {"goal only", {{"goal", "Fix it"}}, true},
      {"padded name", {{"goal", "g"}, {"workflow", "  review \t"}}, true, "review"},
      {"blank name", {{"goal", "g"}, {"workflow", "   "}}, true},
      {"null name", {{"goal", "g"}, {"workflow", nullptr}}, true},
      {"number name", {{"goal", "g"}, {"workflow", 3}}, false},
      {"unknown key", {{"goal", "g"}, {"runId", "r"}}, false},
      {"null analysis", {{"goal", "g"}, {"analysis", nullptr}}, false},
      {"null request and issue",
       {{"goal", "g"}, {"investigationRequest", nullptr}, {"issue", nullptr}},
       true},
      {"no goal", {{"workflow", "default"}}, false},
      {"two elements", Json::array({"", "g"}), true},
      {"one element", Json::array({"default"}), false},
      {"seven elements", Json::array({"", "g", false, false, nullptr, nullptr, 1}), false},
      {"text", "g", false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_start_input(c.input);
    ASSERT_EQ(decoded.has_value(), c.decodes) << c.name;
    if (decoded) {
      EXPECT_EQ(decoded->workflow, c.workflow) << c.name;
    }
  }
  // An issue's key is named even when it is no plain word.
  const Json odd_issue = {
      {"goal", "g"},
      {"issue", {{"reference", "#1"}, {"url", "u"}, {"title", "t"}, {"the kind", "bug"}}}};
  auto refused = decode_start_input(odd_issue);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(
      "unknown field `the kind`, expected one of `reference`, `url`, `title`, `kind`"))
      << refused.error().text();
  EXPECT_EQ(start_decoding_refusal({{"goal", "Fix it"}, {"x", 1}}), kStartTakesGoal);
  EXPECT_EQ(start_decoding_refusal({{"goal", "   "}}), kStartNeedsGoal);
  EXPECT_EQ(start_decoding_refusal(nullptr), kStartNeedsGoal);
}

TEST(StartInput, RefusalsNameTheWorkflowsThatCanStart) {
  StartInput analysis;
  analysis.analysis = true;
  EXPECT_EQ(refuse_unrequested_analysis(analysis, false, true), std::string(kUnrequestedAnalysis));
  analysis.investigation_request = "  ";
  EXPECT_TRUE(refuse_unrequested_analysis(analysis, false, true));
  EXPECT_FALSE(refuse_unrequested_analysis(analysis, true, true));    // the user's command
  EXPECT_FALSE(refuse_unrequested_analysis(analysis, false, false));  // plan mode

  WorkflowSpec triage = sample_spec("triage");
  triage.title = "Issue to pull request";
  for (Seat* seat : {&triage.root, &triage.plan, &triage.worker, &triage.retry, &triage.judge}) {
    seat->provider = "zuf";
  }
  const std::vector<WorkflowSpec> workflows = {sample_spec("default"), triage,
                                               sample_spec("review")};
  EXPECT_EQ(find_workflow_by_name(workflows, "Review"), nullptr);
  EXPECT_EQ(describe_missing_workflow("nope", workflows),
            "There is no workflow named \"nope\" that can start. The workflows that can start "
            "are: default, review. Leave workflow out to run the default workflow.");
  EXPECT_TRUE(describe_missing_workflow("nope", {})
                  .ends_with("no workflow can start now: turn one on in Workflows and sign in to "
                             "its models in Settings \xE2\x86\x92 Model providers."));
  EXPECT_EQ(check_issue_workflow(triage, false, false, true),
            "The Issue to pull request workflow starts from Issues, with the issue it works.");
  EXPECT_EQ(check_issue_workflow(triage, true, false, false),
            "An issue run starts from Issues, as a change.");
  EXPECT_FALSE(check_issue_workflow(triage, true, false, true));
  EXPECT_EQ(check_issue_workflow(workflows[0], true, false, true),
            "Only the triage workflow works an issue.");
}

Intake reading(double confidence, double hard, std::string signal, double subtle,
               double checks = 0.9, double confined = 0.9, std::string model = "juvo") {
  Intake intake;
  intake.intent = "change";
  intake.intent_confidence = confidence;
  intake.hard = hard;
  intake.hard_signal = std::move(signal);
  intake.subtle = subtle;
  intake.check_proves = checks;
  intake.confined = confined;
  intake.route = "docs";
  intake.model = std::move(model);
  return intake;
}

TEST(NewRun, TheIntakeReadingChoosesTheLane) {
  StartInput start;
  start.goal = "Fix the parser";
  struct Case {
    Intake intake;
    bool sandbox;
    std::string decision;
    bool solo;
    bool second;
  };
  const std::string head = "Plan first: fixed planner; intake read change ";
  const Case cases[] = {
      {reading(0.95, 0.1, "migration", 0, 0.9, 0.9, "other"), false,
       head + "(0.95), hard 0.10 on migration; lane: the workflow, read by other, not Juvo", false,
       false},
      {reading(0.89, 0, "none", 0), false,
       head + "(0.89), hard 0.00 on none; lane: the workflow, not read surely as a change (change "
              "0.89)",
       false, false},
      {reading(0.9, 0, "none", 0.8), false,
       head +
           "(0.90), hard 0.00 on none; lane: the workflow with a second reviewer, a wrong change "
           "would likely pass the tests (0.80)",
       false, true},
      {reading(0.9, 0.85, "long_horizon", 0.2), false,
       head + "(0.90), hard 0.85 on long_horizon; lane: the workflow, hard not clear (0.85)", false,
       false},
      {reading(0.9, 0, "none", 0, 0.6, 0.85), false,
       head + "(0.90), hard 0.00 on none; lane: solo, a check proves it (0.60) and it is confined "
              "(0.85); solo: one worker, proved by the project's checks, promoted to the workflow "
              "on a failure or a High tier",
       true, false},
      {reading(0.9, 0, "none", 0, 0.6, 0.85), true,
       head + "(0.90), hard 0.00 on none; lane: solo, a check proves it (0.60) and it is confined "
              "(0.85)",
       false, false},
  };
  for (const auto& c : cases) {
    WorkflowRun run =
        new_workflow_run("s1", "/w", c.sandbox, start, sample_spec(), "d1", Json::object(), 5);
    run.project_checks = true;
    apply_intake_route(run, c.intake);
    EXPECT_EQ(run.route_decision, c.decision);
    EXPECT_EQ(run.solo, c.solo) << c.decision;
    EXPECT_EQ(run.needs_second_review, c.second) << c.decision;
    EXPECT_EQ(run.intake, c.intake);
    if (c.solo) {
      ASSERT_EQ(run.contracts.size(), 1u);
      EXPECT_EQ(run.contracts[0].route, "logic");  // "docs" is not a route
      EXPECT_EQ(run.contracts[0].allowed_paths, std::vector<std::string>{"**"});
      EXPECT_EQ(run.stage, WorkflowStage::worker);
    }
  }
  StartInput analysis = start;
  analysis.analysis = true;
  WorkflowRun run =
      new_workflow_run("s1", "/w", false, analysis, sample_spec(), "d1", Json::object(), 5);
  EXPECT_EQ(run.stage, WorkflowStage::analysis_plan);
  EXPECT_EQ(run.synthesis_reserve_tokens, 100'000u);
  mark_classifier_off(run);
  EXPECT_EQ(run.route_decision,
            std::string("Read-only investigation") + std::string(kClassifierOffClause));
  EXPECT_TRUE(run.classifier_off);
}

events::AgentEvent event(events::AgentEventPayload payload, bool subagent = false) {
  events::AgentEvent made;
  made.payload = std::move(payload);
  if (subagent) made.subagent = events::Subagent{"sub", std::nullopt};
  return made;
}

TEST(NewRun, TheUserWordsAreMessagesAndCardAnswersWithinTheirBounds) {
  std::vector<events::AgentEvent> log;
  log.push_back(event(events::payload::UserMessage{.text = "  \n"}));
  log.push_back(
      event(events::payload::ToolCallStarted{.call_id = "q", .name = "ask_user_question"}));
  log.push_back(event(events::payload::ToolCallStarted{.call_id = "sh", .name = "bash"}));
  log.push_back(
      event(events::payload::ToolCallCompleted{.call_id = "sh", .result = {.text = "ls"}}));
  log.push_back(event(events::payload::ToolCallCompleted{.call_id = "q", .result = {.text = ""}}));
  log.push_back(event(events::payload::UserMessage{.text = "from a subagent"}, true));
  log.push_back(event(events::payload::UserMessage{.text = std::string(2'001, 'x')}));
  // A later turn's command under the card's id is not an answer.
  log.push_back(event(events::payload::ToolCallStarted{.call_id = "q", .name = "bash"}));
  log.push_back(
      event(events::payload::ToolCallCompleted{.call_id = "q", .result = {.text = "hi"}}));
  const auto words = collect_user_words(log);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], "[answered on a card] ");
  EXPECT_EQ(words[1], std::string(2'000, 'x') +
                          " [\xE2\x80\xA6"
                          "cut at 2000 characters]");

  std::vector<events::AgentEvent> many;
  for (int i = 0; i < 12; ++i) {
    many.push_back(event(events::payload::UserMessage{.text = std::string(900, char('a' + i))}));
  }
  const auto kept = collect_user_words(many);
  ASSERT_EQ(kept.size(), 8u);  // 7,200 characters
  EXPECT_EQ(kept.front()[0], 'e');
}

TEST(ResumeAnswers, TheLastMessageMustBeTheQuotedChoiceAlone) {
  struct Case {
    const char* quote;
    const char* message;
    const char* choice;
    bool accepted;
  };
  const Case cases[] = {
      {"keep going", "yes, keep going please", "extend", true},
      {"keep going", "Keep Going", "extend", true},
      {"keep going", "keep going?", "extend", false},
      {"keep going", "don't keep going", "extend", false},
      {"keep going", "keep going or wrap up", "extend", false},
      {"keep going", "keep going but check the tests", "extend", false},
      {"go on", "keep going", "extend", false},
      {"synthesize", "ok go ahead and synthesize what you\xE2\x80\x99ve found", "synthesize", true},
      {"stop", "no, stop", "synthesize", false},
      {"", "extend", "extend", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user_answer_is_choice(c.quote, c.message, c.choice), c.accepted) << c.message;
  }
  EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_limit_choice(Json::object())));
  EXPECT_EQ(
      std::get<std::string>(parse_limit_choice({{"limitChoice", " Extend "}, {"userChoice", "x"}})),
      kPausedForChoice);
  EXPECT_EQ(
      std::get<std::string>(parse_limit_choice({{"limitChoice", "extend"}, {"userChoice", "  "}})),
      kPausedForChoice);
  const auto parsed = parse_limit_choice({{"limitChoice", " extend"}, {"userChoice", " go on "}});
  EXPECT_EQ(std::get<LimitChoice>(parsed).user_choice, "go on");
}

TEST(ResumeAnswers, EventTimesAndTheHolderSentence) {
  EXPECT_EQ(parse_event_time("1970-01-01T00:00:00Z"), 0u);
  EXPECT_EQ(parse_event_time("1970-01-02T00:00:01.5Z"), 86'401'500u);
  EXPECT_EQ(parse_event_time("2024-02-31T00:00:00Z"), parse_event_time("2024-03-02T00:00:00Z"));
  EXPECT_EQ(*parse_event_time("2016-12-31T23:59:60Z"), *parse_event_time("2017-01-01T00:00:00Z"));
  for (const char* bad : {"1969-12-31T23:59:59Z", "2024-13-01T00:00:00Z", "2024-01-32T00:00:00Z",
                          "2024-01-01T24:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z",
                          "9999999999-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_event_time(bad)) << bad;
  }
  WorktreeOwned holder{"R1", "s1", "Fix login", "default", HolderState::paused, 1'000'000};
  EXPECT_EQ(
      describe_checkout_holder(holder, std::string("  Release prep "), 1'150'000),
      "This checkout is reserved by the workflow \xE2\x80\x9C"
      "Fix login\xE2\x80\x9D (default) in "
      "the task \xE2\x80\x9CRelease prep\xE2\x80\x9D, which is paused; last active 2 min ago. Open "
      "that task's runs in Workflows and finish or cancel the run, then send this request again.");
  WorktreeOwned bare{"R1", "s1", "", "", HolderState::running, 0};
  EXPECT_EQ(
      describe_checkout_holder(bare, std::nullopt, 5),
      "This checkout is reserved by workflow R1 in task s1, which is still running. Open "
      "that task's runs in Workflows and finish or cancel the run, then send this request again.");
  const std::pair<std::uint64_t, const char*> ages[] = {
      {59'999, "moments ago"}, {60'000, "1 min ago"},    {3'599'999, "59 min ago"},
      {3'600'000, "1 h ago"},  {86'399'999, "23 h ago"}, {86'400'000, "1 days ago"}};
  for (const auto& [elapsed, text] : ages) {
    holder.updated_at = 1;
    EXPECT_TRUE(describe_checkout_holder(holder, std::nullopt, 1 + elapsed).find(text) !=
                std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace quorvel::workflow
