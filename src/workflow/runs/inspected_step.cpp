/*
 * Carries an inspected step into the stored run. The commit decodes the run inside a store
 * transition, lets the apply function check and change it, and serialises it back; an error on the
 * way is returned before the stored value is replaced. Check rows collected during the change sit
 * in a vector outside the transition and go to the history once it has succeeded.
 */
#include "workflow/runs/inspected_step.h"

#include "base/log.h"
#include "workflow/engine/apply_result.h"
#include "workflow/engine/stage_services.h"
#include "workflow/log_targets.h"
#include "workflow/runs/new_run.h"
#include "workflow/runs/request_handler.h"
#include "workflow/runs/resume_answers.h"
#include "workflow/stages/check_runs.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow {
namespace {

// A missing key or a value of another type counts as false: "timedOut": 1 does not mark a record
// as timed out.
bool is_true(const AnyJson& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_boolean() && found->get<bool>();
}

void add_rows(const AnyJson& result, const char* key, std::string_view kind,
              const std::string& workspace, std::int64_t at,
              std::vector<store::CheckHistoryRow>& rows) {
  if (!result.is_object()) return;
  const auto list = result.find(key);
  if (list == result.end() || !list->is_array()) return;
  for (const auto& record : *list) {
    // A malformed record is skipped alone, so the valid ones after it still give rows.
    if (!record.is_object()) continue;
    const auto command = record.find("command");
    if (command == record.end() || !command->is_string()) continue;
    rows.push_back({workspace, command->get<std::string>(), std::string(kind), at,
                    check_history_outcome(record)});
  }
}

// Each kind of judgement sets its own field and leaves the other two as they were; one that holds
// none of the three changes nothing.
void store_outcome(WorkflowRun& run, const intake::StepJudgement& judgement) {
  if (const auto* verify = std::get_if<VerifyReading>(&judgement)) {
    run.verify_reading = *verify;
  } else if (const auto* caveats = std::get_if<intake::Caveats>(&judgement)) {
    run.caveat_level = caveats->level;
  } else if (const auto* stop = std::get_if<intake::StopCause>(&judgement)) {
    run.block_kind = *stop;
  }
}

}  // namespace

std::string check_history_outcome(const AnyJson& record) {
  const auto exit = stages::usable_integer(record, "exit");
  // Tested before the exit code is judged, so a timed-out check with exit 0 is inconclusive, not a
  // pass. 127 is the shell's status for a command it could not find.
  if (is_true(record, "timedOut") || is_true(record, "permissionDenied") || !exit || *exit == 127) {
    return "inconclusive";
  }
  if (*exit == 0) return "pass";
  // Only a nonzero exit gets here: exit 1 with rerunExit 0 is flaky, exit 1 with rerunExit 1 or
  // none is a failure.
  if (stages::usable_integer(record, "rerunExit") == std::optional<std::int64_t>(0)) return "flaky";
  return "fail";
}

Result<void> apply_inspected_step_result(const InspectedStepResult& input, WorkflowRun& run,
                                         std::vector<store::CheckHistoryRow>& rows,
                                         std::uint64_t now_ms) {
  const bool resume = input.operation == "resume";
  if (run.driver != input.driver && !resume) return fail(std::string(kExecutorReplaced));
  // Either one unchanged is enough: a trace raises the revision, not the attempts.
  if (run.revision != input.expected_revision && run.attempts.size() != input.expected_attempts) {
    // With revision 7 and 2 attempts expected, a run now at 9 and 2 goes on, while one at 9 and 3
    // is refused.
    return fail(std::string(kAdvancedDuringInspection));
  }
  if (resume) {
    if (auto refused = check_executor_adoption(run)) return fail(*refused);
    run.driver = input.driver;
    run.adoption_pending = false;
    // An absent or empty list keeps the turns the run already has. The goal is dropped after the
    // replacement, because the new list may contain it again.
    if (input.user_turns && !input.user_turns->empty()) {
      run.user_turns = *input.user_turns;
      drop_goal_from_user_turns(run);
    }
    return ok();
  }
  if (!input.result) return ok();
  const AnyJson& result = *input.result;
  // The stage is read before the engine call below, which takes the run by reference and may move
  // it on.
  if (run.stage == WorkflowStage::verify || run.stage == WorkflowStage::integration_verify) {
    const auto at = static_cast<std::int64_t>(now_ms);
    add_rows(result, "verification", "contract", input.history_key, at, rows);
    if (!run.sensor_baseline.empty())
      add_rows(result, "sensors", "project", input.history_key, at, rows);
    run.sensor_readings = input.sensor_readings;
    run.tests_added = input.tests_added;
  }
  store_outcome(run, input.outcome);
  return engine::apply_step_result(run, result, input.step_context,
                                   engine::workflow_stage_services(), now_ms);
}

Result<AnyJson> commit_inspected_step_result(const InspectedStepResult& input) {
  auto store = QV_TRY(store::open_workflow_store(input.database_path, store::current_host_epoch()));
  std::vector<store::CheckHistoryRow> rows;
  const AnyJson committed = QV_TRY(store::transition_run(
      store, input.run_id, input.session_id, [&](AnyJson& value) -> Result<void> {
        // The vector outlives this callback, so without the clear a second call would add the same
        // rows twice.
        rows.clear();
        WorkflowRun run = QV_TRY(decode_workflow_run(value));
        QV_TRY_VOID(apply_inspected_step_result(input, run, rows, store::now_unix_ms()));
        value = QV_TRY(serialize_workflow_run(run));
        return ok();
      }));
  if (auto written = store::record_check_history(store.connection, rows); !written) {
    log::warn(kWorkflowLogTarget, "[workflow] check history: {}", written.error().chain());
  }
  return committed;
}

}  // namespace quorvel::workflow
