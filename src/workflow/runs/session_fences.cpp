#include "workflow/runs/session_fences.h"

#include "base/json_members.h"
#include "workflow/runs/run_loading.h"
#include "workflow/store/run_rows.h"

namespace quorvel::workflow {
namespace {

Result<store::WorkflowStore> open_store(const std::filesystem::path& database_path) {
  return store::open_workflow_store(database_path, store::current_host_epoch());
}

}  // namespace

Result<void> cancel_unfinished_run(store::Json& run) {
  if (!store::is_active_status(json::text_or_empty(run, "status"))) return ok();
  const auto attempts = run.find("attempts");
  const bool running = attempts != run.end() && attempts->is_array() && !attempts->empty() &&
                       json::text_or_empty(attempts->back(), "status") == "running";
  run["status"] = running ? "cancelling" : "cancelled";
  run["reason"] = "Cancelled by the user";
  return ok();
}

Result<void> fence_session_workflows(const std::filesystem::path& database_path,
                                     std::string_view session_id,
                                     const std::optional<std::string>& workspace_key, bool retire,
                                     const CancelControl& cancel,
                                     const IssueRunNotifier& issue_run_changed) {
  auto store = QV_TRY(open_store(database_path));
  QV_TRY_VOID(store::fence_session(store.connection, session_id, workspace_key, retire));
  bool issue_changed = false;
  for (const auto& listed : QV_TRY(select_active_runs(store, std::string(session_id)))) {
    // Unreadable and quarantined records are set aside by the listing and
    // cannot be driven; the raised generation already fences them.
    if (!listed.run) continue;
    if (!store::is_active_status(json::text_or_empty(*listed.run, "status"))) continue;
    QV_TRY_VOID(transition_noting_issue(store, listed.id, session_id, cancel,
                                        store::TransitionKind::full, issue_changed));
  }
  if (issue_changed && issue_run_changed) issue_run_changed(std::string(session_id), false);
  return ok();
}

Result<void> release_session_workspace(const std::filesystem::path& database_path,
                                       std::string_view session_id,
                                       const std::function<void()>& flush_judgement_writes) {
  if (flush_judgement_writes) flush_judgement_writes();
  auto store = QV_TRY(open_store(database_path));
  return store::release_session_runs(store, session_id);
}

Result<void> retire_workflow_scope(const std::filesystem::path& database_path,
                                   std::string_view session_id, std::string_view scope_id) {
  auto store = QV_TRY(open_store(database_path));
  return store::retire_scope(store.connection, session_id, scope_id);
}

}  // namespace quorvel::workflow
