// Reading runs outside a transition: where the workflow database lies, one
// run row checked against its owner row, one run read light unless it is
// quarantined, the status of each of a task's runs without decoding them,
// and a session's active runs read light.
//
// Threads: call on the blocking worker pool; each function uses the
// connection it is given (one thread at a time) or opens its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/records/workflow_run.h"
#include "workflow/store/run_rows.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow {

inline constexpr std::string_view kRunNotInTask = "Workflow does not belong to this task";
inline constexpr std::string_view kRunQuarantined =
    "Workflow evidence is quarantined; stop the executor before releasing its workspace";

// "orchestration/runtime.sqlite" below the application data directory; the
// directory's own error when it cannot be resolved. Creates nothing below it.
Result<std::filesystem::path> workflow_database_path();

// The stored run value of a task's run, checked against its row.
Result<store::Json> load_run_row(store::Connection& connection, std::string_view run_id,
                                 std::string_view task_id);
// The run read light, refused while its record is quarantined.
Result<WorkflowRun> load_run_unless_quarantined(store::Connection& connection,
                                                std::string_view run_id, std::string_view task_id);

using store::RunStatusRow;
// A task's runs, newest first. Nothing is decoded, so unreadable records are
// listed too.
Result<std::vector<RunStatusRow>> list_run_statuses(store::Connection& connection,
                                                    std::string_view task_id);

// One active run as listed: its record read light, or the reason it could
// not be read (an unreadable record is quarantined by the read).
struct ActiveRun {
  std::string id;
  std::string session;
  Result<store::Json> run;
};
// The active runs of `session` (of every session when none), newest first.
Result<std::vector<ActiveRun>> select_active_runs(store::WorkflowStore& store,
                                                  const std::optional<std::string>& session);

}  // namespace quorvel::workflow
