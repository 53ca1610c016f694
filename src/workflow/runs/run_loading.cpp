/*
 * Reads stored runs through the store layer and turns its rows into checked values for callers.
 * The single-run reads share one row lookup by run and task, and then decode the state against
 * that row's workspace and revision. Listing active runs keeps a failure beside the run it
 * concerns.
 */
#include "workflow/runs/run_loading.h"

#include "base/app_data_dir.h"
#include "workflow/store/run_rows.h"

namespace quorvel::workflow {

Result<std::filesystem::path> workflow_database_path() {
  return store::workflow_database_path(QV_TRY(app_data_dir()));
}

namespace {

// A failed lookup and a missing row give the same sentence; only the failed one carries the
// store's error as its cause.
Result<store::StoredRunRow> read_run_row(store::Connection& connection, std::string_view run_id,
                                         std::string_view task_id) {
  auto found = store::stored_run_row(connection, run_id, task_id);
  if (!found) return fail(Error::with_cause(std::string(kRunNotInTask), found.error()));
  if (!*found) return fail(std::string(kRunNotInTask));
  return std::move(**found);
}

}  // namespace

Result<store::Json> load_run_row(store::Connection& connection, std::string_view run_id,
                                 std::string_view task_id) {
  const store::StoredRunRow row = QV_TRY(read_run_row(connection, run_id, task_id));
  return store::decode_run_state(row.state, run_id, task_id, row.workspace, row.revision);
}

Result<WorkflowRun> load_run_unless_quarantined(store::Connection& connection,
                                                std::string_view run_id, std::string_view task_id) {
  const store::StoredRunRow row = QV_TRY(read_run_row(connection, run_id, task_id));
  // Before the row check: quarantining raises the row's revision past the
  // record's, so a quarantined record never matches its row.
  if (QV_TRY(store::run_is_quarantined(connection, run_id))) {
    return fail(std::string(kRunQuarantined));
  }
  const store::Json stored =
      QV_TRY(store::decode_run_state(row.state, run_id, task_id, row.workspace, row.revision));
  return store::hydrate_workflow_run(connection, stored, store::ReadForm::light);
}

Result<std::vector<RunStatusRow>> list_run_statuses(store::Connection& connection,
                                                    std::string_view task_id) {
  return store::run_status_rows(connection, task_id);
}

// Fails as a whole only when the ids cannot be read.
Result<std::vector<ActiveRun>> select_active_runs(store::WorkflowStore& store,
                                                  const std::optional<std::string>& session) {
  auto ids = QV_TRY(store::active_run_ids(store.connection, session));
  std::vector<ActiveRun> runs;
  runs.reserve(ids.size());
  for (auto& [id, owner] : ids) {
    // The result is kept unopened, so one unreadable run does not end the listing. The load must
    // come before the next line, which moves id and owner away.
    auto run = store::load_session_run(store, id, owner, false);
    runs.push_back({std::move(id), std::move(owner), std::move(run)});
  }
  return runs;
}

}  // namespace quorvel::workflow
