// Starting a coworker's task on this computer: a new sandboxed session whose id
// is the task's id, whose copy starts from the repository's default branch
// as origin has it now (fetched into "refs/quorvel/cowork-base/{task id}"),
// on the coworker's model, with the coworker's request as its first prompt.
//
// The task's id is chosen by the service, so a start is refused when a
// session with that id is already in the session index, and while another
// start of the same task is on its way (the command and the poll can both
// get there). The session start runs as a job of its own; the caller waits
// for it at most `wait`, and the job settles the bookkeeping when it fails
// later. Every settled start is announced as "coworker_task_changed", so
// the interface can read the tasks again.
//
// Threads: any; blocks on `gh`, `git` and up to `wait` on the session start.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "coworkers/coworker_records.h"
#include "session/session_manager.h"

namespace quorvel::coworkers {

inline constexpr std::string_view kTaskChangedEvent = "coworker_task_changed";
inline constexpr std::string_view kIdNotUuid = "its id is not a UUID";
inline constexpr std::string_view kAlreadyStarted = "That task has already started.";
inline constexpr std::string_view kSessionIdTaken =
    "This computer already has a session with that task's id, so the task was not started.";
inline constexpr std::string_view kStartStopped = "the start stopped before it could be sent";
inline constexpr std::int64_t kSessionFailureHoldMs = 1'800'000;

struct LocalStartServices {
  // The session manager's send of the new session.
  std::function<Result<void>(const session::SendRequest& request)> send;
  // Whether the session index holds a session with this id.
  std::function<Result<bool>(std::string_view session_id)> session_exists;
  // The repository's default branch on GitHub.
  std::function<Result<std::string>(const std::string& project)> default_branch;
  // Runs a job on its own; it may outlive the caller.
  std::function<void(std::function<void()> job)> spawn;
  // {"taskId", "started", "error"} after every settled start; none when null.
  std::function<void(std::string_view task_id, bool started, std::string_view error)> changed;
  std::chrono::milliseconds wait{5000};
};

// 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or
// after "urn:uuid:".
bool is_task_uuid(std::string_view text);

// "Your coworker {name} asked for this task.\n\n{prompt trimmed}" and, for a
// task written after outside text, the warning that follows.
std::string coworker_start_prompt(const Coworker& coworker, const CoworkerTask& task);

// Checks nothing of the task's status or the started set: the callers do.
Result<void> start_coworker_task_locally(const LocalStartServices& services,
                                         const std::string& project, const Coworker& coworker,
                                         const CoworkerModel& model, const CoworkerTask& task);

}  // namespace quorvel::coworkers
