// The goal risk questions and the intake reading made of their answers, and
// the check-change questions.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "workflow/intake/check_change_questions.h"
#include "workflow/intake/goal_risk_questions.h"
#include "workflow/intake/intake_reading.h"

namespace quorvel::workflow::intake {
namespace {

// Checks the question sets and the reading condensed from their answers on in-memory JSON, with no
// server involved. Questions form one object keyed by id, which ids() flattens so that a test can
// compare names and order. noul() builds a single numeric answer, and the reading test wraps such
// answers together with a model name before condensing them. The check-change test reuses one
// report, so its later counts depend on what was cleared or assigned before.
Json noul(double value) { return Json{{"type", "noul"}, {"noul", value}}; }

std::vector<std::string> ids(const Json& questions) {
  std::vector<std::string> out;
  for (const auto& [id, question] : questions.items()) out.push_back(id);
  return out;
}

TEST(GoalRiskQuestions, FifteenInByteOrderWithTheirShapes) {
  const Json questions = goal_risk_questions();
  EXPECT_EQ(ids(questions),
            (std::vector<std::string>{
                "auth_billing_infra", "check_proves", "concurrency", "confined", "forbids_commit",
                "intent", "long_horizon", "migration", "multi_repo", "needs_native_ui",
                "protects_paths", "route", "subtle", "wants_test", "wants_visible_check"}));
  EXPECT_TRUE(questions["route"]["instructions"].is_string());
  EXPECT_TRUE(questions["intent"]["instructions"].is_object());
  for (const auto& [label, criterion] : questions["route"]["criteria"].items()) {
    EXPECT_EQ(criterion.size(), 1u) << label << " carries \"what\" only";
  }
  for (const char* id : {"forbids_commit", "wants_test", "protects_paths", "wants_visible_check"}) {
    EXPECT_FALSE(questions[id].contains("criteria")) << id;
  }
  EXPECT_EQ(questions["subtle"]["criteria"]["true"]["not_for"], "");

  // One character over the limit: the first 12,000 stay and the marker is added on top, so the
  // result is longer than 12,000 bytes.
  const auto state = goal_risk_state(std::string(12'001, 'g'), {"no commits please"});
  // The literal is split after the last escape because a hex escape takes in all hex digits that
  // follow, and the c of cut is one.
  EXPECT_EQ(state["goal"], std::string(12'000, 'g') +
                               " [\xE2\x80\xA6"
                               "cut]");
  EXPECT_EQ(state["user_turns"], Json::array({"no commits please"}));
}

TEST(IntakeReading, CondensesTheAnswers) {
  const auto reading = [](Json answers, Json model = "juvo-3") {
    return build_intake_reading(Json{{"answers", std::move(answers)}, {"model", std::move(model)}});
  };
  const auto intent = [](std::string choice, Json probabilities = Json()) {
    Json answer = {{"type", "choice"}, {"choice", std::move(choice)}, {"confidence", 0.8}};
    if (!probabilities.is_null()) answer["probabilities"] = std::move(probabilities);
    return answer;
  };
  // A reading needs an intent from the known words: no intent at all, or a word such as refactor,
  // gives none.
  EXPECT_FALSE(reading(Json::object()));
  EXPECT_FALSE(reading({{"intent", intent("")}}));
  EXPECT_FALSE(reading({{"intent", intent("refactor")}}));
  ASSERT_TRUE(reading({{"intent", intent("question")}}));

  struct Margin {
    Json probabilities;
    double margin;
  };
  // The margin is the highest probability minus the runner-up, whatever label was chosen: the
  // first row chooses change at 0.25 yet gives 0.7 - 0.25 = 0.45. A lone entry is measured against
  // 0, and a negative one stays negative. Values are not normalised (2 - 1 = 1), and an array in
  // place of the object gives 0.
  const Margin margins[] = {
      {{{"change", 0.25}, {"investigate", 0.7}, {"question", 0.05}}, 0.45},
      {{{"change", 0.2}, {"investigate", 0.3}, {"question", 0.5}}, 0.2},
      {{{"change", 0.5}}, 0.5},
      {{{"change", 2}, {"question", 1}, {"other", "x"}}, 1.0},
      {{{"change", -0.5}}, -0.5},
      {Json::array({0.9, 0.1}), 0.0},
  };
  for (const auto& m : margins) {
    EXPECT_NEAR(reading({{"intent", intent("change", m.probabilities)}})->intent_margin.value,
                m.margin, 1e-12)
        << m.probabilities.dump();
  }

  struct Risk {
    std::vector<double>
        values;  // concurrency, long_horizon, multi_repo, migration, auth_billing_infra
    double hard;
    std::string signal;
  };
  // The largest value becomes hard and its name the signal. On a tie the later name in the order
  // above wins: 0.6 for both long_horizon and multi_repo gives multi_repo, and five equal values
  // give auth_billing_infra, even at 0.
  const Risk risks[] = {
      {{0.3, 0.6, 0.6, 0.1, 0.1}, 0.6, "multi_repo"},
      {{0.5, 0.5, 0.5, 0.5, 0.5}, 0.5, "auth_billing_infra"},
      {{0, 0, 0, 0, 0}, 0.0, "auth_billing_infra"},
  };
  for (const auto& r : risks) {
    Json answers = {{"intent", intent("change")}};
    const char* names[] = {"concurrency", "long_horizon", "multi_repo", "migration",
                           "auth_billing_infra"};
    for (std::size_t i = 0; i < 5; ++i) answers[names[i]] = noul(r.values[i]);
    const auto read = reading(answers);
    EXPECT_EQ(read->hard.value, r.hard);
    EXPECT_EQ(read->hard_signal, r.signal);
  }

  const auto full =
      reading({{"intent", intent("change")},
               {"forbids_commit", noul(0.8)},
               {"wants_test", noul(0.7)},
               {"protects_paths", noul(0.69)},
               {"wants_visible_check", noul(0.95)},
               {"route", {{"type", "choice"}, {"choice", "database"}, {"confidence", "high"}}},
               {"subtle", noul(0.4)}},
              42);
  // A wish becomes a constraint at 0.7 but not at 0.69, so protects_paths adds no sentence here.
  EXPECT_EQ(full->constraints,
            (std::vector<std::string>{"the user said not to commit or push",
                                      "the user asked for a test or a proof",
                                      "the user asked for a check in the running app"}));
  EXPECT_EQ(full->route, "database") << "taken over unchecked";
  // Wrongly typed fields fall back without losing the reading: the confidence is text and reads as
  // 0, the model is a number and reads as an empty name.
  EXPECT_EQ(full->route_confidence.value, 0.0);
  EXPECT_EQ(full->subtle.value, 0.4);
  EXPECT_EQ(full->model, "");
  const auto no_route = reading({{"intent", intent("investigate")}});
  EXPECT_EQ(no_route->route, "");
  EXPECT_EQ(no_route->model, "juvo-3");
}

TEST(CheckChangeQuestions, OneQuestionPerItemAndTheWholeEvidenceAsState) {
  const auto [empty_state, none] = judge_check_changes("goal", {"turn"}, {});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(empty_state, (Json{{"checks", Json::array()},
                               {"diff", ""},
                               {"goal", "goal"},
                               {"repros", Json::array()},
                               {"scripts", Json::array()},
                               {"survivors", Json::array()},
                               {"tests", Json::array()},
                               {"user_turns", {"turn"}}}));

  CheckChangeReport report;
  // The second check has no output before or after and still gets its question; the number in the
  // id is the index into the state's checks.
  report.checks = {{"npm test", "1 failed", "2 failed"}, {"tsc", "", ""}};
  report.scripts = {{"test", "pytest", "pytest || true"}};
  auto [state, questions] = judge_check_changes("g", {}, report);
  EXPECT_EQ(ids(questions),
            (std::vector<std::string>{"new_failure_0", "new_failure_1", "weakens_0"}));
  EXPECT_EQ(questions["new_failure_1"]["instructions"],
            "Does `checks[1].after` show a failing test, error or finding that `checks[1].before` "
            "does not show?");
  EXPECT_EQ(questions["weakens_0"]["criteria"]["true"]["examples"][1], "pytest → pytest || true");
  EXPECT_EQ(state["scripts"][0],
            (Json{{"after", "pytest || true"}, {"before", "pytest"}, {"command", "test"}}));

  // Eleven checks reach index 10, whose id sorts before new_failure_2 in byte order. With the
  // scripts cleared, the count is 11 + 1 survivor + 1 test + 1 repro = 14.
  report.checks.assign(11, CheckComparison{"c", "b", "a"});
  report.scripts.clear();
  report.survivors = {{"src/a.ts:3", "if (true)"}};
  report.tests = {{"a.test.ts", "expect(x).toBeDefined()"}};
  report.repros = {{"npx vitest", "Cannot find module"}};
  const std::string credential = "ghp_" + std::string(36, 'A');
  auto [long_state, many] =
      judge_check_changes(credential + " " + std::string(20'000, 'x'), {}, report);
  const auto order = ids(many);
  EXPECT_EQ(many.size(), 14u);
  EXPECT_EQ(order[1], "new_failure_1");
  EXPECT_EQ(order[2], "new_failure_10");
  EXPECT_TRUE(many.contains("survivor_0") && many.contains("weak_test_0") &&
              many.contains("wrong_reason_0"));
  const std::string goal = long_state["goal"];
  // The credential stands at the very front, within the part that survives the cut, so only
  // redaction can remove it. Unlike the goal risk state, this goal is cut without a marker.
  EXPECT_EQ(goal.find(credential), std::string::npos) << "redacted first";
  EXPECT_EQ(goal.find("…"), std::string::npos) << "cut without a marker";
  EXPECT_EQ(goal.back(), 'x');
  EXPECT_LE(goal.size(), 12'000u + 40u);
}

}  // namespace
}  // namespace quorvel::workflow::intake
