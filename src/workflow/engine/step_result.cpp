/*
 * Checks an incoming step result against the run and stores its redacted form as the receipt of
 * the running attempt, with small helpers for reading and hashing JSON. Validation changes the run
 * only at its very end, so a refused result leaves it as it was.
 */
#include "workflow/engine/step_result.h"

#include "base/hash.h"
#include "base/json_members.h"
#include "base/text.h"
#include "workflow/stages/redaction.h"

namespace quorvel::workflow::engine {

using text::count_chars;
using text::take_chars;
using text::trim;
namespace {}  // namespace

std::string step_result_text(const nlohmann::json& result) {
  return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string step_result_hash(const nlohmann::json& result) {
  return hash::sha256_hex(step_result_text(result));
}

Result<void> validate_step_result(WorkflowRun& run, const nlohmann::json& result) {
  if (step_result_text(result).size() > kMaxStepResultBytes) {
    return fail(std::string(kStepResultTooLarge));
  }
  const auto id = text_member(result, "id");
  if (!result.is_object() || !id) return fail(std::string(kMissingAttemptId));
  if (!text_member(result, "status")) return fail(std::string(kMissingStepOutcome));
  // The receipt is kept with its credentials redacted; the hash of the
  // result as received is taken when it is applied.
  nlohmann::json receipt = stages::redact_json_strings(result);
  // Both sides of the comparison are redacted; comparing the raw result would make a plain resend
  // look like a conflict. This lookup precedes the status checks, so an identical resend still
  // succeeds after the run has ended.
  for (const auto& attempt : run.attempts) {
    if (attempt.id != *id) continue;
    if (!attempt.receipt.is_null()) {
      if (attempt.receipt == receipt) return ok();
      return fail(std::string(kConflictingResult));
    }
    break;
  }
  // Relies on the declaration order of WorkflowStatus: each value after cancelling refuses
  // results.
  if (run.status > WorkflowStatus::cancelling) return fail(std::string(kNoLongerAccepts));
  if (run.attempts.empty()) return fail(std::string(kNoActiveAttempt));
  auto& last = run.attempts.back();
  if (last.id != *id || last.status != "running") return fail(std::string(kInactiveAttempt));
  last.receipt = std::move(receipt);
  return ok();
}

nlohmann::json parse_step_json_or_null(std::string_view text) {
  auto parsed = parse_step_json(text);
  return parsed ? std::move(*parsed) : nlohmann::json();
}

bool true_member(const nlohmann::json& object, std::string_view key) {
  const auto* value = json::find_member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

// A float such as 1.0 gives no value, just like a missing key.
std::optional<std::int64_t> integer_member(const nlohmann::json& object, std::string_view key) {
  const auto* value = json::find_member(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace quorvel::workflow::engine
