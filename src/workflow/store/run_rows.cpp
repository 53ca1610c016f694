/*
 * Answers questions about the `runs` table with SQL alone and writes the fences and retirements
 * kept beside it. The reads decode no record in C++: they return the stored text or let SQLite
 * pick single members out of it with `json_extract`, behind a `json_valid` guard so that an
 * unreadable record does not fail a whole query. Database errors come back through `QV_TRY`, while
 * a missing row is an ordinary empty result. No function here opens a transaction, so a caller
 * that needs several of them to take effect together must hold one.
 */
#include "workflow/store/run_rows.h"

namespace quorvel::workflow::store {
namespace {

// `json_extract` raises an error on malformed JSON, hence the `json_valid` guard. An unreadable
// record and one without the member both yield 0 and so count as writers; a record with
// `"analysis":true` yields 1 and is left out.
constexpr std::string_view kNotAnalysis =
    "CASE WHEN json_valid(state) THEN COALESCE(json_extract(state,'$.analysis'),0) ELSE 0 END=0";

// Binds the texts in order to parameters 1, 2 and so on, so the list must follow the order of the
// placeholders in `sql`.
Result<void> run_statement(Connection& connection, std::string_view sql,
                           std::initializer_list<std::string_view> texts) {
  auto statement = QV_TRY(connection.prepare(sql));
  int index = 1;
  for (const auto text : texts) statement.bind(index++, text);
  return statement.execute();
}

}  // namespace

Result<std::optional<StoredRunRow>> stored_run_row(Connection& connection, std::string_view run_id,
                                                   std::string_view session_id) {
  auto read = QV_TRY(
      connection.prepare("SELECT state,workspace,revision FROM runs WHERE id=? AND session=?"));
  read.bind(1, run_id).bind(2, session_id);
  if (!QV_TRY(read.step())) return std::optional<StoredRunRow>();
  return std::optional<StoredRunRow>(
      StoredRunRow{read.column_text(0), read.column_text(1), read.column_int(2)});
}

Result<bool> session_has_run(Connection& connection, std::string_view run_id,
                             std::string_view session_id) {
  auto query =
      QV_TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM runs WHERE id=? AND session=?)"));
  query.bind(1, run_id).bind(2, session_id);
  return QV_TRY(query.step()) && query.column_int(0) != 0;
}

