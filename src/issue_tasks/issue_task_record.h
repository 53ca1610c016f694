// An issue task: a cloud run of the issue workflow that works one GitHub
// issue into a draft pull request. One JSON record per task lives in
// "triage/issues/{id}.json" of the application data directory; this file
// holds the record, its reader and writer, and the store's three
// operations (locate, write, list).
//
// Threads: any. The store operations block on the file system (call them on
// the worker pool). No lock is taken here: writes replace the whole file by
// a rename, so a reader sees the old record or the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "workflow/records/contract.h"
#include "workflow/records/words.h"

namespace quorvel::issue_tasks {

using workflow::IssueKind;
using workflow::TriageIssue;
using workflow::WorkflowStatus;

inline constexpr std::string_view kNotAnIssueTask = "that is not an issue task";
inline constexpr std::string_view kIssueLogTarget = "qib_lib::sandbox::issue";

namespace pull_request {
struct Waiting {
  friend bool operator==(const Waiting&, const Waiting&) = default;
};
struct Opening {
  std::string branch;
  friend bool operator==(const Opening&, const Opening&) = default;
};
struct Opened {
  std::string branch;
  std::uint64_t number = 0;
  std::string url;
  friend bool operator==(const Opened&, const Opened&) = default;
};
struct MaybeOpened {
  std::string branch;
  std::string reason;
  friend bool operator==(const MaybeOpened&, const MaybeOpened&) = default;
};
struct Refused {
  std::string reason;
  bool retryable = false;
  friend bool operator==(const Refused&, const Refused&) = default;
};

constexpr auto json_schema(json::For<Opening>) {
  return json::record<Opening>("Opening", json::required("branch", &Opening::branch));
}
constexpr auto json_schema(json::For<Opened>) {
  return json::record<Opened>("Opened", json::required("branch", &Opened::branch),
                              json::required("number", &Opened::number),
                              json::required("url", &Opened::url));
}
constexpr auto json_schema(json::For<MaybeOpened>) {
  return json::record<MaybeOpened>("MaybeOpened", json::required("branch", &MaybeOpened::branch),
                                   json::required("reason", &MaybeOpened::reason));
}
constexpr auto json_schema(json::For<Refused>) {
  return json::record<Refused>("Refused", json::required("reason", &Refused::reason),
                               json::required("retryable", &Refused::retryable));
}
}  // namespace pull_request

// Where the task's pull request stands; tagged by "state".
using PullRequestState =
    std::variant<pull_request::Waiting, pull_request::Opening, pull_request::Opened,
                 pull_request::MaybeOpened, pull_request::Refused>;

namespace pull_request {
constexpr auto json_schema(json::For<PullRequestState>) {
  return json::tagged<PullRequestState>(
      "PullRequestState", "state", json::alternative<Waiting>("waiting", "Waiting"),
      json::alternative<Opening>("opening", "Opening"),
      json::alternative<Opened>("opened", "Opened"),
      json::alternative<MaybeOpened>("maybeOpened", "MaybeOpened"),
      json::alternative<Refused>("refused", "Refused"));
}
}  // namespace pull_request

// "waiting", "opening", "opened", "maybeOpened" or "refused".
std::string_view pull_request_state_name(const PullRequestState& state);

struct IssueTask {
  std::string id;
  std::string project;
  TriageIssue issue;
  std::uint64_t number = 0;
  std::string session_id;
  std::uint64_t started_at = 0;
  PullRequestState pull_request;
  // Derived from the session's latest issue run and the session index each
  // time the task is shown; on disk whatever it carried when last written.
  std::optional<WorkflowStatus> run_status;
  std::optional<std::string> run_reason;
  bool session_ready = false;
  friend bool operator==(const IssueTask&, const IssueTask&) = default;
};

constexpr auto json_schema(json::For<IssueTask>) {
  using T = IssueTask;
  return json::record<T>("IssueTask", json::required("id", &T::id),
                         json::required("project", &T::project), json::required("issue", &T::issue),
                         json::required("number", &T::number),
                         json::required("sessionId", &T::session_id),
                         json::required("startedAt", &T::started_at),
                         json::required("pullRequest", &T::pull_request),
                         json::optional("runStatus", &T::run_status),
                         json::optional("runReason", &T::run_reason),
                         json::defaulted("sessionReady", &T::session_ready))
      .without_array_form();
}

// "{app data}/triage/issues", created with its parents when missing.
Result<std::filesystem::path> issue_tasks_dir();
// The record's path; an id that is not a UUID is refused with
// "that is not an issue task". The file is named with the id exactly.
Result<std::filesystem::path> issue_task_path(std::string_view id);

// Pretty JSON (two spaces), no newline after the closing brace.
std::string issue_task_file_text(const IssueTask& task);
// Compact: the payload of "issue_task_changed" and the lists' element.
std::string issue_task_json(const IssueTask& task);
Result<IssueTask> parse_issue_task(std::string_view bytes);

// Replaces the record through "{id}.json.partial": the new text is flushed,
// renamed over the record and the folder flushed, so a crash leaves the old
// record or the new one, never an empty file.
Result<void> write_issue_task(const IssueTask& task);
// Every record that reads, newest "startedAt" first (stable); a file that
// does not read is logged and left where it is.
Result<std::vector<IssueTask>> list_issue_tasks();
// One record by id: the path's refusal, the read error or the decoding error.
Result<IssueTask> read_issue_task(std::string_view id);

}  // namespace quorvel::issue_tasks
