#include "workflow/intake/judge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "workflow/intake/judged_cards.h"
#include "workflow/intake/judgement_rows.h"

namespace quorvel::workflow::intake {
namespace {

Json questions_with(std::size_t count) {
  Json questions = Json::object();
  for (std::size_t i = 0; i < count; ++i) {
    questions[fmt::format("q{:03}", i)] = Json{{"type", "noul"}, {"instructions", "Is it?"}};
  }
  return questions;
}

TEST(JudgeAnswersComplete, JudgesEveryShape) {
  const Json choice_q = {{"type", "choice"}};
  const Json noul_q = {{"type", "noul"}};
  const Json score_q = {{"type", "score"}};
  struct Case {
    const char* name;
    Json questions;
    Json answers;
    bool complete;
  };
  const Case cases[] = {
      {"empty questions", Json::object(), Json::object(), false},
      {"questions as array", Json::array({noul_q}), Json::object(), false},
      {"noul above one", {{"a", noul_q}}, {{"a", {{"type", "noul"}, {"noul", 1.2}}}}, false},
      {"choice without confidence",
       {{"a", choice_q}},
       {{"a", {{"type", "choice"}, {"choice", "x"}}}},
       false},
      {"score without confidence",
       {{"a", score_q}},
       {{"a", {{"type", "score"}, {"score", 3}}}},
       false},
      {"type differs", {{"a", noul_q}}, {{"a", {{"type", "choice"}, {"noul", 0.5}}}}, false},
      {"one answer missing",
       {{"a", noul_q}, {"b", noul_q}},
       {{"a", {{"type", "noul"}, {"noul", 0}}}},
       false},
      {"unknown type", {{"a", {{"type", "rank"}}}}, {{"a", {{"type", "rank"}}}}, false},
      {"bounds and integers",
       {{"a", noul_q}, {"b", choice_q}, {"c", score_q}, {"d", noul_q}},
       {{"a", {{"type", "noul"}, {"noul", 1}}},
        {"b", {{"type", "choice"}, {"choice", "done"}, {"confidence", 0}}},
        {"c", {{"type", "score"}, {"score", -7}, {"confidence", 1.0}}},
        {"d", {{"type", "noul"}, {"noul", 0.0}}}},
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answers_complete(Json{{"answers", c.answers}}, c.questions), c.complete) << c.name;
  }
}

TEST(JudgeAnswerReaders, AreLenient) {
  const Json answers = {{"int", {{"noul", 1}}},
                        {"text", {{"noul", "0.9"}}},
                        {"pick", {{"choice", "done"}, {"confidence", 0.7}}},
                        {"bare", {{"confidence", 0.4}}},
                        {"nothing", Json::object()}};
  EXPECT_EQ(answer_probability(answers, "int"), 1.0);
  EXPECT_EQ(answer_probability(answers, "text"), 0.0);
  EXPECT_EQ(answer_probability(answers, "missing"), 0.0);
  EXPECT_EQ(answer_probability(Json(), "int"), 0.0);
  EXPECT_EQ(answer_choice(answers, "pick"), std::make_pair(std::string("done"), 0.7));
  EXPECT_EQ(answer_choice(answers, "bare"), std::make_pair(std::string(), 0.4));
  EXPECT_EQ(answer_choice(answers, "nothing"), std::make_pair(std::string(), 0.0));
}

TEST(JudgeClassifierRequest, IsCompactInKeyOrder) {
  const Json body =
      build_classifier_request("juvo", Json{{"b", 1}, {"a", "x"}}, Json{{"q", {{"type", "noul"}}}});
  EXPECT_EQ(compact(body),
            R"({"model":"juvo","questions":{"q":{"type":"noul"}},"state":{"a":"x","b":1}})");
}

TEST(JudgeStampMeasurements, StampsRepliesAndWordsErrors) {
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::seconds(5);
  const auto later = start + std::chrono::milliseconds(2500);
  auto error = stamp_measurements(fail("HTTP 500 Internal Server Error: null"), start, 1234, later);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().text(),
            "HTTP 500 Internal Server Error: null; no answer after 2500 ms (1234-byte request)");
  auto reply =
      stamp_measurements(Json{{"latencyMs", 9}, {"answers", Json::object()}}, start, 77, later);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["latencyMs"], 2500);
  EXPECT_EQ((*reply)["requestBytes"], 77);
  // A clock that cannot tell gives 0.
  EXPECT_EQ((*stamp_measurements(Json::object(), later, 1, start))["latencyMs"], 0);
}

