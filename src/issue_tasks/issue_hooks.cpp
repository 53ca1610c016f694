/*
 * Maps a change in a workflow run back to the issue task of its session, then either opens that
 * task's pull request or announces the task again. The event calls take the services from one
 * mutex-guarded slot and hand the work to the services' pool. The launch call fills that slot,
 * then catches up on unfinished tasks on its caller's thread. Tasks are listed afresh for each
 * piece of work, so the slot is the only state kept here.
 */
#include "issue_tasks/issue_hooks.h"

#include <mutex>

#include "base/log.h"
#include "issue_tasks/issue_pull_request.h"
#include "issue_tasks/issue_runs.h"

namespace quorvel::issue_tasks {
namespace {

std::mutex& slot_mutex() {
  static std::mutex mutex;
  return mutex;
}
SharedIssueTaskServices& slot() {
  static SharedIssueTaskServices services;
  return services;
}

std::optional<IssueTask> newest_task_of_session(const std::string& session_id) {
  auto tasks = list_issue_tasks();
  if (!tasks) return std::nullopt;
  for (auto& task : *tasks)
    if (task.session_id == session_id) return std::move(task);
  return std::nullopt;
}

}  // namespace

SharedIssueTaskServices installed_issue_task_services() {
  std::lock_guard hold(slot_mutex());
  return slot();
}

void refresh_issue_task_for_session(const IssueTaskServices& services,
                                    const std::string& session_id, bool completed) {
  auto task = newest_task_of_session(session_id);
  if (!task) return;
  // The waiting test keeps a completion that is reported again from opening a second pull request
  // once the task has moved on. The opener emits the task itself, hence the early return.
  if (completed && std::holds_alternative<pull_request::Waiting>(task->pull_request) &&
      issue_run_completed(services, session_id)) {
    (void)open_issue_task_pull_request(services, std::move(*task));
    return;
  }
  emit_issue_task_changed(services, *task);
}

void issue_task_run_changed(const std::string& session_id, bool completed) {
  auto services = installed_issue_task_services();
  if (!services) {
    log::warn(kIssueLogTarget, "issue tasks: run moved for {} before the app was ready",
              session_id);
    return;
  }
  // The captures are copies: `session_id` is the caller's reference and may be gone when the pool
  // runs this.
  services->spawn([services, session_id, completed] {
    refresh_issue_task_for_session(*services, session_id, completed);
  });
}

void report_issue_workflow_start_failure(const std::string& session_id,
                                         const std::string& message) {
  auto services = installed_issue_task_services();
  if (!services) return;
  services->spawn([services, session_id, message] {
    auto task = newest_task_of_session(session_id);
    // A task that has moved past waiting keeps its state; a late start failure does not overwrite
    // it.
    if (!task || !std::holds_alternative<pull_request::Waiting>(task->pull_request)) return;
    refuse_issue_task_start(*services, std::move(*task),
                            "The issue workflow did not start: " + message);
  });
}

void resume_issue_tasks_at_launch(SharedIssueTaskServices services) {
  {
    std::lock_guard hold(slot_mutex());
    if (!slot()) slot() = services;
    // Read back, so that a later call works with the services installed first rather than with its
    // own argument.
    services = slot();
  }
  auto tasks = list_issue_tasks();
  if (!tasks) return;
  for (auto& task : *tasks) {
    const bool opening = std::holds_alternative<pull_request::Opening>(task.pull_request);
    const bool due = std::holds_alternative<pull_request::Waiting>(task.pull_request) &&
                     issue_run_completed(*services, task.session_id);
    if (opening || due) (void)open_issue_task_pull_request(*services, std::move(task));
  }
}

}  // namespace quorvel::issue_tasks
