/*
 * Reads runs back from the store for lists, change polling and ownership checks. The listing
 * functions collect raw rows first, then decode each one, and a record that cannot be decoded is
 * quarantined and returned with its error so that the rest of the list still arrives.
 * read_changed_rows wraps this in a transaction with the change counter to give a page and the
 * cursor for the next one. The sandbox queries at the end take another path: they load active runs
 * in full and silently drop unreadable ones.
 */
#include "workflow/store/listings.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "workflow/store/codec.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow::store {
namespace {

// Separates two kinds of failure: a database error on the quarantine lookup fails the call, while
// a problem with the record itself returns the row with unreadable_error set and no run. Callers
// tell them apart by testing row.run.
Result<ListedRow> decode_row(Connection& connection, ListedRow row, std::string_view session_id,
                             const std::string& state) {
  auto quarantined =
      connection.prepare("SELECT error FROM corrupt_records WHERE source='runs' AND key=?");
  if (!quarantined) return fail(quarantined.error());
  quarantined->bind(1, row.id);
  // A record already quarantined is not decoded again; the error noted then is reported as it
  // stands.
  if (QV_TRY(quarantined->step())) {
    row.unreadable_error = quarantined->column_text(0);
    return row;
  }
  *quarantined = Statement();
  const auto unreadable = [&](const Error& error) {
    row.unreadable_error = error.chain();
    return row;
  };
  auto stored = parse_stored_json(state);
  if (!stored) return unreadable(stored.error());
  auto encoded = run_id_and_attempts(connection, *stored);
  if (!encoded) return unreadable(encoded.error());
  auto run = hydrate_workflow_run(connection, *stored, ReadForm::light);
  if (!run) return unreadable(run.error());
  // The stored state must agree with the columns it was selected by. Otherwise a state that
  // decodes well but belongs to another session, workspace or revision would be shown under this
  // row.
  if (run->id != row.id || run->session_id != session_id || run->workspace != row.workspace ||
      static_cast<std::int64_t>(run->revision) != row.revision) {
    return unreadable(Error::message(std::string(kIdentityDoesNotMatch)));
  }
  row.run = std::move(*run);
  row.encoded_attempts = std::move(*encoded);
  return row;
}

// Called for each row without a run, including those decode_row found already quarantined, whose
// recorded error is passed on again. Revision and detection time are read after the quarantine
// call, so the row carries what the tables hold at that point.
Result<void> set_aside(Connection& connection, ListedRow& row, const std::string& state) {
  QV_TRY_VOID(quarantine_record(connection, "runs", row.id, state, row.unreadable_error));
  auto revision = QV_TRY(connection.prepare("SELECT revision FROM runs WHERE id=?"));
  revision.bind(1, row.id);
  if (QV_TRY(revision.step())) row.revision = revision.column_int(0);
  auto detected =
      QV_TRY(connection.prepare("SELECT detected_at FROM corrupt_records WHERE source='runs' AND "
                                "key=?"));
  detected.bind(1, row.id);
  if (QV_TRY(detected.step())) {
    row.detected_at = static_cast<std::uint64_t>(std::max<std::int64_t>(detected.column_int(0), 0));
  }
  return ok();
}

}  // namespace

std::string unreadable_run_message(std::string_view error, bool active) {
  return fmt::format("Workflow record is unreadable: {}. The original evidence is preserved. {}",
                     error,
                     active ? "Stop the executor to release its workspace."
                            : "The executor has been stopped and its workspace released.");
}

