/*
 * Writes a run as text or as a JSON tree, and reads runs and attempts back. Both run writers check
 * the readings first and fail before producing output. Reading from a tree goes through text: the
 * value is dumped, parsed by the text reader, and any error loses its position, which would point
 * into a temporary text the caller never saw.
 */
#include "workflow/records/workflow_run.h"

#include <algorithm>

#include "base/json_codec.h"

namespace quorvel::workflow {
namespace {

// The compact text of the store's JSON form, for the strict reader.
std::string text_of(const nlohmann::json& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An absent reading counts as finite. A new record with numbers in the run needs its own test
// here.
bool run_readings_finite(const WorkflowRun& run) {
  if (run.intake && !readings_are_finite(*run.intake)) return false;
  if (run.sensor_readings && !readings_are_finite(*run.sensor_readings)) return false;
  if (run.block_kind && !(run.block_kind->confidence.finite() && run.block_kind->retry.finite() &&
                          run.block_kind->human.finite())) {
    return false;
  }
  return !run.verify_reading ||
         (run.verify_reading->overclaims.finite() && run.verify_reading->unfinished.finite());
}

}  // namespace

Result<std::string> write_workflow_run_text(const WorkflowRun& run) {
  if (!run_readings_finite(run)) return fail(std::string(kReadingNotFinite));
  return json::write(run);
}

// The tree the run's text reads back as, built without the text.
Result<nlohmann::json> serialize_workflow_run(const WorkflowRun& run) {
  if (!run_readings_finite(run)) return fail(std::string(kReadingNotFinite));
  return nlohmann::json(json::to_tree(run));
}

Result<WorkflowRun> decode_workflow_run(const nlohmann::json& value) {
  // Has to live until the read is over, since it marks this thread as reading a stored run. A
  // direct call of decode_workflow_run_text sets no such mark.
  const StoredRunReading stored;
  auto run = decode_workflow_run_text(text_of(value));
  if (!run) return std::unexpected(without_position(run.error()));
  return run;
}

Result<WorkflowRun> decode_workflow_run_text(std::string_view text) {
  return json::read<WorkflowRun>(text);
}

Result<nlohmann::json> attempt_to_json(const WorkflowAttempt& attempt) {
  return nlohmann::json(json::to_tree(attempt));
}

Result<WorkflowAttempt> decode_workflow_attempt(const nlohmann::json& value) {
  const StoredRunReading stored;
  auto attempt = json::read<WorkflowAttempt>(text_of(value));
  if (!attempt) return std::unexpected(without_position(attempt.error()));
  return attempt;
}

// Looks at the last attempt only; an earlier one marked "running" is not found. The pointer leads
// into run.attempts, so adding an attempt can invalidate it.
const WorkflowAttempt* running_attempt(const WorkflowRun& run) {
  if (run.attempts.empty() || run.attempts.back().status != "running") return nullptr;
  return &run.attempts.back();
}

}  // namespace quorvel::workflow
