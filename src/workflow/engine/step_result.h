// The step result the agent-side driver reports for a ticket: the checks
// that decide whether it may touch the run, its hash, and the reader of the
// seat's free-text reply where a stage wants JSON.
//
// Pure functions; any thread. `validate_step_result` keeps a copy of an
// accepted result, its credentials redacted, on the active attempt and
// changes nothing else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json_members.h"
#include "base/result.h"
#include "workflow/records/workflow_run.h"
#include "workflow/stages/investigations.h"

namespace quorvel::workflow::engine {

inline constexpr std::size_t kMaxStepResultBytes = 256000;

inline constexpr std::string_view kStepResultTooLarge = "Step result exceeds limit";
inline constexpr std::string_view kMissingAttemptId = "Missing attempt ID";
inline constexpr std::string_view kMissingStepOutcome = "Missing step outcome";
inline constexpr std::string_view kConflictingResult = "Conflicting duplicate attempt result";
inline constexpr std::string_view kNoLongerAccepts = "Workflow no longer accepts results";
inline constexpr std::string_view kNoActiveAttempt = "No active attempt";
inline constexpr std::string_view kInactiveAttempt = "Result belongs to an inactive attempt";
inline constexpr std::string_view kInvalidFence = "Invalid fenced JSON";
inline constexpr std::string_view kUnclosedFence = "Unclosed JSON fence";
inline constexpr std::string_view kNeedsSchema = "Step must return its requested JSON schema";

// The JSON text the size limit and the hash are taken over.
std::string step_result_text(const nlohmann::json& result);
// Lower-hex SHA-256 of that text.
std::string step_result_hash(const nlohmann::json& result);

// Ok when the result may be applied (its copy is then the active attempt's
// receipt) or was delivered before; else the refusal sentence.
Result<void> validate_step_result(WorkflowRun& run, const nlohmann::json& result);

// The JSON a seat's reply holds: the whole text, a fenced block, or the
// first object or array inside prose; the second with an unparsable reply
// read as null.
using stages::parse_step_json;
nlohmann::json parse_step_json_or_null(std::string_view text);

// Lenient readers of driver JSON: a missing key or a wrong type is absent.
inline const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  return json::find_member(object, key);
}
using json::text_member;
bool true_member(const nlohmann::json& object, std::string_view key);
std::optional<std::int64_t> integer_member(const nlohmann::json& object, std::string_view key);

}  // namespace quorvel::workflow::engine
