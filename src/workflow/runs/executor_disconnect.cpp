#include "workflow/runs/executor_disconnect.h"

#include <algorithm>

#include "base/log.h"
#include "workflow/runs/run_loading.h"

namespace quorvel::workflow {
namespace {

constexpr std::string_view kLogTarget = "qib_lib::workflow::runs";

std::string text_member(const store::Json& value, const char* key) {
  if (!value.is_object()) return {};
  const auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool carries_issue(const store::Json& run) {
  const auto found = run.find("issue");
  return found != run.end() && !found->is_null();
}

// Interrupts the listed runs that `keep_run` keeps, in order. A run that is
// quarantined (now, or found unreadable by the listing) is logged and skipped.
Result<void> interrupt_runs(store::WorkflowStore& store, std::string_view session_id,
                            const std::function<bool(const store::Json&)>& keep_run,
                            const DisconnectNeighbours& neighbours) {
  bool issue_changed = false;
  for (const auto& listed : QV_TRY(select_active_runs(store, std::string(session_id)))) {
    if (listed.run) {
      if (!store::is_active_status(text_member(*listed.run, "status"))) continue;
      if (!keep_run(*listed.run)) continue;
    }
    auto changed =
        store::transition_run(store, listed.id, session_id, store::interrupt_run_for_lost_executor,
                              store::TransitionKind::settling);
    if (!changed) {
      if (!QV_TRY(store::run_is_quarantined(store.connection, listed.id))) {
        return fail(changed.error());
      }
      log::warn(kLogTarget, "[workflow] could not disconnect {}: {}", listed.id,
                changed.error().chain());
      continue;
    }
    issue_changed = issue_changed || (listed.run && carries_issue(*listed.run));
  }
  if (issue_changed && neighbours.issue_run_changed) {
    neighbours.issue_run_changed(std::string(session_id));
  }
  return ok();
}

}  // namespace

Result<void> disconnect_workflow_executor(const std::filesystem::path& database_path,
                                          std::string_view session_id,
                                          const std::optional<std::string>& driver,
                                          const DisconnectNeighbours& neighbours) {
  if (neighbours.flush_judgement_writes) neighbours.flush_judgement_writes();
  auto store = QV_TRY(store::open_workflow_store(database_path, store::current_host_epoch()));
  return interrupt_runs(
      store, session_id,
      [&](const store::Json& run) { return !driver || text_member(run, "driver") == *driver; },
      neighbours);
}

Result<void> write_run_transition(const std::filesystem::path& database_path,
                                  std::string_view task_id, const std::vector<std::string>& keep,
                                  const DisconnectNeighbours& neighbours) {
  auto store = QV_TRY(store::open_workflow_store(database_path, store::current_host_epoch()));
  return interrupt_runs(
      store, task_id,
      [&](const store::Json& run) {
        return std::find(keep.begin(), keep.end(), text_member(run, "driver")) == keep.end();
      },
      neighbours);
}

}  // namespace quorvel::workflow
