// The questions the host's handler of driver requests asks before it acts:
// whether an executor is retired, the session's run that an executor
// already drives, the run a request names, whether a judge request's run is
// live (answered from a read-only connection when the file allows it), and
// the analysis run whose running research step has a given reader, and
// whether a session has a sandboxed run under way (the sandbox sweep's
// question). None of them writes, except a quarantine by a reader they call.
//
// Threads: blocking; call on the worker pool. Each opens its own store
// handle or connection.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "workflow/records/workflow_run.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::store {

inline constexpr std::string_view kExecutorIsRetired =
    "This executor or workspace has been retired; start a new task or use its current workspace";
inline constexpr std::string_view kNoLiveReader = "judge is for a live fan-out reader";
inline constexpr std::string_view kPulseOnQuarantined =
    "Workflow evidence is quarantined; stop the executor before releasing its workspace";

// Retired session, retired workspace, pending stop, or retired scope.
Result<bool> executor_is_retired(Connection& connection, std::string_view session_id,
                                 std::string_view workspace,
                                 const std::optional<std::string>& scope);

// An active run of the session, not quarantined.
Result<bool> run_is_live(Connection& connection, std::string_view run_id,
                         std::string_view session_id);

Result<std::optional<WorkflowRun>> find_executor_run(const std::filesystem::path& database_path,
                                                     std::string_view session_id,
                                                     std::string_view executor);

// The pulse request reads the run light and refuses a quarantined one with
// `kPulseOnQuarantined`; every other request reads it hydrated.
Result<WorkflowRun> load_requested_run(const std::filesystem::path& database_path,
                                       std::string_view run_id, std::string_view session_id,
                                       bool pulse);

// Refuses a retired executor; otherwise whether the named run is live
// (false without a run id).
Result<bool> check_judge_executor(const std::filesystem::path& database_path,
                                  std::string_view session_id, std::string_view workspace,
                                  const std::optional<std::string>& scope,
                                  const std::optional<std::string>& run_id);

Result<WorkflowRun> find_live_reader_run(const std::filesystem::path& database_path,
                                         std::string_view session_id, std::string_view reader_id);

// Whether the session has an active sandboxed workflow run that is running,
// cancelling, or paused with its last attempt running. Read from a read-only
// connection; a database that does not exist has none.
Result<bool> session_has_live_sandbox_run(const std::filesystem::path& database_path,
                                          std::string_view session_id);

}  // namespace quorvel::workflow::store
