/*
 * Holds one process-wide notifier behind a mutex and passes run changes to it, dropping them with
 * a warning while none is installed.
 */
#include "workflow/engine/issue_tasks.h"

#include <memory>
#include <mutex>

#include "base/log.h"
#include "workflow/log_targets.h"

namespace quorvel::workflow::engine {
namespace {

std::mutex notifier_mutex;
std::shared_ptr<const IssueTaskNotifier> installed;  // guarded by notifier_mutex

}  // namespace

void install_issue_task_notifier(IssueTaskNotifier notifier) {
  auto shared = notifier ? std::make_shared<const IssueTaskNotifier>(std::move(notifier)) : nullptr;
  std::lock_guard lock(notifier_mutex);
  installed = std::move(shared);
}

void issue_task_run_changed(const std::string& session_id, bool completed) {
  std::shared_ptr<const IssueTaskNotifier> notifier;
  {
    std::lock_guard lock(notifier_mutex);
    // The copied pointer keeps this notifier alive if another thread replaces it mid-call, and
    // lets the call run after the lock is released.
    notifier = installed;
  }
  if (!notifier) {
    log::warn(kIssueTasksLogTarget, "issue tasks: run moved for {} before the app was ready",
              session_id);
    return;
  }
  (*notifier)(session_id, completed);
}

}  // namespace quorvel::workflow::engine
