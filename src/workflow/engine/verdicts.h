// The reading seats' verdicts: the critic's (and the adjudicator's) reading
// of a plan, the review panel's reports, and the judge's verdict with its
// clause checks, the second review and the step to the next contract.
//
// Pure changes of the run in memory; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::engine {

inline constexpr std::string_view kMissingReviewOutcomes = "Missing review outcomes";
inline constexpr std::string_view kIncompleteReview = "Incomplete review outcomes";
inline constexpr std::string_view kReviewLacksId = "Review outcome lacks ID";
inline constexpr std::string_view kDuplicateReview = "Duplicate review outcome";
inline constexpr std::string_view kForeignReview = "Foreign review outcome";
inline constexpr std::string_view kMissingReviewStatus = "Missing review status";
inline constexpr std::string_view kReviewerReceipt =
    "Reviewer model receipt does not match its assignment";
inline constexpr std::string_view kInvalidReviewStatus = "Invalid review status";
inline constexpr std::string_view kNoUsableReport =
    "The review panel produced no usable report. Inspect its attempt, then change the roster or "
    "start a new workflow.";
inline constexpr std::string_view kInvalidJudgeVerdict =
    "Judge returned an invalid verdict; no acceptance was recorded";

void apply_critic_result(WorkflowRun& run, std::string_view text);
Result<void> apply_panel_outcomes(WorkflowRun& run, const AnyJson& result, std::uint64_t now_ms);

// "contract", "tests", "scope", "user_words" whose check reads "fail".
std::vector<std::string> failed_judge_clauses(const AnyJson& reply);
// The reject sentence of an acceptance whose own checks failed.
std::optional<std::string> judge_acceptance_override(const AnyJson& reply);
bool needs_second_review(const WorkflowRun& run);
void apply_judge_result(WorkflowRun& run, std::string_view text, const AnyJson& artifact,
                        std::uint64_t now_ms);

}  // namespace quorvel::workflow::engine
