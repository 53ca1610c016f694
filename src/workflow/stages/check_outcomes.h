// Classification of project checks after a worker step: each check's run on
// the changed tree against its baseline run on the untouched tree. A check
// that already failed is only called newly broken when its output shows more
// failures, new failing names or a classifier reading that says so, and its
// failing run failed again on a second run. Pure; any thread.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workflow/records/words.h"

namespace quorvel::workflow::stages {

// The verdict text of an outcome object: `pre_existing` is written
// "still_failing" there and read back the same way.
std::string_view outcome_verdict_text(CheckOutcome outcome);
std::optional<CheckOutcome> outcome_from_verdict_text(std::string_view text);

struct RegressionNote {
  std::string command;
  std::string explanation;
  friend bool operator==(const RegressionNote&, const RegressionNote&) = default;
};

struct CheckClassification {
  // {"by", "command", "exit", "verdict"}, one per command, in command order.
  std::vector<nlohmann::json> outcomes;
  std::vector<RegressionNote> notes;
};

// `readings`: per command, the probability that the changed-tree output
// shows a failure the baseline did not. An empty baseline gives nothing.
CheckClassification classify_check_outcomes(
    const std::vector<std::string>& commands, const std::vector<nlohmann::json>& baseline,
    const std::vector<nlohmann::json>& current,
    const std::optional<std::map<std::string, double>>& readings);

}  // namespace quorvel::workflow::stages
