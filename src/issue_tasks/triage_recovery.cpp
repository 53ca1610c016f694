/*
 * Resumes deletes and starts that were still open when the process ended, working from the delete
 * markers and run records on disk. `recover_triage_runs` first marks the ids found in markers as
 * deleting, then sorts the preparing runs, and last spawns one task per marker and one per run to
 * take up. Each task waits for the project's client and then hands over to the cloud calls. The
 * marking has to come before the sorting, because the set of deleting ids lives only in memory and
 * starts empty.
 */
#include "issue_tasks/triage_recovery.h"

#include <set>
#include <system_error>

#include "base/json_codec.h"
#include "base/log.h"
#include "base/time.h"
#include "issue_tasks/store_files.h"

namespace quorvel::issue_tasks {
namespace fs = std::filesystem;
namespace {

Result<std::vector<Cancelling>> read_delete_markers() {
  const auto dir = QV_TRY(triage_cancelling_dir());
  std::vector<Cancelling> markers;
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) return markers;  // no delete was ever left
  // A failed `increment` turns the iterator into the end iterator, so the loop can finish with
  // `error` set. The check after the loop is what tells a broken listing from a complete one.
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
    if (error) break;
    if (!is_record_file_name(it->path())) continue;
    const auto text = read_store_file(it->path());
    if (!text) continue;
    if (auto marker = json::read<Cancelling>(*text)) markers.push_back(std::move(*marker));
  }
  if (error) return fail(Error::from_errno(error.value()).context(dir.string()));
  return markers;
}

void confirm_left_triage_delete(const IssueTaskServices& services, const Cancelling& marker,
                                const TriageTimings& timings) {
  auto client =
      wait_for_triage_client(services, marker.id, marker.project, timings, [] { return false; });
  if (!client) return;
  if (auto deleted = delete_cloud_triage_run(services, *client, marker.id, timings); !deleted)
    log::warn(kTriageLogTarget, "triage {}: {}", marker.id, deleted.error().chain());
  else
    log::info(kTriageLogTarget, "triage {}: the delete the last launch left is confirmed",
              marker.id);
}

void follow_left_triage_start(const IssueTaskServices& services, const TriageRun& run,
                              const TriageTimings& timings, const TriageEventSink& sink) {
  auto client = wait_for_triage_client(services, run.id, run.project, timings,
                                       [&] { return triage_run_is_deleting(run.id); });
  if (!client) return;
  log::info(kTriageLogTarget, "triage {}: taking up the start the last launch left", run.id);
  const auto now = unix_millis(client->clock->wall_now());
  // The start time was stored as wall-clock time, while the deadline needs the monotonic clock, so
  // the age is worked out here and subtracted from the window. With the default 1200 s window, a
  // run begun 300 s ago gets 900 s more, and one begun 1500 s ago gets a deadline of now. A clock
  // that reads earlier than the start counts as age 0 and gives the full window.
  const auto elapsed =
      std::chrono::milliseconds(now > 0 && static_cast<std::uint64_t>(now) > run.started_at
                                    ? static_cast<std::uint64_t>(now) - run.started_at
                                    : 0);
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(timings.start_window);
  const auto deadline = client->clock->monotonic_now() +
                        (elapsed < window ? window - elapsed : std::chrono::milliseconds(0));
  auto started = start_cloud_triage(services, *client, run.id, deadline, timings, sink);
  if (started) return;
  // A deleted run gets no recorded end: `write_triage_run_record` would refuse it anyway. Other
  // failures become the run's error sentence below.
  if (is_triage_cancelled(started.error()) || triage_run_is_deleting(run.id)) {
    log::info(kTriageLogTarget, "triage {}: deleted while it ran: {}", run.id,
              started.error().chain());
    return;
  }
  if (auto recorded = update_triage_phase(run.id, started.error().text(), sink); !recorded)
    log::warn(kTriageLogTarget, "triage {}: its end could not be recorded: {}", run.id,
              recorded.error().chain());
}

}  // namespace

TriageEventSink triage_event_sink(const IssueTaskServices& services) {
  return [emit = services.emit](const TriageEvent& event) {
    if (emit) emit(kTriageEvent, json::to_tree(event));
  };
}

std::optional<sandbox::CloudSandboxClient> wait_for_triage_client(
    const IssueTaskServices& services, const std::string& id, const std::string& project,
    const TriageTimings& timings, const std::function<bool()>& stop) {
  for (int attempt = 0;; ++attempt) {
    auto client = services.cloud_client ? services.cloud_client(project)
                                        : sandbox::cloud_sandbox_client_for_project(project);
    if (client) return std::move(*client);
    // Attempts 0, 10, 20 and so on are logged; with the default 30 s wait that is about one line
    // every five minutes.
    if (attempt % kClientWaitLogEvery == 0)
      log::info(kTriageLogTarget, "triage {}: the cloud sandbox cannot be reached yet: {}", id,
                client.error().chain());
    // Without a pause function there is just one attempt. `stop` is asked only after a pause, so a
    // client obtained at the first attempt is returned without asking it.
    if (!services.pause || !services.pause(timings.client_wait)) return std::nullopt;
    if (stop()) return std::nullopt;
  }
}

void recover_triage_runs(const SharedIssueTaskServices& shared, const TriageTimings& timings) {
  const auto warn = [](const Error& error) {
    log::warn(kTriageLogTarget, "triage: the runs left starting could not be read: {}",
              error.chain());
  };
  auto markers = read_delete_markers();
  if (!markers) return warn(markers.error());
  for (const auto& marker : *markers) mark_triage_run_deleting(marker.id);
  auto runs = list_triage_runs();
  if (!runs) return warn(runs.error());
  // Records of every phase count here, so a preparing run is dropped even if the run naming it as
  // `previous` has already finished.
  std::set<std::string> replaced;
  for (const auto& run : *runs)
    if (run.previous) replaced.insert(*run.previous);
  std::vector<TriageRun> taken_up;
  for (const auto& run : *runs) {
    if (run.phase != TriagePhase::preparing || triage_run_is_deleting(run.id)) continue;
    if (!replaced.contains(run.id)) {
      taken_up.push_back(run);
      continue;
    }
    log::info(kTriageLogTarget, "triage {}: the Worker named this run otherwise", run.id);
    if (auto removed = remove_triage_run_files(run.id); !removed)
      log::warn(kTriageLogTarget, "triage {}: the old file stays: {}", run.id,
                removed.error().chain());
  }
  // The tasks outlive this call, so they capture copies of the marker or run, the timings and the
  // shared services handle.
  for (const auto& marker : *markers)
    shared->spawn(
        [shared, marker, timings] { confirm_left_triage_delete(*shared, marker, timings); });
  const auto sink = triage_event_sink(*shared);
  for (auto& run : taken_up)
    shared->spawn(
        [shared, run, timings, sink] { follow_left_triage_start(*shared, run, timings, sink); });
}

}  // namespace quorvel::issue_tasks
