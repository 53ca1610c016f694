/*
 * Reads and writes the single lease row of a workspace. Letting go sets `active` to 0 and keeps
 * the row, so a reader must look at the flag as well as the row's presence. No transaction is
 * opened here: a check followed by a write is atomic only inside one the caller holds.
 */
#include "workflow/store/tool_leases.h"

namespace quorvel::workflow::store {

Result<std::optional<ToolLeaseRow>> read_tool_lease(Connection& connection,
                                                    std::string_view workspace) {
  auto current =
      QV_TRY(connection.prepare("SELECT owner,calls,active FROM tool_leases WHERE workspace=?"));
  current.bind(1, workspace);
  if (!QV_TRY(current.step())) return std::optional<ToolLeaseRow>();
  return std::optional<ToolLeaseRow>(
      ToolLeaseRow{current.column_text(0), current.column_text(1), current.column_int(2) != 0});
}

Result<void> take_tool_lease(Connection& connection, std::string_view workspace,
                             std::string_view owner, std::string_view calls,
                             std::string_view host_epoch) {
  // The conflict clause overwrites the row even when another owner's lease is active, so the
  // caller must decide beforehand whether it may take it. The values rely on the table's column
  // order, with the literal 1 as `active`.
  auto take = QV_TRY(connection.prepare(
      "INSERT INTO tool_leases VALUES (?1,?2,?3,1,?4) ON CONFLICT(workspace) DO UPDATE SET "
      "owner=excluded.owner,calls=excluded.calls,active=1,epoch=excluded.epoch"));
  take.bind(1, workspace).bind(2, owner).bind(3, calls).bind(4, host_epoch);
  QV_TRY_VOID(take.run());
  return ok();
}

Result<std::optional<std::string>> held_tool_lease_calls(Connection& connection,
                                                         std::string_view workspace,
                                                         std::string_view owner) {
  auto current = QV_TRY(connection.prepare(
      "SELECT calls FROM tool_leases WHERE workspace=? AND owner=? AND active=1"));
  current.bind(1, workspace).bind(2, owner);
  if (!QV_TRY(current.step())) return std::optional<std::string>();
  return std::optional<std::string>(current.column_text(0));
}

Result<void> update_tool_lease_calls(Connection& connection, std::string_view workspace,
                                     std::string_view owner, std::string_view calls, bool held) {
  // When `owner` does not match, no row changes and the call still succeeds.
  auto update = QV_TRY(
      connection.prepare("UPDATE tool_leases SET calls=?,active=? WHERE workspace=? AND owner=?"));
  update.bind(1, calls).bind(2, std::int64_t{held ? 1 : 0}).bind(3, workspace).bind(4, owner);
  QV_TRY_VOID(update.run());
  return ok();
}

}  // namespace quorvel::workflow::store
