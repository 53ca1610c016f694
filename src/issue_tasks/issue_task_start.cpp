/*
 * Sends an issue task's start line into its session and, when the send fails, checks whether the
 * run began anyway before refusing the task.
 */
#include "issue_tasks/issue_task_start.h"

#include "base/log.h"
#include "issue_tasks/issue_preparation.h"
#include "issue_tasks/issue_runs.h"
#include "settings/agent_providers.h"

namespace quorvel::issue_tasks {

void send_issue_task(const IssueTaskServices& services, const IssueTask& task,
                     const std::string& start_line, const std::string& base_commit) {
  SessionSend send{task.session_id, task.project, start_line,
                   settings::migrate_model_ref(kIssueTaskModel), base_commit};
  auto sent = services.send ? services.send(send) : Result<void>(fail("no session manager"));
  if (sent) {
    emit_issue_task_changed(services, task);
    return;
  }
  // The send blocks, so `task` may be out of date by now; the record is read again, and without
  // one there is nothing to refuse.
  auto fresh = read_issue_task(task.id);
  if (!fresh) return;
  if (latest_issue_run(services, task.session_id) ||
      !std::holds_alternative<pull_request::Waiting>(fresh->pull_request)) {
    log::warn(kIssueLogTarget, "issue tasks: the send for {} ended with {}; its run had started",
              task.id, with_causes(sent.error()));
    return;
  }
  // Reads `fresh->project`, so it has to come before the next call, which moves `*fresh` away.
  release_cowork_base_ref(fresh->project, task.session_id);
  refuse_issue_task_start(services, std::move(*fresh),
                          "The cloud task did not start: " + with_causes(sent.error()));
}

}  // namespace quorvel::issue_tasks
