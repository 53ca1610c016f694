/*
 * Turns rows from the workflow store into the summaries that the interface lists. The functions
 * that take a database path open their own store, read through it and let it go on return;
 * list_runs_since_cursor works on a store the caller already holds, so one handle can serve
 * several sessions. A failed open or read ends the call with that error, while a row that cannot
 * be decoded still yields a summary.
 */
#include "workflow/summaries/run_views.h"

namespace quorvel::workflow {
namespace {

// Gives one summary per row, in row order. It has no error path, since listed_row_summary answers
// a bad row with its placeholder.
std::vector<RunSummary> summaries_of(const std::vector<store::ListedRow>& rows,
                                     std::string_view session_id) {
  std::vector<RunSummary> summaries;
  summaries.reserve(rows.size());
  for (const auto& row : rows) summaries.push_back(listed_row_summary(row, session_id));
  return summaries;
}

Result<store::WorkflowStore> open_store(const std::filesystem::path& database_path) {
  return store::open_workflow_store(database_path, store::current_host_epoch());
}

}  // namespace

Result<std::vector<RunSummary>> list_runs_since_cursor(store::WorkflowStore& store,
                                                       std::string_view session_id,
                                                       std::optional<std::int64_t> cursor) {
  return summaries_of(QV_TRY(store::read_listed_runs(store, session_id, cursor)), session_id);
}

Result<std::vector<RunSummary>> list_session_runs(const std::filesystem::path& database_path,
                                                  std::string_view session_id) {
  auto store = QV_TRY(open_store(database_path));
  return list_runs_since_cursor(store, session_id, std::nullopt);
}

Result<RunChangesPage> read_run_changes(const std::filesystem::path& database_path,
                                        std::string_view session_id,
                                        std::optional<std::int64_t> cursor,
                                        const std::optional<std::string>& workspace) {
  auto store = QV_TRY(open_store(database_path));
  auto rows = QV_TRY(store::read_changed_rows(store, session_id, cursor, workspace));
  // The cursor and reset flag pass through as the store gave them, even when no row changed.
  return RunChangesPage{summaries_of(rows.rows, session_id), rows.cursor, rows.reset,
                        std::move(rows.owner)};
}

// Reads each session's full list and filters it here. One session that fails to read fails the
// whole call, with no partial list.
Result<std::vector<RunSummary>> list_waiting_runs(const std::filesystem::path& database_path) {
  auto store = QV_TRY(open_store(database_path));
  std::vector<RunSummary> waiting;
  for (const auto& session : QV_TRY(store::sessions_with_waiting_runs(store.connection))) {
    for (auto& summary : QV_TRY(list_runs_since_cursor(store, session, std::nullopt))) {
      // An unreadable record's placeholder reads as needing reconciliation,
      // but nothing can be reconciled or resumed from it.
      if (summary.corruption) continue;
      if (summary.status == WorkflowStatus::paused ||
          summary.status == WorkflowStatus::needs_reconciliation) {
        waiting.push_back(std::move(summary));
      }
    }
  }
  return waiting;
}

}  // namespace quorvel::workflow
