// The planner's answer: reading a plan or a blocker from the seat's reply,
// the rules every contract must pass, what an accepted plan does to the
// run, and the one bounce of a new plan back to its planner before the
// critic reads it.
//
// Pure changes of the run in memory; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "workflow/engine/stage_services.h"
#include "workflow/records/workflow_run.h"
#include "workflow/stages/investigations.h"

namespace quorvel::workflow::engine {

inline constexpr std::string_view kPlanSize = "Plan must contain one to four contracts";
inline constexpr std::string_view kInvalidGoalOrRoute = "Invalid contract goal or route";
inline constexpr std::string_view kUnboundedContract =
    "Contract must declare bounded paths and verification";
inline constexpr std::string_view kInvalidGlob = "Invalid contract glob";
inline constexpr std::string_view kInvalidVerification = "Invalid verification command";
inline constexpr std::string_view kBadPlannerStatus = "Planner status must be ready or blocked";
inline constexpr std::string_view kBlockedWithContracts =
    "A blocked planner result must not contain executable contracts";
inline constexpr std::string_view kBlockedNeedsReason = "Blocked planner result needs a reason";
inline constexpr std::string_view kUnboundedBlocker =
    "Planner blocker needs a bounded reason and concrete required context";
inline constexpr std::string_view kIssuePlanShape =
    "An issue's plan needs the failing test's contract and at least one contract that makes it "
    "pass";
inline constexpr std::string_view kReplanOne = "A replan must replace only the active contract";

struct ReadyPlan {
  std::vector<Contract> contracts;
  std::vector<std::vector<std::string>> post_edit;
};
struct BlockedPlan {
  std::string sentence;
};
struct InvalidPlan {
  std::string error;
};
using PlannerOutcome = std::variant<ReadyPlan, BlockedPlan, InvalidPlan>;

PlannerOutcome read_planner_result(std::string_view text);
Result<void> validate_plan_contracts(const std::vector<Contract>& contracts);
// The blocker sentence: the trimmed reason, then "Needed to continue:" and
// one "• " line per item.
using stages::validate_planner_blocker;

// A plan or escalate result whose common checks passed.
void apply_plan_result(WorkflowRun& run, std::string_view text, const AnyJson& artifact,
                       const StageServices& stages, std::uint64_t now_ms);

// A new plan's defects found before the critic: sent back once in the run's
// life. `bounce_contract_from_intake` writes findings as "id (0.87)".
void bounce_contract_before_critic(WorkflowRun& run, const std::vector<std::string>& defects,
                                   std::string_view source, std::uint64_t now_ms);
void bounce_contract_from_intake(WorkflowRun& run,
                                 const std::vector<std::pair<std::string, double>>& findings,
                                 std::uint64_t now_ms);

}  // namespace quorvel::workflow::engine
