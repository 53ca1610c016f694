/*
 * Appends a batch of check outcomes and trims the table in a single transaction, which commits
 * only after the inserts and the delete have succeeded.
 */
#include "workflow/store/check_history.h"

namespace quorvel::workflow::store {

Result<void> record_check_history(Connection& connection,
                                  const std::vector<CheckHistoryRow>& rows) {
  if (rows.empty()) return ok();
  auto transaction = QV_TRY(Transaction::begin(connection, Transaction::Kind::deferred));
  auto insert = QV_TRY(connection.prepare(
      "INSERT INTO check_history(workspace,command,kind,at,outcome) VALUES (?1,?2,?3,?4,?5)"));
  for (const auto& row : rows) {
    insert.bind(1, row.workspace)
        .bind(2, row.command)
        .bind(3, row.kind)
        .bind(4, row.at)
        .bind(5, row.outcome);
    QV_TRY_VOID(insert.execute());
    QV_TRY_VOID(insert.reset());
  }
  insert = Statement();
  // With 50,010 as the highest id, ids up to 10 go; gaps in the ids leave fewer rows than the
  // limit.
  auto cut = QV_TRY(connection.prepare(
      "DELETE FROM check_history WHERE id <= (SELECT MAX(id) FROM check_history) - ?1"));
  cut.bind(1, kCheckHistoryRows);
  QV_TRY_VOID(cut.execute());
  cut = Statement();
  return transaction.commit();
}

}  // namespace quorvel::workflow::store
