// How the engine tells the issue tasks that a workflow run of a session
// changed, so that the issue task bound to that session refreshes (and
// opens its pull request once its run completed). The application installs
// the notifier once it is ready; until then a change is only logged.
//
// Threads: any. The notifier must return at once (it starts its work in the
// background); it is called with no lock held.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvel::workflow::engine {

// `completed`: the change moved the run's status to "completed".
using IssueTaskNotifier = std::function<void(const std::string& session_id, bool completed)>;

// Replaces the notifier; an empty one goes back to logging only.
void install_issue_task_notifier(IssueTaskNotifier notifier);
void issue_task_run_changed(const std::string& session_id, bool completed);

}  // namespace quorvel::workflow::engine
