/*
 * Reads stored state texts by key or as a page and hands them back undecoded. A missing row gives
 * an empty optional or a shorter list, while a failed prepare or step comes back as an error.
 */
#include "workflow/store/checkpoint_rows.h"

namespace quorvel::workflow::store {

Result<std::optional<std::string>> stored_attempt_state(Connection& connection,
                                                        std::string_view run_id,
                                                        std::string_view attempt_id) {
  auto read = QV_TRY(connection.prepare("SELECT state FROM attempts WHERE run_id=? AND id=?"));
  read.bind(1, run_id).bind(2, attempt_id);
  if (!QV_TRY(read.step())) return std::optional<std::string>();
  return std::optional<std::string>(read.column_text(0));
}

Result<std::optional<std::string>> stored_checkpoint_state(Connection& connection,
                                                           std::string_view run_id,
                                                           std::int64_t revision) {
  auto query = QV_TRY(connection.prepare("SELECT state FROM events WHERE run_id=? AND revision=?"));
  query.bind(1, run_id).bind(2, revision);
  if (!QV_TRY(query.step())) return std::optional<std::string>();
  return std::optional<std::string>(query.column_text(0));
}

Result<std::vector<std::pair<std::int64_t, std::string>>> checkpoint_page_rows(
    Connection& connection, std::string_view run_id, std::optional<std::int64_t> before) {
  // Rows whose JSON has a non-null top-level kind are left out. Text that is not valid JSON stays
  // in the page, and the CASE keeps json_extract from raising an error on it. The bound is
  // exclusive: with 8 as `before`, revision 7 is the highest that can appear.
  auto query = QV_TRY(connection.prepare(
      "SELECT revision,state FROM events WHERE run_id=?1 AND (?2 IS NULL OR revision<?2) AND "
      "CASE WHEN json_valid(state) THEN json_extract(state,'$.kind') IS NULL ELSE 1 END ORDER "
      "BY revision DESC LIMIT 101"));
  query.bind(1, run_id);
  if (before) {
    query.bind(2, *before);
  } else {
    // A null bound makes the first half of the OR true, so the page starts at the newest row.
    query.bind_null(2);
  }
  std::vector<std::pair<std::int64_t, std::string>> rows;
  while (QV_TRY(query.step())) rows.emplace_back(query.column_int(0), query.column_text(1));
  return rows;
}

}  // namespace quorvel::workflow::store
