// Cloud triage runs: one record per run in "triage/{id}.json", a delete
// marker in "triage/cancelling/{id}.json" while the service has not
// confirmed a delete, the set of runs being deleted (whose records this
// process no longer writes), and the "triage-event" payload.
//
// Threads: any worker. Record writes, the marker write of a delete and
// moves to the Trash are serialised by one store lock; the set of runs
// being deleted has its own mutex, always taken after the store lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace quorvel::issue_tasks {

inline constexpr std::string_view kNotATriageRun = "that is not a triage run";
inline constexpr std::string_view kNoSuchTriageRun = "There is no such triage run";
inline constexpr std::string_view kTriageCancelled = "The triage run was deleted while it started.";
inline constexpr std::string_view kTriageLogTarget = "qib_lib::sandbox::triage";
inline constexpr std::string_view kTriageEvent = "triage-event";

enum class IssueTracker { linear, github };
constexpr auto json_schema(json::For<IssueTracker>) {
  return json::string_enum<IssueTracker>(
      "IssueTracker", {{IssueTracker::linear, "linear"}, {IssueTracker::github, "github"}});
}

enum class TriagePhase { preparing, queued, running, done, error };
constexpr auto json_schema(json::For<TriagePhase>) {
  using enum TriagePhase;
  return json::string_enum<TriagePhase>("TriagePhase", {{preparing, "preparing"},
                                                        {queued, "queued"},
                                                        {running, "running"},
                                                        {done, "done"},
                                                        {error, "error"}});
}

struct IssueRef {
  IssueTracker tracker = IssueTracker::github;
  std::string id;
  std::string identifier;
  std::string title;
  std::string url;
  friend bool operator==(const IssueRef&, const IssueRef&) = default;
};
constexpr auto json_schema(json::For<IssueRef>) {
  using T = IssueRef;
  return json::record<T>("IssueRef", json::required("tracker", &T::tracker),
                         json::required("id", &T::id), json::required("identifier", &T::identifier),
                         json::required("title", &T::title), json::required("url", &T::url))
      .without_array_form();
}

struct TriageRun {
  std::string id;
  std::string project;
  IssueRef issue;
  TriagePhase phase = TriagePhase::preparing;
  std::optional<std::string> answer;
  std::optional<std::string> diff;
  std::string branch;
  std::optional<std::string> error;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> finished_at;
  std::optional<std::string> start_commit;
  std::optional<std::string> previous;
  friend bool operator==(const TriageRun&, const TriageRun&) = default;
};
constexpr auto json_schema(json::For<TriageRun>) {
  using T = TriageRun;
  return json::record<T>("TriageRun", json::required("id", &T::id),
                         json::required("project", &T::project), json::required("issue", &T::issue),
                         json::required("phase", &T::phase), json::optional("answer", &T::answer),
                         json::optional("diff", &T::diff), json::required("branch", &T::branch),
                         json::optional("error", &T::error),
                         json::required("startedAt", &T::started_at),
                         json::optional("finishedAt", &T::finished_at),
                         json::optional("startCommit", &T::start_commit),
                         json::optional("previous", &T::previous).omit_when_none())
      .without_array_form();
}

// The delete marker: object {"id","project"}, or the two-element array.
struct Cancelling {
  std::string id;
  std::string project;
  friend bool operator==(const Cancelling&, const Cancelling&) = default;
};
constexpr auto json_schema(json::For<Cancelling>) {
  return json::record<Cancelling>("Cancelling", json::required("id", &Cancelling::id),
                                  json::required("project", &Cancelling::project));
}

// "id", "kind" ("chunk", "phase", "done", "error"), "chunk", "error".
struct TriageEvent {
  std::string id;
  std::string kind;
  std::optional<std::string> chunk;
  std::optional<std::string> error;
};
constexpr auto json_schema(json::For<TriageEvent>) {
  using T = TriageEvent;
  return json::record<T>("TriageEvent", json::required("id", &T::id),
                         json::required("kind", &T::kind), json::optional("chunk", &T::chunk),
                         json::optional("error", &T::error));
}
using TriageEventSink = std::function<void(const TriageEvent&)>;

// The error a record write answers for a run being deleted.
bool is_triage_cancelled(const Error& error);

std::mutex& triage_store_lock();

Result<std::filesystem::path> triage_dir();
Result<std::filesystem::path> triage_run_record_path(std::string_view id);
Result<std::filesystem::path> triage_cancelling_dir();
// The run's delete marker path.
Result<std::filesystem::path> check_triage_run_kind(std::string_view id);

Result<TriageRun> parse_triage_run_record(std::string_view text);
Result<TriageRun> find_triage_run(std::string_view id);
// Every readable record, in folder order; unreadable ones are skipped.
Result<std::vector<TriageRun>> list_triage_runs();
Result<void> write_triage_run_record(const TriageRun& run);

// The service's final answer, or a failure on this side, as the run's end.
using TriageOutcome = std::variant<nlohmann::ordered_json, std::string>;
Result<void> update_triage_phase(std::string_view id, const TriageOutcome& outcome,
                                 const TriageEventSink& sink);

void mark_triage_run_deleting(std::string_view id);
bool triage_run_is_deleting(std::string_view id);
// The marker written under the store lock, the id marked first.
Result<void> write_triage_delete_marker(const Cancelling& marker);

Result<void> trash_triage_run(const std::filesystem::path& path);
Result<void> remove_triage_run_files(std::string_view id);

// The run without "startCommit" and "previous".
nlohmann::ordered_json triage_run_view_json(const TriageRun& run);

}  // namespace quorvel::issue_tasks
