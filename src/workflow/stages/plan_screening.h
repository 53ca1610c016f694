// Screening a plan before its contracts go to work: checks the user named in
// backticks that no verification runs, verification commands that cannot
// fail, and the judged half's findings from a screen reply. Pure; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/records/contract.h"

namespace quorvel::workflow::stages {

inline constexpr double kScreenBar = 0.7;

struct ScreenQuestion {
  std::string_view id;
  std::string_view text;
  std::string_view reason;
};
extern const std::vector<ScreenQuestion> kScreenQuestions;

struct ScreenFinding {
  std::string id;
  std::string reason;
  double probability = 0;
  friend bool operator==(const ScreenFinding&, const ScreenFinding&) = default;
};

// Named-check findings in the order first named, then the findings of
// verification commands that cannot fail, contract by contract.
std::vector<std::string> screen_plan_checks(std::string_view goal,
                                            const std::vector<std::string>& user_turns,
                                            const std::vector<Contract>& contracts);

// The answers at or above 0.7, in catalogue order.
std::vector<ScreenFinding> screen_answer_findings(const nlohmann::json& reply);

// "true", "exit 0", ":", a bare echo or printf, or a command ending in
// "|| true" and the like: it cannot fail.
bool is_vacuous_check(std::string_view command);

}  // namespace quorvel::workflow::stages
