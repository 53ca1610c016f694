// The read side of the workflow store for run lists: a session's run rows
// read light (no objects, no traces), each either decoded or set aside as
// unreadable (quarantined on the spot, never failing the list); the change
// counter; the foreign writer of a workspace; and the session's active runs.
//
// Summaries for the interface are built from these rows one layer up
// (workflow/summaries).
//
// Threads: blocking; call on the worker pool with the store handle's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/records/workflow_run.h"
#include "workflow/store/codec.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::store {

inline constexpr std::string_view kInvalidChangeCursor = "Invalid change cursor";
inline constexpr std::string_view kIdentityDoesNotMatch =
    "Workflow identity does not match its owner row";

// One row of a listing. A readable row carries the run read light and its
// encoded attempts (for their trace counts); an unreadable one the error it
// was quarantined with and when.
struct ListedRow {
  std::string id;
  std::string workspace;
  bool active = false;
  std::int64_t revision = 0;
  std::optional<WorkflowRun> run;
  std::vector<Json> encoded_attempts;
  std::string unreadable_error;  // the full text, causes joined by ": "
  std::uint64_t detected_at = 0;
};

// "Workflow record is unreadable: {}. The original evidence is preserved. {}"
std::string unreadable_run_message(std::string_view error, bool active);

// The session's rows, newest first; with a cursor only those changed after
// it (a negative cursor is refused). Joins the caller's transaction.
Result<std::vector<ListedRow>> read_listed_runs(WorkflowStore& store, std::string_view session_id,
                                                std::optional<std::int64_t> cursor);

// The value of the 'changes' counter.
Result<std::int64_t> read_change_counter(Connection& connection);

struct ForeignWriter {
  std::string run_id;
  std::string session_id;
};
// Another session's active writing run in the workspace, if any.
Result<std::optional<ForeignWriter>> find_foreign_writer(Connection& connection,
                                                         std::string_view workspace,
                                                         std::string_view session_id);

// The rows of one changes page, read in one "BEGIN IMMEDIATE" transaction:
// a cursor beyond the counter (or none, or a negative one) gives the whole
// list with `reset` set; the page's cursor is the counter after the listing.
struct ChangedRows {
  std::vector<ListedRow> rows;
  std::int64_t cursor = 0;
  bool reset = false;
  std::optional<ForeignWriter> owner;
};
Result<ChangedRows> read_changed_rows(WorkflowStore& store, std::string_view session_id,
                                      std::optional<std::int64_t> cursor,
                                      const std::optional<std::string>& workspace);

// Sessions with an active run that is paused or needs reconciliation, in the
// order the query gives them.
Result<std::vector<std::string>> sessions_with_waiting_runs(Connection& connection);

// The workspace of the session's newest run.
Result<std::optional<std::string>> latest_run_workspace(WorkflowStore& store,
                                                        std::string_view session_id);

// The active runs (of one session, or all), newest first, read light; a run
// that cannot be loaded is left out (and quarantined by the load).
Result<std::vector<WorkflowRun>> load_active_runs(WorkflowStore& store,
                                                  const std::optional<std::string>& session_id);

// Whether a sandboxed run is still working: running or cancelling, or
// paused while its last attempt runs.
bool is_working_sandbox_run(const WorkflowRun& run);
Result<bool> has_working_sandbox_run(WorkflowStore& store,
                                     const std::optional<std::string>& session_id);
// The sessions of the working sandboxed runs, sorted, without repeats.
Result<std::vector<std::string>> waiting_cloud_workflow_sessions(WorkflowStore& store);

}  // namespace quorvel::workflow::store
