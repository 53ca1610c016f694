/*
 * Serialises the openings of one task, runs publish_issue_task and turns its outcome into the
 * task's stored pull request state. open_issue_task_pull_request is the entry: it takes the task's
 * lock, reads the record, publishes, reads again, writes and emits. The branch name depends only
 * on the task's number and id, which is how a later attempt finds what an earlier one pushed. The
 * lookup used for confirming lives here too and keeps "none found" apart from "could not ask".
 */
#include "issue_tasks/issue_pull_request.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "issue_tasks/issue_runs.h"
#include "sandbox/management/github_origin.h"

namespace quorvel::issue_tasks {
using namespace quorvel::text;
namespace {

// One lock per task id; an entry lives while someone holds or waits for it.
class TaskLocks {
 public:
  // Drops idle entries, then returns the task's mutex unlocked. A count of 1 means only the map
  // holds it, and new copies are handed out only under mutex_, so an idle entry cannot be taken
  // during the sweep. Callers must keep the shared_ptr for as long as they hold the mutex, or
  // another caller could get a fresh one.
  std::shared_ptr<std::mutex> lock_for(const std::string& id) {
    std::lock_guard hold(mutex_);
    for (auto it = locks_.begin(); it != locks_.end();) {
      if (it->second.use_count() == 1 && it->first != id)
        it = locks_.erase(it);
      else
        ++it;
    }
    auto& entry = locks_[id];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

TaskLocks& task_locks() {
  static TaskLocks locks;
  return locks;
}

// maybe_opened decides between the two failure states: MaybeOpened makes the next attempt search
// GitHub first, Refused makes it start over.
PullRequestState recorded(const PullRequestOutcome& outcome, const std::string& branch) {
  if (const auto* opened = std::get_if<OpenedPullRequest>(&outcome))
    return pull_request::Opened{branch, opened->number, opened->url};
  const auto& failed = std::get<FailedPullRequest>(outcome);
  if (failed.maybe_opened) return pull_request::MaybeOpened{branch, failed.message};
  return pull_request::Refused{failed.message, true};
}

}  // namespace

// Number 12 with id "3f2a9c10-77" gives "quorvel/issue-12-3f2a9c10"; an id shorter than eight
// characters is used whole.
std::string issue_task_branch(const IssueTask& task) {
  return fmt::format("quorvel/issue-{}-{}", task.number, task.id.substr(0, 8));
}

// "Crash after #45" becomes "Crash after # 45", so it is not read as a reference to issue 45. The
// task's own reference is added afterwards and keeps its "#".
std::string issue_pull_request_title(const TriageIssue& issue) {
  std::string title;
  for (std::size_t i = 0; i < issue.title.size(); ++i) {
    title.push_back(issue.title[i]);
    if (issue.title[i] == '#' && i + 1 < issue.title.size() &&
        std::isdigit(static_cast<unsigned char>(issue.title[i + 1])))
      title.push_back(' ');
  }
  return std::string(trim(fmt::format("{}: {}", issue.reference, title)));
}

// Returns the first usable element and skips malformed ones: a missing key yields a null value,
// which fails the type test instead of throwing.
std::optional<OpenedPullRequest> find_listed_pull_request(const nlohmann::ordered_json& list,
                                                          const std::optional<std::string>& head) {
  if (!list.is_array()) return std::nullopt;
  for (const auto& element : list) {
    if (!element.is_object()) continue;
    if (head) {
      const auto oid = element.value("headRefOid", nlohmann::ordered_json());
      if (!oid.is_string() || oid.get<std::string>() != *head) continue;
    }
    const auto number = element.value("number", nlohmann::ordered_json());
    const auto url = element.value("url", nlohmann::ordered_json());
    if (!number.is_number_unsigned() || !url.is_string()) continue;
    return OpenedPullRequest{number.get<std::uint64_t>(), url.get<std::string>()};
  }
  return std::nullopt;
}

// Sees only open pull requests of the account gh is signed in with; a closed or merged one counts
// as none.
Result<std::optional<OpenedPullRequest>> find_open_pull_request(
    const IssueTaskServices& services, const std::string& project, const std::string& branch,
    const std::optional<std::string>& head) {
  const auto list =
      QV_TRY(sandbox::run_gh_json(project,
                                  {"pr", "list", "--head", branch, "--state", "open", "--author",
                                   "@me", "--json", "number,url,headRefOid", "--limit", "5"},
                                  services.github.env, services.github.tools));
  return find_listed_pull_request(list, head);
}

IssueTask open_issue_task_pull_request(const IssueTaskServices& services, IssueTask task) {
  // Declared before the guard, so the mutex is unlocked before this reference to it is dropped.
  const auto lock = task_locks().lock_for(task.id);
  std::lock_guard hold(*lock);
  // What an opening that held the lock before us wrote is the state to go on from.
  if (auto fresh = read_issue_task(task.id)) task = std::move(*fresh);
  const std::string branch = issue_task_branch(task);
  const auto outcome = publish_issue_task(services, task, branch);
  // Publishing wrote Opening and may have taken minutes, so the record is read once more and only
  // pull_request is replaced.
  if (auto fresh = read_issue_task(task.id)) task = std::move(*fresh);
  task.pull_request = recorded(outcome, branch);
  // A failed save is only logged: the caller and listeners still get the outcome in memory.
  if (auto written = write_issue_task(task); !written)
    log::warn(kIssueLogTarget, "issue tasks: {} could not be saved: {}", task.id,
              with_causes(written.error()));
  emit_issue_task_changed(services, task);
  return refresh_issue_task_run_fields(services, std::move(task));
}

}  // namespace quorvel::issue_tasks