Result<std::vector<RunStatusRow>> run_status_rows(Connection& connection,
                                                  std::string_view session_id) {
  // Without ELSE the status CASE gives NULL for a record that is not JSON, the same as for a
  // record without a status; both leave `status` unset below. Rows come in descending rowid, which
  // stands for newest first.
  auto query = QV_TRY(connection.prepare(
      "SELECT id,workspace,CASE WHEN json_valid(state) THEN json_extract(state,'$.status') END,"
      "CASE WHEN json_valid(state) THEN COALESCE(json_extract(state,'$.analysis'),0) ELSE 0 END "
      "FROM runs WHERE session=? ORDER BY rowid DESC"));
  query.bind(1, session_id);
  std::vector<RunStatusRow> rows;
  while (QV_TRY(query.step())) {
    RunStatusRow row{query.column_text(0), query.column_text(1), std::nullopt, false};
    if (!query.column_is_null(2)) row.status = query.column_text(2);
    row.analysis = !query.column_is_null(3) && query.column_int(3) != 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<ActiveRunId>> active_run_ids(Connection& connection,
                                                const std::optional<std::string>& session_id) {
  // `?1` appears twice but is bound once. A bound NULL makes the first test true for each row,
  // which turns the session filter off.
  auto query = QV_TRY(connection.prepare(
      "SELECT id,session FROM runs WHERE active=1 AND (?1 IS NULL OR session=?1) "
      "ORDER BY rowid DESC"));
  if (session_id) {
    query.bind(1, *session_id);
  } else {
    query.bind_null(1);
  }
  std::vector<ActiveRunId> runs;
  while (QV_TRY(query.step())) runs.push_back({query.column_text(0), query.column_text(1)});
  return runs;
}

Result<bool> has_active_run(Connection& connection, std::string_view session_id,
                            bool running_only) {
  // With `running_only` a paused run does not count, and neither does a record that is not JSON.
  // Without it the `active` column alone decides, so such rows do count.
  auto query = QV_TRY(connection.prepare(
      running_only
          ? "SELECT EXISTS(SELECT 1 FROM runs WHERE session=? AND active=1 AND CASE WHEN "
            "json_valid(state) THEN json_extract(state,'$.status') IN ('running','cancelling') "
            "ELSE 0 END)"
          : "SELECT EXISTS(SELECT 1 FROM runs WHERE session=? AND active=1)"));
  query.bind(1, session_id);
  return QV_TRY(query.step()) && query.column_int(0) != 0;
}

Result<std::optional<WorkspaceRun>> active_workspace_run(Connection& connection,
                                                         std::string_view workspace,
                                                         WorkspaceRuns which) {
  // There is no ORDER BY, so if several rows match, which one is returned is up to SQLite.
  const std::string sql =
      which == WorkspaceRuns::kAny
          ? std::string("SELECT id,session,state FROM runs WHERE workspace=? AND active=1 LIMIT 1")
          : "SELECT id,session,state FROM runs WHERE workspace=? AND active=1 AND " +
                std::string(kNotAnalysis);
  auto query = QV_TRY(connection.prepare(sql));
  query.bind(1, workspace);
  if (!QV_TRY(query.step())) return std::optional<WorkspaceRun>();
  return std::optional<WorkspaceRun>(
      WorkspaceRun{query.column_text(0), query.column_text(1), query.column_text(2)});
}

Result<std::vector<std::string>> active_analysis_states(Connection& connection,
                                                        std::string_view workspace) {
  auto query = QV_TRY(connection.prepare(
      "SELECT state FROM runs WHERE workspace=? AND active=1 AND json_valid(state) AND "
      "COALESCE(json_extract(state,'$.analysis'),0)<>0"));
  query.bind(1, workspace);
  std::vector<std::string> states;
  while (QV_TRY(query.step())) states.push_back(query.column_text(0));
  return states;
}

Result<std::optional<std::string>> newest_writer_run_id(Connection& connection,
                                                        std::string_view session_id,
                                                        std::string_view workspace) {
  auto query =
      QV_TRY(connection.prepare("SELECT id FROM runs WHERE session=? AND workspace=? AND " +
                                std::string(kNotAnalysis) + " ORDER BY rowid DESC LIMIT 1"));
  query.bind(1, session_id).bind(2, workspace);
  if (!QV_TRY(query.step())) return std::optional<std::string>();
  return std::optional<std::string>(query.column_text(0));
}

Result<std::int64_t> session_fence_generation(Connection& connection, std::string_view session_id) {
  auto fence = QV_TRY(connection.prepare("SELECT generation FROM session_fences WHERE session=?"));
  fence.bind(1, session_id);
  return QV_TRY(fence.step()) ? fence.column_int(0) : std::int64_t{0};
}

// The first fence of a session inserts generation 1, the next raises it to 2. `max` keeps
// `retired` at 1 once it is set, so a later call with `retire` false cannot undo a retirement.
Result<void> fence_session(Connection& connection, std::string_view session_id,
                           const std::optional<std::string>& workspace_key, bool retire) {
  {
    auto fence = QV_TRY(connection.prepare(
        "INSERT INTO session_fences VALUES (?1,1,?2) ON CONFLICT(session) DO UPDATE SET "
        "generation=generation+1,retired=max(retired,excluded.retired)"));
    fence.bind(1, session_id).bind(2, std::int64_t{retire ? 1 : 0});
    QV_TRY_VOID(fence.execute());
  }
  if (!workspace_key) return ok();
  // The given workspace is added separately because the session may have no run on it, in which
  // case the SELECT below would miss it. OR IGNORE lets workspaces that are already retired pass.
  QV_TRY_VOID(run_statement(connection, "INSERT OR IGNORE INTO retired_workspaces VALUES (?,?)",
                            {session_id, *workspace_key}));
  return run_statement(connection,
                       "INSERT OR IGNORE INTO retired_workspaces SELECT session,workspace "
                       "FROM runs WHERE session=?",
                       {session_id});
}

Result<void> retire_scope(Connection& connection, std::string_view session_id,
                          std::string_view scope_id) {
  QV_TRY_VOID(run_statement(connection, "INSERT OR IGNORE INTO retired_scopes VALUES (?,?)",
                            {session_id, scope_id}));
  // Lease owners are matched by prefix, with the closing slash included: scope `a` of session `s1`
  // matches `s1/a/...` but not `s1/ab/...`. Comparing with `substr` rather than LIKE keeps `%` and
  // `_` in an id from acting as wildcards.
  return run_statement(connection,
                       "UPDATE tool_leases SET active=0 WHERE substr(owner,1,length(?1))=?1",
                       {std::string(session_id) + "/" + std::string(scope_id) + "/"});
}

}  // namespace quorvel::workflow::store
