// Letting go of runs whose executor left: `disconnect_workflow_executor`
// interrupts the unfinished runs of one driver (or of every driver) of a
// session, `write_run_transition` those of a task whose driver is not among
// the ones still alive. Each run is its own settling transition with the
// lost-executor change (workflow/records/lost_executor.h); a run whose
// record proves unreadable is set aside, logged and skipped, any other
// failure stops the pass with the runs before it left interrupted. A pass
// that went through and changed a run that came from an issue tells the
// issue tasks once.
//
// Threads: blocking; call on the worker pool. Each call opens its own store
// connection after waiting for the queued judgement writes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow {

// Tells the issue tasks that a run of the session changed (`completed`: its
// status became "completed"); returns at once.
using IssueRunNotifier = std::function<void(const std::string& session_id, bool completed)>;

// The engine's notifier, which the application installs once it is ready.
void tell_issue_tasks(const std::string& session_id, bool completed);

// What the disconnection needs of the intake and the issue tasks; either
// may be empty.
struct DisconnectNeighbours {
  // Waits (bounded) until the judgement writes queued so far are done.
  std::function<void()> flush_judgement_writes;
  // Told once per pass, with `completed` false, when it changed a run that
  // came from an issue.
  IssueRunNotifier issue_run_changed = tell_issue_tasks;
};

// One run transition that also notes, in `issue_changed`, whether it wrote a
// new revision of a run that came from an issue.
Result<store::Json> transition_noting_issue(store::WorkflowStore& store, std::string_view run_id,
                                            std::string_view session_id,
                                            const store::RunOperation& operation,
                                            store::TransitionKind kind, bool& issue_changed);

Result<void> disconnect_workflow_executor(const std::filesystem::path& database_path,
                                          std::string_view session_id,
                                          const std::optional<std::string>& driver,
                                          const DisconnectNeighbours& neighbours = {});

// The session driver's form: interrupts the task's unfinished runs whose
// "driver" is not in `keep`. The caller flushes the judgement writes first.
Result<void> write_run_transition(const std::filesystem::path& database_path,
                                  std::string_view task_id, const std::vector<std::string>& keep,
                                  const DisconnectNeighbours& neighbours = {});

}  // namespace quorvel::workflow
