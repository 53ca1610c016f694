/*
 * Marks a session's active runs as interrupted once their executor is gone. Both entry points open
 * a store and give interrupt_runs a filter on the run's driver: one picks a given driver, the
 * other spares a list of them. interrupt_runs carries a single flag through all its calls of
 * transition_noting_issue and looks at it after the loop, which is why the issue tasks hear of a
 * pass at most once.
 */
#include "workflow/runs/executor_disconnect.h"

#include <algorithm>

#include "base/json_members.h"
#include "base/log.h"
#include "workflow/engine/issue_tasks.h"
#include "workflow/log_targets.h"
#include "workflow/runs/run_loading.h"

namespace quorvel::workflow {
namespace {

// An explicit null counts as no issue, just like a missing key.
bool carries_issue(const store::Json& run) {
  const auto found = run.find("issue");
  return found != run.end() && !found->is_null();
}

// -1 stands for a missing or non-integer revision, so two such runs compare as unchanged.
std::int64_t revision_of(const store::Json& run) {
  const auto found = run.find("revision");
  return found != run.end() && found->is_number_integer() ? found->get<std::int64_t>() : -1;
}

// Interrupts the listed runs that `keep_run` keeps, in order. A run that is
// quarantined (now, or found unreadable by the listing) is logged and skipped.
Result<void> interrupt_runs(store::WorkflowStore& store, std::string_view session_id,
                            const std::function<bool(const store::Json&)>& keep_run,
                            const DisconnectNeighbours& neighbours) {
  bool issue_changed = false;
  for (const auto& listed : QV_TRY(select_active_runs(store, std::string(session_id)))) {
    // An entry without a readable run skips both filters, which need its fields, and goes straight
    // to the transition.
    if (listed.run) {
      if (!store::is_active_status(json::text_or_empty(*listed.run, "status"))) continue;
      if (!keep_run(*listed.run)) continue;
    }
    auto changed = transition_noting_issue(store, listed.id, session_id,
                                           store::interrupt_run_for_lost_executor,
                                           store::TransitionKind::settling, issue_changed);
    if (!changed) {
      // Asked only after a failure, to tell a bad record, which the pass can step over, from a
      // failing store, which ends it. Returning here also skips the notice after the loop, even
      // when earlier runs were changed.
      if (!QV_TRY(store::run_is_quarantined(store.connection, listed.id))) {
        return fail(changed.error());
      }
      log::warn(kRunsLogTarget, "[workflow] could not disconnect {}: {}", listed.id,
                changed.error().chain());
      continue;
    }
  }
  if (issue_changed && neighbours.issue_run_changed) {
    neighbours.issue_run_changed(std::string(session_id), false);
  }
  return ok();
}

}  // namespace

void tell_issue_tasks(const std::string& session_id, bool completed) {
  engine::issue_task_run_changed(session_id, completed);
}

Result<store::Json> transition_noting_issue(store::WorkflowStore& store, std::string_view run_id,
                                            std::string_view session_id,
                                            const store::RunOperation& operation,
                                            store::TransitionKind kind, bool& issue_changed) {
  // The run as the transaction read it: a revision that stays put means
  // the transition wrote nothing.
  std::int64_t read_revision = -1;
  bool from_issue = false;
  auto changed = store::transition_run(
      store, run_id, session_id,
      [&](store::Json& run) {
        // Both facts are noted before operation runs, because it may alter the run in place.
        read_revision = revision_of(run);
        from_issue = carries_issue(run);
        return operation(run);
      },
      kind);
  // A run read at revision 4 and returned at 5 sets the flag; 4 and 4 leaves it. The flag is never
  // cleared here, so one variable can collect over many runs and must start as false.
  if (changed && from_issue && revision_of(*changed) != read_revision) issue_changed = true;
  return changed;
}

Result<void> disconnect_workflow_executor(const std::filesystem::path& database_path,
                                          std::string_view session_id,
                                          const std::optional<std::string>& driver,
                                          const DisconnectNeighbours& neighbours) {
  if (neighbours.flush_judgement_writes) neighbours.flush_judgement_writes();
  auto store = QV_TRY(store::open_workflow_store(database_path, store::current_host_epoch()));
  return interrupt_runs(
      store, session_id,
      [&](const store::Json& run) {
        // No driver at all selects every active run of the session.
        return !driver || json::text_or_empty(run, "driver") == *driver;
      },
      neighbours);
}

Result<void> write_run_transition(const std::filesystem::path& database_path,
                                  std::string_view task_id, const std::vector<std::string>& keep,
                                  const DisconnectNeighbours& neighbours) {
  auto store = QV_TRY(store::open_workflow_store(database_path, store::current_host_epoch()));
  return interrupt_runs(
      store, task_id,
      [&](const store::Json& run) {
        // An empty keep spares nothing: every active run of the task is interrupted.
        return std::find(keep.begin(), keep.end(), json::text_or_empty(run, "driver")) ==
               keep.end();
      },
      neighbours);
}

}  // namespace quorvel::workflow