TEST(JudgeRedaction, ReplacesSecretsInStringsOnly) {
  const std::string key = "AKIAIOSFODNN7EXAMPLE";
  const Json state = {{"goal", "deploy with " + key},
                      {key, 3},
                      {"nested", Json::array({Json{{"t", key}}, 1.5, true, nullptr})}};
  const Json redacted = redact_json_strings(state);
  EXPECT_EQ(redacted["goal"], "deploy with [REDACTED:AWS access key]");
  EXPECT_EQ(redacted["nested"],
            Json::array({Json{{"t", "[REDACTED:AWS access key]"}}, 1.5, true, nullptr}));
  EXPECT_EQ(redacted[key], 3) << "member names are never altered";
}

TEST(JudgeGrouping, CutsInRunsOfSixtyFourByIdOrder) {
  for (const auto& [count, groups] : {std::pair{64, 1}, {65, 2}, {129, 3}, {0, 1}}) {
    EXPECT_EQ(group_questions(questions_with(count)).size(), static_cast<std::size_t>(groups))
        << count;
  }
  const auto two = group_questions(questions_with(65));
  EXPECT_EQ(two[0].size(), 64u);
  EXPECT_TRUE(two[0].contains("q063"));
  EXPECT_TRUE(two[1].contains("q064"));
  const Json list = Json::array({1, 2});
  EXPECT_EQ(group_questions(list), std::vector<Json>{list});
  EXPECT_EQ(group_questions(Json()), std::vector<Json>{Json()});
}