Result<std::vector<ListedRow>> read_listed_runs(WorkflowStore& store, std::string_view session_id,
                                                std::optional<std::int64_t> cursor) {
  auto& connection = store.connection;
  // With no cursor, ?2 is NULL and the session's runs are all listed. With one, only runs that
  // have a change numbered above it are: cursor 7 brings in a run changed at 8 and leaves out one
  // last changed at 7.
  auto query = QV_TRY(connection.prepare(
      "SELECT id,workspace,active,revision,state FROM runs WHERE session=?1 AND (?2 IS NULL OR id "
      "IN (SELECT run_id FROM changes WHERE sequence>?2)) ORDER BY rowid DESC"));
  if (cursor && *cursor < 0) return fail(std::string(kInvalidChangeCursor));
  query.bind(1, session_id);
  if (cursor) {
    query.bind(2, *cursor);
  } else {
    query.bind_null(2);
  }
  struct Raw {
    ListedRow row;
    std::string state;
  };
  std::vector<Raw> raws;
  while (QV_TRY(query.step())) {
    ListedRow row;
    row.id = query.column_text(0);
    row.workspace = query.column_text(1);
    row.active = query.column_int(2) != 0;
    row.revision = query.column_int(3);
    raws.push_back({std::move(row), query.column_text(4)});
  }
  // Ends the read before the loop below, since set_aside writes through the same connection.
  query = Statement();
  std::vector<ListedRow> rows;
  rows.reserve(raws.size());
  for (auto& raw : raws) {
    ListedRow row = QV_TRY(decode_row(connection, std::move(raw.row), session_id, raw.state));
    if (!row.run) QV_TRY_VOID(set_aside(connection, row, raw.state));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::int64_t> read_change_counter(Connection& connection) {
  return connection.query_int("SELECT value FROM counters WHERE name='changes'");
}

Result<std::optional<ForeignWriter>> find_foreign_writer(Connection& connection,
                                                         std::string_view workspace,
                                                         std::string_view session_id) {
  // json_extract raises an error on malformed JSON, so json_valid guards it. An active run whose
  // state is malformed, or has no analysis member, counts as a writer, and so still claims the
  // workspace.
  auto query = QV_TRY(connection.prepare(
      "SELECT id,session FROM runs WHERE workspace=? AND active=1 AND session!=? AND CASE WHEN "
      "json_valid(state) THEN COALESCE(json_extract(state,'$.analysis'),0) ELSE 0 END=0"));
  query.bind(1, workspace).bind(2, session_id);
  if (!QV_TRY(query.step())) return std::optional<ForeignWriter>();
  return std::optional<ForeignWriter>(ForeignWriter{query.column_text(0), query.column_text(1)});
}

Result<ChangedRows> read_changed_rows(WorkflowStore& store, std::string_view session_id,
                                      std::optional<std::int64_t> cursor,
                                      const std::optional<std::string>& workspace) {
  auto& connection = store.connection;
  ChangedRows page;
  {
    // The counter and the rows are read in one transaction so that they agree. If a change could
    // land between them, the returned cursor might already be past it and the next call would miss
    // it.
    auto transaction = QV_TRY(Transaction::begin(connection));
    const std::int64_t head = QV_TRY(read_change_counter(connection));
    // Compared as unsigned: a negative cursor lies beyond any counter.
    const bool follow =
        cursor && static_cast<std::uint64_t>(*cursor) <= static_cast<std::uint64_t>(head);
    page.reset = !follow;
    page.rows = QV_TRY(read_listed_runs(store, session_id, follow ? cursor : std::nullopt));
    // Read again after the rows because setting unreadable ones aside writes within this
    // transaction, and the cursor should be taken after that.
    page.cursor = QV_TRY(read_change_counter(connection));
    QV_TRY_VOID(transaction.commit());
  }
  if (workspace) page.owner = QV_TRY(find_foreign_writer(connection, *workspace, session_id));
  return page;
}

Result<std::vector<std::string>> sessions_with_waiting_runs(Connection& connection) {
  // Here a malformed state counts as not waiting, the reverse of find_foreign_writer, where it
  // still counts as a writer.
  auto query = QV_TRY(connection.prepare(
      "SELECT DISTINCT session FROM runs WHERE active=1 AND CASE WHEN json_valid(state) THEN "
      "json_extract(state,'$.status') IN ('paused','needs_reconciliation') ELSE 0 END"));
  std::vector<std::string> sessions;
  while (QV_TRY(query.step())) sessions.push_back(query.column_text(0));
  return sessions;
}

Result<std::optional<std::string>> latest_run_workspace(WorkflowStore& store,
                                                        std::string_view session_id) {
  // Latest means last inserted, by rowid, and finished runs count as well.
  auto query = QV_TRY(store.connection.prepare(
      "SELECT workspace FROM runs WHERE session=? ORDER BY rowid DESC LIMIT 1"));
  query.bind(1, session_id);
  if (!QV_TRY(query.step())) return std::optional<std::string>();
  return std::optional<std::string>(query.column_text(0));
}

Result<std::vector<WorkflowRun>> load_active_runs(WorkflowStore& store,
                                                  const std::optional<std::string>& session_id) {
  // The ids are gathered and the query closed before any run is loaded, so no read is left open
  // during the loads.
  std::vector<std::pair<std::string, std::string>> ids;
  {
    auto query = QV_TRY(store.connection.prepare(
        "SELECT id,session FROM runs WHERE active=1 AND (?1 IS NULL OR session=?1) ORDER BY "
        "rowid DESC"));
    if (session_id) {
      query.bind(1, *session_id);
    } else {
      query.bind_null(1);
    }
    while (QV_TRY(query.step())) ids.emplace_back(query.column_text(0), query.column_text(1));
  }
  std::vector<WorkflowRun> runs;
  for (const auto& [id, session] : ids) {
    auto value = load_session_run(store, id, session, false);
    // A run that fails to load or decode is left out without an error, so the callers below see
    // only readable runs.
    if (!value) continue;
    auto run = decode_workflow_run(*value);
    if (run) runs.push_back(std::move(*run));
  }
  return runs;
}

bool is_working_sandbox_run(const WorkflowRun& run) {
  if (!run.sandbox) return false;
  if (run.status == WorkflowStatus::running || run.status == WorkflowStatus::cancelling) {
    return true;
  }
  // A paused run still counts while its last attempt is marked "running", because that attempt has
  // not ended yet. Once it settles, the paused run no longer counts.
  return run.status == WorkflowStatus::paused && !run.attempts.empty() &&
         run.attempts.back().status == "running";
}

Result<bool> has_working_sandbox_run(WorkflowStore& store,
                                     const std::optional<std::string>& session_id) {
  const auto runs = QV_TRY(load_active_runs(store, session_id));
  return std::any_of(runs.begin(), runs.end(), is_working_sandbox_run);
}

Result<std::vector<std::string>> waiting_cloud_workflow_sessions(WorkflowStore& store) {
  // The set lists a session once however many of its runs qualify, and gives the result in sorted
  // order.
  std::set<std::string> sessions;
  for (const auto& run : QV_TRY(load_active_runs(store, std::nullopt))) {
    if (is_working_sandbox_run(run)) sessions.insert(run.session_id);
  }
  return std::vector<std::string>(sessions.begin(), sessions.end());
}

}  // namespace quorvel::workflow::store
