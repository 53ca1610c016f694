// Calibration of recorded judgements: for each question the classifier
// answers, how its answers spread, how often it fired at its threshold and
// how well its answers matched what happened after. Each question's
// threshold and outcome label come from the store's one table
// (`store::judgement_calibration_policy`, `store::judgement_outcome_label`).
// Pure; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/store/judgements.h"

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

// Trailing digits after "_" (or of "c") fold into "*".
std::string question_family(std::string_view question);

// The CalibrationView as JSON, members in the view's declared order.
nlohmann::ordered_json calibrate_judgements(const std::vector<CalibrationRow>& rows,
                                            bool truncated);

}  // namespace quorvel::workflow::stages