TEST(JudgeMerging, FollowsTheBatchRules) {
  const Json first = {{"answers", {{"a", 1}, {"b", 1}}},
                      {"backend", "juvo"},
                      {"calibrated", true},
                      {"model", "m1"},
                      {"latencyMs", 120},
                      {"requestBytes", 900}};
  const Json second = {{"answers", {{"b", 2}}}, {"backend", "juvo:cache"}, {"calibrated", false},
                       {"model", "m2"},         {"latencyMs", 300},        {"requestBytes", 1100}};
  const Json merged = merge_replies({first, second});
  EXPECT_EQ(merged["answers"], (Json{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(merged["calibrated"], false);
  EXPECT_EQ(merged["backend"], "juvo:cache");
  EXPECT_EQ(merged["model"], "m1");
  EXPECT_EQ(merged["latencyMs"], 300);
  EXPECT_EQ(merged["requestBytes"], 2000);
  EXPECT_EQ(merge_replies({second, first})["calibrated"], false);

  // A reply without answers or measurements still merges the rest.
  const Json bare = {{"calibrated", true}, {"latencyMs", -4}};
  const Json with_bare = merge_replies({Json{{"backend", "juvo"}}, bare});
  EXPECT_FALSE(with_bare.contains("answers"));
  EXPECT_TRUE(with_bare["backend"].is_null());
  EXPECT_TRUE(with_bare["latencyMs"].is_null());
  EXPECT_EQ(with_bare["requestBytes"], 0);
}

TEST(JudgeHookLimits, SlowHooksGetEightSeconds) {
  for (const char* hook : {"sensors", "caveats", "intake", "screen", "triage", "verify"}) {
    EXPECT_EQ(hook_time_limit(hook), std::chrono::milliseconds(8000)) << hook;
  }
  for (const char* hook : {"turn", "command", "Verify", ""}) {
    EXPECT_EQ(hook_time_limit(hook), std::chrono::milliseconds(2500)) << hook;
  }
}

TEST(JudgedCards, AnswerLogsOnceAndWithdrawalForgets) {
  ASSERT_TRUE(record_judged_card("req-1", "subject-old"));
  ASSERT_TRUE(record_judged_card("req-1", "subject-1"));
  ASSERT_TRUE(record_judged_card("req-2", "subject-2"));
  const auto before = judged_card_count();
  EXPECT_EQ(take_judged_card("req-1").value(), std::optional<std::string>("subject-1"));
  EXPECT_EQ(take_judged_card("req-1").value(), std::nullopt) << "a second answer logs nothing";
  EXPECT_EQ(take_judged_card("never").value(), std::nullopt);
  forget_judged_card("req-2");
  EXPECT_EQ(take_judged_card("req-2").value(), std::nullopt);
  EXPECT_EQ(judged_card_count(), before - 2) << "a withdrawn card leaves no entry behind";
  EXPECT_TRUE(card_answer_denies("Deny"));
  EXPECT_TRUE(card_answer_denies("Deny always"));
  EXPECT_FALSE(card_answer_denies("Allow"));
  EXPECT_FALSE(card_answer_denies("deny"));
}

TEST(JudgementRows, OneRowPerAnsweredQuestionWithTheBatchMeasurements) {
  const Json questions = {{"a", {{"type", "noul"}}},
                          {"b", {{"type", "choice"}}},
                          {"c", {{"type", "score"}}},
                          {"d", {{"type", "noul"}}}};
  const Json reply = {{"answers",
                       {{"a", {{"type", "noul"}, {"noul", 0.25}}},
                        {"b", {{"type", "choice"}, {"choice", "done"}, {"confidence", 0.9}}},
                        {"c", {{"type", "score"}, {"score", 3}, {"confidence", 0.5}}},
                        {"extra", {{"type", "noul"}, {"noul", 1}}}}},
                      {"backend", "juvo:cache"},
                      {"latencyMs", 120},
                      {"requestBytes", -1},
                      {"model", "juvo-2025-01"}};
  const auto rows = batch_rows(reply, "turn", "session-1", questions, 42);
  ASSERT_EQ(rows.size(), 3u) << "no row for an unanswered question or an answer without one";
  EXPECT_EQ(rows[0].question, "a");
  EXPECT_EQ(rows[0].kind, "noul");
  EXPECT_EQ(rows[0].value, 0.25);
  EXPECT_FALSE(rows[0].confidence);
  EXPECT_EQ(rows[1].choice, std::optional<std::string>("done"));
  EXPECT_FALSE(rows[1].value);
  EXPECT_EQ(rows[2].value, 3.0);
  EXPECT_EQ(rows[2].confidence, 0.5);
  for (const auto& row : rows) {
    EXPECT_EQ(row.at, 42u);
    EXPECT_EQ(row.hook, "turn");
    EXPECT_EQ(row.subject, "session-1");
    EXPECT_EQ(row.backend, "juvo:cache");
    EXPECT_EQ(row.latency_ms, std::optional<std::int64_t>(120));
    EXPECT_FALSE(row.request_bytes) << "a negative count is left out";
    EXPECT_EQ(row.model, std::optional<std::string>("juvo-2025-01"));
  }
  EXPECT_EQ(batch_rows(Json{{"answers", reply["answers"]}}, "turn", "s", questions, 1)[0].backend,
            "juvo");
  EXPECT_TRUE(batch_rows(reply, "turn", "s", Json::array(), 1).empty());

  const auto denied = card_outcome_rows("session-1#req-9", true, 7);
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].hook, "card");
  EXPECT_EQ(denied[0].question, "denied");
  EXPECT_EQ(denied[0].kind, "outcome");
  EXPECT_EQ(denied[0].value, 1.0);
  EXPECT_EQ(denied[0].backend, "reader");
  EXPECT_FALSE(denied[0].model);
  EXPECT_EQ(card_outcome_rows("s", false, 7)[0].value, 0.0);
}

}  // namespace
}  // namespace quorvel::workflow::intake
