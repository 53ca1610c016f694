// The reads of the `runs` table's rows (and the session fences and retired
// scopes written beside them) that the libraries above the store ask for: a run's stored
// row, a session's runs with their status words, the active runs of a
// session or a workspace. Nothing here decodes a record; callers decode what
// they use.
//
// Threads: blocking; call on the worker pool with a connection the caller
// owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/store/sqlite_connection.h"

namespace quorvel::workflow::store {

// A run's row as stored: its record's text, workspace and revision.
struct StoredRunRow {
  std::string state;
  std::string workspace;
  std::int64_t revision = 0;
};
// The row of `run_id` in `session_id`; none when the session has no such run.
Result<std::optional<StoredRunRow>> stored_run_row(Connection& connection, std::string_view run_id,
                                                   std::string_view session_id);
// Whether `session_id` has a run `run_id`, active or not.
Result<bool> session_has_run(Connection& connection, std::string_view run_id,
                             std::string_view session_id);

struct RunStatusRow {
  std::string id;
  std::string workspace;
  std::optional<std::string> status;  // none when the record is not JSON or has none
  bool analysis = false;
};
// A session's runs, newest first, without decoding them.
Result<std::vector<RunStatusRow>> run_status_rows(Connection& connection,
                                                  std::string_view session_id);

struct ActiveRunId {
  std::string id;
  std::string session;
  bool operator==(const ActiveRunId&) const = default;
};
// The active runs of `session_id` (of every session when none), newest first.
Result<std::vector<ActiveRunId>> active_run_ids(Connection& connection,
                                                const std::optional<std::string>& session_id);
// Whether the session has an active run; with `running_only`, one whose
// record says "running" or "cancelling".
Result<bool> has_active_run(Connection& connection, std::string_view session_id, bool running_only);

// An active run on a workspace, with its record's text.
struct WorkspaceRun {
  std::string id;
  std::string session;
  std::string state;
};
enum class WorkspaceRuns { kAny, kWriters };
// The first active run on `workspace`: any, or only one that is not an
// analysis (an unreadable record counts as a writer).
Result<std::optional<WorkspaceRun>> active_workspace_run(Connection& connection,
                                                         std::string_view workspace,
                                                         WorkspaceRuns which);
// The records of the active analysis runs on `workspace`.
Result<std::vector<std::string>> active_analysis_states(Connection& connection,
                                                        std::string_view workspace);
// The id of the session's newest run on `workspace` that is not an analysis.
Result<std::optional<std::string>> newest_writer_run_id(Connection& connection,
                                                        std::string_view session_id,
                                                        std::string_view workspace);

// The session's fence generation; 0 before its first fence.
Result<std::int64_t> session_fence_generation(Connection& connection, std::string_view session_id);
// Raises the session's fence generation (and retires it when asked); with a
// workspace, retires that workspace and every workspace the session's runs
// used.
Result<void> fence_session(Connection& connection, std::string_view session_id,
                           const std::optional<std::string>& workspace_key, bool retire);
// Retires one scope of the session and lets go of the tool leases its
// executions held.
Result<void> retire_scope(Connection& connection, std::string_view session_id,
                          std::string_view scope_id);

}  // namespace quorvel::workflow::store
