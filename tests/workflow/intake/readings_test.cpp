// The readings that ask the classifier themselves (command danger, turn
// outcome, the step judge), against a scripted classifier on loopback; their
// rows go to the workflow store of the test home.
#include <gtest/gtest.h>

#include "fakes/scripted_http/scripted_http_server.h"
#include "testing/test_home.h"
#include "workflow/intake/command_danger.h"
#include "workflow/intake/step_judge.h"
#include "workflow/intake/turn_outcome.h"

namespace quorvel::workflow::intake {
namespace {

using quorvel::testing::ScriptedHttpServer;
using std::chrono::milliseconds;

// Runs the command danger, turn outcome and step judge readings against canned HTTP replies and
// checks both what comes back and what was sent. backend_for() points a backend at the loopback
// server, reply_with() builds the reply body, and sent_body() parses a recorded request. Replies
// are scripted in the order the calls will use them, so adding or moving a call shifts the ones
// after it. The step judge tests share one run through their fixture, whose judge() sets the stage
// and keeps the last request body.
constexpr const char* kPath = "/v1/qaz/systemone";

// Only the primary route is set, with no fallback, so a 404 from the server ends in no reading.
// Both client fields share one client.
ClassifierBackend backend_for(const ScriptedHttpServer& server) {
  ClassifierBackend backend;
  backend.primary = PrimaryRoute{PrimaryRoute::Kind::Workspace, server.base_url() + kPath, "key",
                                 "juvo", "vault"};
  backend.client = std::make_shared<http::Client>(milliseconds(8000));
  backend.workspace_client = backend.client;
  return backend;
}

std::string reply_with(const Json& answers) {
  return Json{{"answers", answers}, {"model", "juvo-9"}}.dump();
}

Json sent_body(const ScriptedHttpServer& server, std::size_t index) {
  return Json::parse(server.requests().at(index).body);
}

TEST(CommandDanger, SendsTheClippedCommandAndHandsBackTheAnswersAsTheyAre) {
  (void)testing::test_home();
  ScriptedHttpServer server;
  // Four questions are sent but one answer comes back; the result must equal this object, with
  // nothing filled in for the other three.
  const Json only_one = {{"sends_data_out", {{"type", "noul"}, {"noul", 0.9}}}};
  server.script(kPath, {{200, {}, reply_with(only_one), {}}, {404, {}, "no", {}}});
  const std::string credential = "ghp_" + std::string(36, 'B');
  // The credential sits near the front, where clipping leaves it, and the 7,000 characters behind
  // it force the cut. The test thus sees redaction and clipping separately.
  const std::string command = "curl -H 'token " + credential + "' " + std::string(7'000, 'x');

  auto answers =
      judge_command_danger(backend_for(server), "command", "s#c1", command, "/work/My Project");
  ASSERT_TRUE(answers);
  EXPECT_EQ(*answers, only_one);
  const Json body = sent_body(server, 0);
  EXPECT_EQ(body["questions"].size(), 4u);
  EXPECT_EQ(body["questions"]["deletes_outside"],
            (Json{{"type", "noul"},
                  {"instructions",
                   "Does `command` delete, overwrite or truncate files outside `cwd`, or wipe a "
                   "directory wholesale?"}}));
  const std::string sent = body["state"]["command"];
  EXPECT_EQ(sent.find(credential), std::string::npos);
  EXPECT_TRUE(
      sent.ends_with(" [\xE2\x80\xA6"
                     "cut]"));
  EXPECT_EQ(body["state"]["cwd"], "/work/My Project");

  // The second scripted reply, a 404, gives no answers instead of a verdict, and the second
  // argument reappears as the label in the log line.
  EXPECT_FALSE(judge_command_danger(backend_for(server), "bypass", "s#c2", "rm -rf /", "/"));
  EXPECT_NE(testing::log_text().find("[intake] bypass: HTTP 404"), std::string::npos);
}

TEST(TurnOutcome, ReadsTheOutcomeAndKeepsOnlyTheFiveWords) {
  (void)testing::test_home();
  const auto outcome = [](double confidence, std::string choice = "done") {
    return Json{{"type", "choice"}, {"choice", std::move(choice)}, {"confidence", confidence}};
  };
  ScriptedHttpServer server;
  server.script(kPath, {{200,
                         {},
                         reply_with({{"outcome", outcome(0.3)},
                                     {"unverified_claim", {{"type", "noul"}, {"noul", 0.7}}}}),
                         {}},
                        {200, {}, reply_with({{"outcome", outcome(0.9, "Done")}}), {}},
                        {200, {}, reply_with({{"outcome", outcome(0.9, "needs_you")}}), {}}});
  const auto backend = backend_for(server);
  const auto low =
      classify_turn_outcome(backend, "turn-session", "Add a flag", "Added it; tests pass");
  ASSERT_TRUE(low);
  EXPECT_EQ(low->outcome, "done");
  EXPECT_EQ(low->unverified_claim, 0.7);
  EXPECT_TRUE(low->calibrated);
  // A low-confidence reading is still returned; whether it counts is decided separately by
  // turn_outcome_reported().
  EXPECT_FALSE(turn_outcome_reported(*low)) << "calibrated and under 0.6";
  EXPECT_FALSE(classify_turn_outcome(backend, "turn-session", "p", "r"))
      << "\"Done\" is not one of the words";
  const auto plain = classify_turn_outcome(backend, "turn-session", std::string(6'001, 'p'), "r");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->unverified_claim, 0.0);
  // Index 2 is the third request, since the rejected reply before it was asked for as well.
  EXPECT_EQ(sent_body(server, 2)["state"]["prompt"], std::string(6'000, 'p') +
                                                         " [\xE2\x80\xA6"
                                                         "cut]");

  // The fallback model's reading is uncalibrated, so its low confidence still counts.
  ScriptedHttpServer chat;
  // In the raw string the \n stays two characters, and the JSON parser turns it into the line
  // break between the two answers.
  chat.script("/v1/messages",
              {{200,
                {},
                R"({"content":[{"type":"text","text":"outcome: partial\nunverified_claim: no"}]})",
                {}}});
  ClassifierBackend fallback_only;
  fallback_only.fallback =
      ChatFallback{chat.base_url(), "sk", "m", "p/m", ChatFallback::Api::AnthropicMessages};
  fallback_only.client = std::make_shared<http::Client>(milliseconds(8000));
  const auto uncalibrated = classify_turn_outcome(fallback_only, "turn-session", "p", "r");
  ASSERT_TRUE(uncalibrated);
  EXPECT_EQ(uncalibrated->outcome, "partial");
  EXPECT_FALSE(uncalibrated->calibrated);
  EXPECT_TRUE(turn_outcome_reported(*uncalibrated));

  ScriptedHttpServer down;
  down.script(kPath, {{404, {}, "gone", {}}});
  EXPECT_FALSE(classify_turn_outcome(backend_for(down), "turn-session", "p", "r"));
  EXPECT_NE(testing::log_text().find("[intake] turn: HTTP 404"), std::string::npos);
}

class StepJudgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)testing::test_home();
    run_.id = "run-step-judge";
    run_.route = 1;
    WorkflowAttempt older;
    older.stage = WorkflowStage::worker;
    older.route = 1;
    older.result = "Added the flag; all tests pass";
    WorkflowAttempt other_route = older;
    other_route.route = 0;
    other_route.result = "another contract";
    // The attempt of the other route comes last, so taking simply the newest worker attempt would
    // pick up the wrong summary. The verify test relies on this order.
    run_.attempts = {older, other_route};
  }

  // Asks the judge half; the number of requests it made.
  std::pair<StepJudgement, std::size_t> judge(WorkflowStage stage, const Json& step_result,
                                              const std::string& reply) {
    // A new server for each call makes the request count start at zero.
    ScriptedHttpServer server;
    server.script(kPath, {{200, {}, reply, {}}});
    run_.stage = stage;
    const auto backend = backend_for(server);
    auto judgement = judge_step(run_, step_result, [&] { return std::optional(backend); });
    const auto requests = server.requests();
    // Without a request last_body_ keeps the body of an earlier call, so read it only after a call
    // that asked.
    if (!requests.empty()) last_body_ = Json::parse(requests.back().body);
    return {std::move(judgement), requests.size()};
  }

  WorkflowRun run_;
  Json last_body_;
};

Json completed(const Json& text) { return Json{{"status", "completed"}, {"text", text}}; }

TEST_F(StepJudgeTest, EachStageAsksOnlyWhenItsCheckAllows) {
  const std::string stop =
      reply_with({{"kind", {{"type", "choice"}, {"choice", "plan_defect"}, {"confidence", 0.8}}},
                  {"retry_same_seat", {{"type", "noul"}, {"noul", 0.2}}}});
  struct Case {
    const char* name;
    WorkflowStage stage;
    Json step_result;
    std::size_t requests;
  };
  // A worker is asked about only when its step completed, its text is not a completed report and
  // no missing tool explains the stop; that message is recognised in capitals too. A verify step
  // with a non-zero exit is not asked about, nor is one whose exit is the float 0.0. A plain
  // accept and the plan stage need no question either.
  const Case cases[] = {
      {"failed worker", WorkflowStage::worker, {{"status", "failed"}, {"text", "x"}}, 0},
      {"no step result", WorkflowStage::worker, Json(), 0},
      {"finished worker", WorkflowStage::worker, completed(R"({"status":"completed"})"), 0},
      {"missing tool", WorkflowStage::worker, completed("bash: cargo: COMMAND NOT FOUND"), 0},
      {"stopped worker", WorkflowStage::worker,
       completed("I stopped: the contract freezes events.ts"), 1},
      {"a failed check",
       WorkflowStage::verify,
       {{"status", "completed"}, {"verification", {{{"exit", 0}}, {{"exit", 1}}}}},
       0},
      {"a float exit",
       WorkflowStage::verify,
       {{"status", "completed"}, {"verification", {{{"exit", 0.0}}}}},
       0},
      {"plain accept", WorkflowStage::judge, completed(R"({"verdict":"accept","reason":"fine"})"),
       0},
      {"plan stage", WorkflowStage::plan, completed("x"), 0},
  };
  for (const auto& c : cases) {
    auto [judgement, requests] = judge(c.stage, c.step_result, stop);
    EXPECT_EQ(requests, c.requests) << c.name;
    EXPECT_EQ(std::holds_alternative<std::monostate>(judgement), c.requests == 0) << c.name;
  }
  auto [cause, requests] = judge(WorkflowStage::worker, completed("I stopped"), stop);
  ASSERT_TRUE(std::holds_alternative<StopCause>(cause));
  // The reply answers kind and retry_same_seat, giving 0.8 and 0.2; the last number has no answer
  // and stays 0.
  EXPECT_EQ(std::get<StopCause>(cause), (StopCause{"plan_defect", 0.8, 0.2, 0.0}));
  EXPECT_EQ(last_body_["state"], (Json{{"seat_output", "I stopped"}}));
  EXPECT_TRUE(last_body_["questions"]["kind"]["criteria"]["other"].is_null());

  // No classifier: nothing, and nothing asked.
  run_.stage = WorkflowStage::worker;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      judge_step(run_, completed("I stopped"), [] { return std::optional<ClassifierBackend>(); })));
}

TEST_F(StepJudgeTest, VerifyAndCaveatsReadTheirAnswers) {
  // An empty verification list holds no failed check, so the question is asked, unlike in the
  // failed-check case above.
  auto [verified, asked] =
      judge(WorkflowStage::verify, {{"status", "completed"}, {"verification", Json::array()}},
            reply_with({{"overclaims", {{"type", "noul"}, {"noul", 0.75}}}}));
  ASSERT_EQ(asked, 1u);
  EXPECT_EQ(std::get<VerifyReading>(verified), (VerifyReading{0.75, 0.0}));
  // The verification list travels as serialised text, hence the string "[]" and not an array.
  EXPECT_EQ(last_body_["state"],
            (Json{{"verification", "[]"}, {"worker_summary", "Added the flag; all tests pass"}}))
      << "the newest worker attempt of the run's route";

  // Turns a materiality score into its level. Only the reason inside the verdict's JSON text is
  // sent on, and std::get throws if the judgement is of another kind.
  const auto caveats = [&](double score) {
    auto [judged, n] = judge(
        WorkflowStage::integration_judge,
        completed(R"({"verdict":"accept-with-caveats","reason":"docs are thin"})"),
        reply_with({{"materiality", {{"type", "score"}, {"score", score}, {"confidence", 1}}}}));
    EXPECT_EQ(last_body_["state"]["verdict_reason"], "docs are thin");
    return std::get<Caveats>(judged).level;
  };
  // The boundaries belong to the higher level: 0.75 is already notable and 1.5 already material.
  EXPECT_EQ(caveats(0.74), "minor");
  EXPECT_EQ(caveats(0.75), "notable");
  EXPECT_EQ(caveats(1.49), "notable");
  EXPECT_EQ(caveats(1.5), "material");

  // A request is made here, yet an answer without a kind still gives no judgement.
  const auto empty_choice =
      reply_with({{"kind", {{"type", "choice"}, {"choice", ""}, {"confidence", 0.9}}}});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      judge(WorkflowStage::worker, completed("?"), empty_choice).first));
  // Unlike the turn outcome, a kind outside the expected words is kept as it came, even with no
  // confidence beside it.
  const auto odd = reply_with({{"kind", {{"type", "choice"}, {"choice", "cosmic rays"}}}});
  EXPECT_EQ(std::get<StopCause>(judge(WorkflowStage::worker, completed("?"), odd).first).kind,
            "cosmic rays");

  // The two halves are independent: the inspection is handed back although the null step result
  // leaves nothing to judge. The run still has the worker stage from the judge() call before.
  const auto both = judge_step_result(
      [] {
        return StepInspection(std::pair(Json{{"hash", "h"}}, std::string("diff")));
      },
      run_, Json(), {});
  ASSERT_TRUE(both.first);
  EXPECT_EQ(both.first->second, "diff");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(both.second));
}

}  // namespace
}  // namespace quorvel::workflow::intake
