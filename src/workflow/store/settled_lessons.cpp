/*
 * Upserts one row that marks a lesson as settled, stamped with the current time, so settling it
 * again overwrites the earlier row.
 */
#include "workflow/store/settled_lessons.h"

#include "workflow/store/runs.h"

namespace quorvel::workflow::store {

Result<void> record_settled_lesson(Connection& connection, std::string_view workspace,
                                   std::string_view id, std::string_view how) {
  auto statement = QV_TRY(connection.prepare(
      "INSERT OR REPLACE INTO lessons_settled(workspace,id,how,at) VALUES (?1,?2,?3,?4)"));
  // A failed bind is remembered by the statement and comes out of `execute`, so the chain needs no
  // checks.
  statement.bind(1, workspace)
      .bind(2, id)
      .bind(3, how)
      .bind(4, static_cast<std::int64_t>(now_unix_ms()));
  return statement.execute();
}

}  // namespace quorvel::workflow::store
