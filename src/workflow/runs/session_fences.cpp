#include "workflow/runs/session_fences.h"

#include "base/json_members.h"
#include "base/log.h"
#include "workflow/engine/run_control.h"
#include "workflow/log_targets.h"
#include "workflow/runs/run_loading.h"
#include "workflow/store/run_rows.h"

namespace quorvel::workflow {
namespace {

Result<store::WorkflowStore> open_store(const std::filesystem::path& database_path) {
  return store::open_workflow_store(database_path, store::current_host_epoch());
}

}  // namespace

Result<void> cancel_unfinished_run(store::Json& value) {
  WorkflowRun run = QV_TRY(decode_workflow_run(value));
  // At the revision just read, so the revision test always passes.
  QV_TRY_VOID(engine::apply_run_control(run, "cancel", run.revision, store::now_unix_ms()));
  value = QV_TRY(serialize_workflow_run(run));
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
    auto cancelled = transition_noting_issue(store, listed.id, session_id, cancel,
                                             store::TransitionKind::full, issue_changed);
    if (cancelled) continue;
    // A run whose evidence the transition could not read is quarantined by
    // it; the release deactivates it, so it must not stop the fence.
    if (!QV_TRY(store::run_is_quarantined(store.connection, listed.id)))
      return fail(cancelled.error());
    log::warn(kRunsLogTarget, "[workflow] could not fence {}: {}", listed.id,
              cancelled.error().chain());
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
