// Cutting a session's runs off from older executors in the workflow store:
// a fence raises the session's executor generation (and may retire the
// session and its workspaces for good) and cancels its unfinished runs; a
// workspace release interrupts them as if their executor were lost and frees
// the session's tool leases and stop marks; retiring a scope bars one agent
// process's scope from writing again and frees its leases. The request
// handler refuses every run operation of what is retired.
//
// Threads: blocking; call on the worker pool. Each call opens its own store
// connection; each statement or run transition commits on its own, so a
// failure leaves what was done before it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "workflow/runs/executor_disconnect.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow {

// The cancel control applied to each unfinished run by a fence.
using CancelControl = store::RunOperation;

// The user's cancel control (`engine::apply_run_control`) at the run's own
// revision: a run whose last attempt is running waits for its executor to
// stop ("cancelling"), any other unfinished run is cancelled at once; both
// with "Cancelled by the user". A settled run is refused as for the user.
Result<void> cancel_unfinished_run(store::Json& run);

// `issue_run_changed` is told once, with `completed` false, when a fence
// that went through changed a run that came from an issue. A run whose
// transition found it unreadable (and quarantined it) is skipped.
Result<void> fence_session_workflows(const std::filesystem::path& database_path,
                                     std::string_view session_id,
                                     const std::optional<std::string>& workspace_key, bool retire,
                                     const CancelControl& cancel = cancel_unfinished_run,
                                     const IssueRunNotifier& issue_run_changed = tell_issue_tasks);

// Waits for the queued judgement writes (when given) before the store opens.
Result<void> release_session_workspace(const std::filesystem::path& database_path,
                                       std::string_view session_id,
                                       const std::function<void()>& flush_judgement_writes = {});

Result<void> retire_workflow_scope(const std::filesystem::path& database_path,
                                   std::string_view session_id, std::string_view scope_id);

}  // namespace quorvel::workflow
