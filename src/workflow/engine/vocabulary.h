// The small words and sums every part of the run state machine shares: the
// tokens a run has spent, its active time, the compact token text, the
// active contract, and the two list operations on an attempt's branches.
//
// Pure functions over the run record; any thread. Times are milliseconds
// since the Unix epoch and every subtraction saturates at zero.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/records/workflow_run.h"
#include "workflow/stages/investigations.h"
#include "workflow/stages/run_outcomes.h"

namespace quorvel::workflow::engine {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b);

// The tokens of all attempts (branches not counted), saturating, and the
// compact token text (999, 1.5k, 1000k, 2.5M).
using stages::format_token_count;
using stages::usage_token_total;

// (now - createdAt) - pausedMs, less the open pause.
std::uint64_t active_run_time_ms(const WorkflowRun& run, std::uint64_t now_ms);
std::uint64_t remaining_run_time_ms(const WorkflowRun& run, std::uint64_t now_ms);

// The contract at the run's route, or null when the route is past the list.
const Contract* active_contract(const WorkflowRun& run);
Contract* active_contract(WorkflowRun& run);

// Gives every "running" or "queued" branch `status`, `action` and an end;
// the branches of the last attempt that no earlier research attempt ran.
using stages::dedupe_attempt_branches;
using stages::finish_open_branches;

// Whether `id` is one of `ids`.
bool contains(const std::vector<std::string>& ids, std::string_view id);

// A text cut to `max_chars` characters, a longer one keeping max - 1 and
// ending in "…".
std::string clip_chars(std::string_view text, std::size_t max_chars);
// The last `max_chars` characters of a text.
std::string last_chars(std::string_view text, std::size_t max_chars);

// A contract from the JSON value a planner gave for it.
Result<Contract> decode_contract(const nlohmann::json& value);

}  // namespace quorvel::workflow::engine
