#include "workflow/runs/run_loading.h"

#include "base/app_data_dir.h"

namespace quorvel::workflow {

Result<std::filesystem::path> workflow_database_path() {
  return store::workflow_database_path(QV_TRY(app_data_dir()));
}

namespace {

struct RunRow {
  std::string state;
  std::string workspace;
  std::int64_t revision = 0;
};

Result<RunRow> read_run_row(store::Connection& connection, std::string_view run_id,
                            std::string_view task_id) {
  auto read =
      connection.prepare("SELECT state,workspace,revision FROM runs WHERE id=? AND session=?");
  if (!read) return fail(Error::with_cause(std::string(kRunNotInTask), read.error()));
  read->bind(1, run_id).bind(2, task_id);
  auto found = read->step();
  if (!found) return fail(Error::with_cause(std::string(kRunNotInTask), found.error()));
  if (!*found) return fail(std::string(kRunNotInTask));
  return RunRow{read->column_text(0), read->column_text(1), read->column_int(2)};
}

}  // namespace

Result<store::Json> load_run_row(store::Connection& connection, std::string_view run_id,
                                 std::string_view task_id) {
  const RunRow row = QV_TRY(read_run_row(connection, run_id, task_id));
  return store::decode_run_state(row.state, run_id, task_id, row.workspace, row.revision);
}

Result<WorkflowRun> load_run_unless_quarantined(store::Connection& connection,
                                                std::string_view run_id, std::string_view task_id) {
  const RunRow row = QV_TRY(read_run_row(connection, run_id, task_id));
  // Before the row check: quarantining raises the row's revision past the
  // record's, so a quarantined record never matches its row.
  if (QV_TRY(store::run_is_quarantined(connection, run_id))) {
    return fail(std::string(kRunQuarantined));
  }
  const store::Json stored = QV_TRY(
      store::decode_run_state(row.state, run_id, task_id, row.workspace, row.revision));
  return store::hydrate_workflow_run(connection, stored, store::ReadForm::light);
}

Result<std::vector<RunStatusRow>> list_run_statuses(store::Connection& connection,
                                                    std::string_view task_id) {
  auto query = QV_TRY(connection.prepare(
      "SELECT id,workspace,CASE WHEN json_valid(state) THEN json_extract(state,'$.status') END,"
      "CASE WHEN json_valid(state) THEN COALESCE(json_extract(state,'$.analysis'),0) ELSE 0 END "
      "FROM runs WHERE session=? ORDER BY rowid DESC"));
  query.bind(1, task_id);
  std::vector<RunStatusRow> rows;
  while (QV_TRY(query.step())) {
    RunStatusRow row{query.column_text(0), query.column_text(1), std::nullopt, false};
    if (!query.column_is_null(2)) row.status = query.column_text(2);
    row.analysis = !query.column_is_null(3) && query.column_int(3) != 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<ActiveRun>> select_active_runs(store::WorkflowStore& store,
                                                  const std::optional<std::string>& session) {
  std::vector<std::pair<std::string, std::string>> ids;
  {
    auto query = QV_TRY(store.connection.prepare(
        "SELECT id,session FROM runs WHERE active=1 AND (?1 IS NULL OR session=?1) "
        "ORDER BY rowid DESC"));
    if (session) {
      query.bind(1, *session);
    } else {
      query.bind_null(1);
    }
    while (QV_TRY(query.step())) ids.emplace_back(query.column_text(0), query.column_text(1));
  }
  std::vector<ActiveRun> runs;
  runs.reserve(ids.size());
  for (auto& [id, owner] : ids) {
    auto run = store::load_session_run(store, id, owner, false);
    runs.push_back({std::move(id), std::move(owner), std::move(run)});
  }
  return runs;
}

}  // namespace quorvel::workflow
