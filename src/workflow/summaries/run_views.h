// The run lists the interface shows: a session's runs as summaries (an
// unreadable record as its "Unreadable workflow" placeholder, quarantined
// on the spot), the page of runs changed since a change cursor with the
// workspace's foreign writer, and the runs of every session that wait for
// the user.
//
// Threads: blocking; call on the worker pool. Each opens its own store
// handle.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/summaries/run_summary.h"

namespace quorvel::workflow {

// Without a cursor, all the session's runs; with one, those changed after
// it (a negative one is refused with "Invalid change cursor").
Result<std::vector<RunSummary>> list_runs_since_cursor(store::WorkflowStore& store,
                                                       std::string_view session_id,
                                                       std::optional<std::int64_t> cursor);
Result<std::vector<RunSummary>> list_session_runs(const std::filesystem::path& database_path,
                                                  std::string_view session_id);

struct RunChangesPage {
  std::vector<RunSummary> runs;
  std::int64_t cursor = 0;
  bool reset = false;
  std::optional<store::ForeignWriter> owner;
};
Result<RunChangesPage> read_run_changes(const std::filesystem::path& database_path,
                                        std::string_view session_id,
                                        std::optional<std::int64_t> cursor,
                                        const std::optional<std::string>& workspace);

// Every session's readable runs that are paused or need reconciliation.
Result<std::vector<RunSummary>> list_waiting_runs(const std::filesystem::path& database_path);

}  // namespace quorvel::workflow
