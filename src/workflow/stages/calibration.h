// Calibration of recorded judgements: for each question the classifier
// answers, how its answers spread, how often it fired at its threshold and
// how well its answers matched what happened after. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::workflow::stages {

// One row of the judgements table with its settled outcome, if known.
struct CalibrationRow {
  std::int64_t at = 0;
  std::string hook;
  std::string question;
  std::string kind;
  std::optional<double> value;
  std::optional<double> confidence;
  std::optional<std::string> choice;
  std::string backend;
  std::optional<std::string> model;
  std::optional<bool> outcome;
};

struct CalibrationPolicy {
  double threshold = 0;
  bool fires_above = true;
  bool no_threshold = false;
};

// The store's policy table and outcome labels for (hook, question).
std::optional<CalibrationPolicy> judgement_calibration_policy(std::string_view hook, std::string_view question);
std::optional<std::string> judgement_outcome_label(std::string_view hook, std::string_view question);

// Trailing digits after "_" (or of "c") fold into "*".
std::string question_family(std::string_view question);

// The CalibrationView as JSON, members in the view's declared order.
nlohmann::ordered_json calibrate_judgements(const std::vector<CalibrationRow>& rows, bool truncated);

}  // namespace quorvel::workflow::stages
