// The store's running log of check outcomes per workspace: one row per check
// command a verification step ran, kept for the newest 50,000 rows (the cut
// is global, by id). The check-health view reads it (history_reports.h).
//
// Threads: as the store (one thread per handle).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "workflow/store/sqlite_connection.h"

namespace quorvel::workflow::store {

inline constexpr std::int64_t kCheckHistoryRows = 50'000;

struct CheckHistoryRow {
  std::string workspace;
  std::string command;
  std::string kind;     // "contract" or "project"
  std::int64_t at = 0;  // ms since the Unix epoch
  std::string outcome;  // "pass", "fail", "flaky" or "inconclusive"
  friend bool operator==(const CheckHistoryRow&, const CheckHistoryRow&) = default;
};

// Inserts the rows in order and cuts the table to the newest 50,000, in one
// transaction of its own: all of it or nothing.
Result<void> record_check_history(Connection& connection, const std::vector<CheckHistoryRow>& rows);

}  // namespace quorvel::workflow::store
