/*
 * Computes a task's run fields from the runs its services report and hands the result to listeners
 * or callers as JSON. The event and the listing both go through the same refresh, so they show
 * current values rather than those saved on disk. A refusal is written to the record first and
 * announced second.
 */
#include "issue_tasks/issue_runs.h"

#include "base/text.h"

namespace quorvel::issue_tasks {
using namespace quorvel::text;

std::optional<SessionRun> latest_issue_run(const IssueTaskServices& services,
                                           std::string_view session_id) {
  std::optional<SessionRun> latest;
  if (!services.session_runs) return latest;
  for (auto& run : services.session_runs(session_id)) {
    if (run.workflow != kIssueWorkflow) continue;
    // With created_at 5, 9 and 9 the third run is kept; a plain > would keep the second.
    if (!latest || run.created_at >= latest->created_at) latest = std::move(run);
  }
  return latest;
}

bool issue_run_completed(const IssueTaskServices& services, std::string_view session_id) {
  const auto run = latest_issue_run(services, session_id);
  return run && run->status == WorkflowStatus::completed;
}

IssueTask refresh_issue_task_run_fields(const IssueTaskServices& services, IssueTask task) {
  const auto run = latest_issue_run(services, task.session_id);
  // Both run fields are overwritten even without a run, so values loaded from disk cannot linger.
  task.run_status = run ? std::optional(run->status) : std::nullopt;
  task.run_reason = std::nullopt;
  if (run && run->reason) task.run_reason = std::string(take_chars(*run->reason, kRunReasonLimit));
  task.session_ready = services.session_present && services.session_present(task.session_id);
  return task;
}

void emit_issue_task_changed(const IssueTaskServices& services, const IssueTask& task) {
  if (!services.emit) return;
  const auto fresh = refresh_issue_task_run_fields(services, task);
  // Parsing with exceptions off turns bad text into a discarded value, and then no event goes out.
  auto payload = nlohmann::ordered_json::parse(issue_task_json(fresh), nullptr, false);
  if (!payload.is_discarded()) services.emit(kIssueTaskChangedEvent, payload);
}

void refuse_issue_task_start(const IssueTaskServices& services, IssueTask task,
                             std::string reason) {
  task.pull_request = pull_request::Refused{std::move(reason), false};
  if (!write_issue_task(task)) return;
  emit_issue_task_changed(services, task);
}

Result<std::string> issue_task_list(const IssueTaskServices& services, std::string_view project) {
  auto tasks = list_issue_tasks();
  if (!tasks) return fail(tasks.error().text());
  std::string out = "[";
  for (auto& task : *tasks) {
    if (task.project != project) continue;
    // Anything beyond the opening bracket means an element is already there; no match gives "[]".
    if (out.size() > 1) out.push_back(',');
    out += issue_task_json(refresh_issue_task_run_fields(services, std::move(task)));
  }
  out.push_back(']');
  return out;
}

}  // namespace quorvel::issue_tasks
