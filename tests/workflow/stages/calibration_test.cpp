// Calibration of judgement rows: filters, families, clamping, thresholds,
// outcome scores, the suggested threshold and the order of questions.
#include "workflow/stages/calibration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::workflow::stages {
namespace {

// Builds judgement rows in memory and checks the JSON view that calibrate_judgements makes of
// them. The row helper fills the fields passed to it, while the tests set a time or a confidence
// directly on the row that needs one. Rows with the same hook and question family are folded into
// one entry, and each entry reports its counts, threshold and outcome scores. The tests read
// entries by position, so a change in the order of questions also breaks tests that are about
// something else.
CalibrationRow row(std::string hook, std::string question, std::optional<double> value,
                   std::string backend = "juvo", std::optional<bool> outcome = std::nullopt,
                   std::string kind = "noul") {
  CalibrationRow r;
  r.hook = std::move(hook);
  r.question = std::move(question);
  r.kind = std::move(kind);
  r.value = value;
  r.backend = std::move(backend);
  r.outcome = outcome;
  return r;
}

TEST(Calibration, FiltersFamiliesAndValues) {
  // No rows still give the full object with an empty list, and the second argument comes back as
  // "truncated".
  EXPECT_EQ(calibrate_judgements({}, true).dump(), R"({"rows":0,"truncated":true,"questions":[]})");
  // A trailing number alone does not make a family: "survivor_2" and "c12" are folded to a star,
  // while "step2" stays a question of its own.
  EXPECT_EQ(question_family("survivor_2"), "survivor_*");
  EXPECT_EQ(question_family("c12"), "c*");
  EXPECT_EQ(question_family("step2"), "step2");
  EXPECT_EQ(question_family("plain"), "plain");

  std::vector<CalibrationRow> rows{
      row("sensors", "survivor_1", 1.4),
      row("sensors", "survivor_2", -0.2),
      row("sensors", "survivor_3", std::numeric_limits<double>::infinity()),
      row("sensors", "survivor_4", 0.5, "juvo:cache"),
      row("sensors", "survivor_5", 0.5, "other"),
      row("sensors", "survivor_6", 0.5, "typesafe"),
      row("turn", "outcome", 1.0, "juvo", true, "outcome"),
  };
  // This time sits on the row with the infinite value. That row adds nothing to count, yet lastAt
  // is expected to be 99, so it still moves the last time seen.
  rows[2].at = 99;
  // A score row has no value, so its confidence of 0.3 stands in and becomes the mean.
  CalibrationRow score = row("verify", "overclaims", std::nullopt, "juvo", true, "score");
  score.confidence = 0.3;
  rows.push_back(score);
  const auto view = calibrate_judgements(rows, false);
  // Eight rows go in and six are counted.
  EXPECT_EQ(view["rows"], 6);
  const auto& survivors = view["questions"][0];
  EXPECT_EQ(survivors["question"], "survivor_*");
  EXPECT_EQ(survivors["count"], 2);
  EXPECT_EQ(survivors["cached"], 1);
  EXPECT_EQ(survivors["uncalibrated"], 1);
  // Values outside 0 to 1 are clamped, not dropped: 1.4 lands in the last bin and -0.2 in the
  // first.
  EXPECT_EQ(survivors["histogram"][9], 1);
  EXPECT_EQ(survivors["histogram"][0], 1);
  EXPECT_EQ(survivors["threshold"], 0.7);  // looked up as survivor_0
  EXPECT_EQ(survivors["lastAt"], 99);
  EXPECT_EQ(survivors["outcomeLabel"],
            "the judge rejected the artifact (answers under the bar only)");
  const auto& verify = view["questions"][1];
  EXPECT_EQ(verify["count"], 1);
  EXPECT_EQ(verify["mean"], 0.3);
  EXPECT_EQ(verify["outcomes"], 0);  // a score gives no pair
  EXPECT_TRUE(verify["threshold"].is_null());
}

// The view takes its thresholds from the store's table: a question marked
// uncounted fires nothing and shows no threshold; one with a policy shows it.
TEST(Calibration, ThresholdsComeFromTheStoresTable) {
  std::vector<CalibrationRow> rows;
  for (double v : {0.1, 0.4, 0.9}) rows.push_back(row("route", "difficulty", v));
  for (double v : {0.5, 0.85}) rows.push_back(row("intake", "subtle", v));
  const auto view = calibrate_judgements(rows, false);
  ASSERT_EQ(view["questions"].size(), 2u);
  const auto& difficulty = view["questions"][0];
  EXPECT_EQ(difficulty["question"], "difficulty");
  EXPECT_TRUE(difficulty["threshold"].is_null());
  // The 0.9 here would pass the 0.8 used by intake below, so a count of 0 comes from the missing
  // threshold and not from low values.
  EXPECT_EQ(difficulty["fired"], 0);
  const auto& subtle = view["questions"][1];
  EXPECT_EQ(subtle["threshold"], 0.8);
  // With the bar at 0.8, 0.85 fires and 0.5 does not.
  EXPECT_EQ(subtle["fired"], 1);
}

TEST(Calibration, ThresholdsOutcomesAndSuggestion) {
  std::vector<CalibrationRow> rows;
  for (double v : {0.5, 0.7, 0.8, 0.9}) rows.push_back(row("reader", "drifting", v));
  auto view = calibrate_judgements(rows, false)["questions"][0];
  // A value equal to the threshold fires: 0.8 and 0.9 count, 0.5 and 0.7 do not.
  EXPECT_EQ(view["fired"], 2);
  EXPECT_EQ(view["nearThreshold"], 2);
  // None of these rows has an outcome, so there is nothing to score.
  EXPECT_TRUE(view["brier"].is_null());

  // Outcomes are true below 0.3 and false above: the threshold of 0.8 fires
  // on the wrong side, and a cut near the truth does far better.
  rows.clear();
  // Two of the 20 fired rows are true, which gives firedTrue 2/20 = 0.1; the next loop makes 18 of
  // 20 quiet rows true, for 0.9.
  for (int k = 0; k < 20; ++k) rows.push_back(row("reader", "drifting", 0.9, "juvo", k < 2));
  for (int k = 0; k < 20; ++k) rows.push_back(row("reader", "drifting", 0.5, "juvo", k < 18));
  view = calibrate_judgements(rows, false)["questions"][0];
  EXPECT_EQ(view["outcomes"], 40);
  EXPECT_DOUBLE_EQ(view["firedTrue"].get<double>(), 0.1);
  EXPECT_DOUBLE_EQ(view["quietTrue"].get<double>(), 0.9);
  // Only bins that hold pairs are listed, lowest first; the 40 rows have just two values.
  EXPECT_EQ(view["reliability"].size(), 2u);
  EXPECT_EQ(view["reliability"][0]["lo"], 0.5);
  EXPECT_FALSE(view["suggestedThreshold"].is_null());

  rows.resize(9);  // nine fired pairs only
  EXPECT_TRUE(calibrate_judgements(rows, false)["questions"][0]["suggestedThreshold"].is_null());

  std::vector<CalibrationRow> caveats{row("caveats", "materiality", 0.9, "juvo", true)};
  view = calibrate_judgements(caveats, false)["questions"][0];
  EXPECT_TRUE(view["threshold"].is_null());
  EXPECT_EQ(view["firesAbove"], true);
  EXPECT_EQ(view["fired"], 0);
  // The Brier score needs only a value and its outcome, so it is present even where no threshold
  // exists.
  EXPECT_FALSE(view["brier"].is_null());
}

TEST(Calibration, QuestionsOrderedByTheirHooksTotals) {
  std::vector<CalibrationRow> rows;
  for (int k = 0; k < 3; ++k) rows.push_back(row("a", "q", 0.5));
  // Hook b wins with five rows although their backend is "other", so hook totals include
  // uncalibrated rows. Inside it x has three rows (k = 0, 2, 4) and y two.
  for (int k = 0; k < 5; ++k) rows.push_back(row("b", k % 2 ? "y" : "x", 0.5, "other"));
  rows.push_back(row("c", "z", 0.5));
  // Two rows for w against one for z put c/w first, although z was added earlier.
  rows.push_back(row("c", "w", 0.5));
  rows.push_back(row("c", "w", 0.5));
  const auto questions = calibrate_judgements(rows, false)["questions"];
  std::vector<std::string> order;
  for (const auto& question : questions)
    order.push_back(question["hook"].get<std::string>() + "/" +
                    question["question"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"b/x", "b/y", "a/q", "c/w", "c/z"}));
}

}  // namespace
}  // namespace quorvel::workflow::stages
