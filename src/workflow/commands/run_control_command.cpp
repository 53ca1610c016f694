/*
 * Runs one control action against a stored run and answers with a summary of the result. The
 * command body splits two ways: "stop_executor" goes through hooks that lock, fence and stop the
 * session's agent around a store record, while other actions are one decode, apply and serialize
 * inside a store transition. Both ways resolve the database per call and hand errors up unchanged.
 * The change event is sent after the chosen way has finished, so a listener that reads the store
 * then finds the outcome.
 */
#include "workflow/commands/run_control_command.h"

#include <fmt/format.h>

#include "base/app_data_dir.h"
#include "workflow/engine/issue_tasks.h"
#include "workflow/engine/run_control.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/records/words.h"
#include "workflow/store/controls.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"
#include "workflow/summaries/run_views.h"

namespace quorvel::workflow::engine {
namespace {

constexpr std::string_view kWorkflowChangedEvent = "workflow_changed";

Result<std::filesystem::path> database_path() {
  return store::workflow_database_path(QV_TRY(app_data_dir()));
}

}  // namespace

Result<WorkflowRun> control_workflow_run(const std::filesystem::path& database_path,
                                         std::string_view session_id, std::string_view run_id,
                                         std::string_view action, std::uint64_t revision) {
  auto store = QV_TRY(store::open_workflow_store(database_path, store::current_host_epoch()));
  const auto now_ms = store::now_unix_ms();
  const auto stored = QV_TRY(
      store::transition_run(store, run_id, session_id, [&](store::Json& value) -> Result<void> {
        // An error from decoding or from the action returns before `value` is assigned, so the
        // record handed in keeps its content.
        WorkflowRun run = QV_TRY(decode_workflow_run(value));
        QV_TRY_VOID(apply_run_control(run, action, revision, now_ms));
        // The transition stamps `updatedAt` only when the record changed.
        value = QV_TRY(serialize_workflow_run(run));
        return ok();
      }));
  // Decoded from what the transition returned, not kept from the lambda, whose `run` predates the
  // transition's own stamp.
  WorkflowRun run = QV_TRY(decode_workflow_run(stored));
  if (run.issue) issue_task_run_changed(run.session_id, false);
  return run;
}

Result<RunSummary> stop_workflow_executor(const std::filesystem::path& database_path,
                                          std::string_view session_id, std::string_view run_id,
                                          std::uint64_t revision, const ExecutorStopHooks& hooks) {
  {
    // Declared before the guard, so the shared mutex is still owned here when the guard unlocks
    // it.
    auto admission = hooks.admission_lock(session_id);
    std::lock_guard hold(*admission);
    const std::uint64_t generation = hooks.close_send_fence(session_id);
    auto recorded = store::record_executor_stop(
        {database_path, std::string(run_id), std::string(session_id)}, revision);
    if (!recorded) {
      // No stop was recorded and the agent has not been touched, so messages may flow again. The
      // generation limits this to the fence closed above; one that has moved on since stays as it
      // is.
      hooks.reopen_send_fence(session_id, generation);
      return fail(recorded.error());
    }
    // A failure here leaves the fence closed: the agent may still run.
    QV_TRY_VOID(hooks.stop_agent(session_id));
    // Released only after the agent has stopped, so the workspace is not given up under an agent
    // that may still be using it.
    QV_TRY_VOID(hooks.release_workspace(session_id));
    hooks.reopen_send_fence(session_id, generation);
  }
  // The admission lock is already released. The summary is read afresh, and a run absent from the
  // session's list gives an error although its executor has been stopped.
  for (auto& summary : QV_TRY(list_session_runs(database_path, session_id))) {
    if (summary.id == run_id) return std::move(summary);
  }
  return fail(std::string(kRunNoLongerExists));
}

void add_run_control_commands(std::vector<command::Command>& commands,
                              ExecutorStopSource stop_hooks, SandboxReattach reattach) {
  using namespace command::arg;
  commands.push_back(command::make_command(
      "workflow_control", command::CommandKind::kAsynchronous,
      [stop_hooks, reattach](const std::string& session_id, const std::string& run_id,
                             const std::string& action, std::uint64_t revision,
                             shell::App* app) -> Result<command::Json> {
        // Called on the spot, so that an early return from a failed step leaves only this lambda
        // and still reaches the event below.
        auto controlled = [&]() -> Result<command::Json> {
          const auto path = QV_TRY(database_path());
          if (action == "stop_executor") {
            if (!stop_hooks) return fail(std::string(kStopExecutorUnavailable));
            const ExecutorStopHooks hooks = QV_TRY(stop_hooks(path));
            const RunSummary summary =
                QV_TRY(stop_workflow_executor(path, session_id, run_id, revision, hooks));
            return serialize_run_summary(summary);
          }
          intake::flush_judgement_writes();  // the run's judgements settle before it moves
          const WorkflowRun run =
              QV_TRY(control_workflow_run(path, session_id, run_id, action, revision));
          // A cloud workflow that goes on needs its session's agent linked.
          if (reattach && app && action != "pause" && run.sandbox && is_active(run.status))
            reattach(*app, session_id);
          return serialize_run_summary(summarize_run_records(run));
        }();
        if (app) (void)app->emit(kWorkflowChangedEvent, command::Json(session_id));
        return controlled;
      },
      text("sessionId"), text("runId"), text("action"), u64("revision"), app()));
}

}  // namespace quorvel::workflow::engine
