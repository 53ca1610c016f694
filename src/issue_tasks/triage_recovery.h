// What the last launch left of triage runs, taken up once at launch: the
// deletes the service never confirmed are sent again (each run's delete
// marker keeps it marked as being deleted first), a run still "preparing"
// that another record replaces leaves the store, and every other preparing
// run is started on the service and followed to its end.
//
// Threads: `recover_triage_runs` runs on a worker and returns once its
// tasks are started on the services' pool.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "issue_tasks/issue_task_services.h"
#include "issue_tasks/triage_cloud.h"

namespace quorvel::issue_tasks {

// One log line per this many attempts, so a project that never gets a
// client does not fill the log.
inline constexpr int kClientWaitLogEvery = 10;

// The project's client, retried every client wait; none once `stop` holds
// or the application stops.
std::optional<sandbox::CloudSandboxClient> wait_for_triage_client(
    const IssueTaskServices& services, const std::string& id, const std::string& project,
    const TriageTimings& timings, const std::function<bool()>& stop);

// Emits "triage-event" through the services; emit failures are dropped.
TriageEventSink triage_event_sink(const IssueTaskServices& services);

void recover_triage_runs(const SharedIssueTaskServices& services,
                         const TriageTimings& timings = kTriageCloudTimings);

}  // namespace quorvel::issue_tasks
