// Triage runs and the cloud service: the timings of the work with it, the
// confirmed delete of a run there (then its files here go to the Trash),
// and bringing a finished run's changes into the project's checkout.
//
// Threads: any worker; blocks on the service, git and gh.
#pragma once

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "issue_tasks/issue_task_services.h"
#include "issue_tasks/triage_store.h"
#include "sandbox/cloud/checkout/apply_snapshot.h"

namespace quorvel::issue_tasks {

struct TriageTimings {
  // The three start spans. The first, a start request's limit, is carried
  // for the record: waiting for a run's start sends no start of its own.
  std::chrono::milliseconds start_time_limit{300'000};
  // The limit of one reading while waiting for the start.
  std::chrono::milliseconds reading_limit{10'000};
  // The pause before the first reading, and after each one that finds the
  // run still preparing.
  std::chrono::milliseconds poll_interval{5'000};
  std::chrono::seconds start_window{1200};
  std::chrono::milliseconds request_limit{75'000};
  std::chrono::milliseconds first_pause{2'000};
  std::chrono::milliseconds client_wait{30'000};
  // Carried with the timings for the waits that take it; the wait for a
  // triage start uses the poll interval alone.
  std::array<std::chrono::milliseconds, 4> wait_schedule{
      std::chrono::milliseconds(5'000), std::chrono::milliseconds(10'000),
      std::chrono::milliseconds(20'000), std::chrono::milliseconds(30'000)};
  int attempts = 3;
};
inline constexpr TriageTimings kTriageCloudTimings{};
// Following a run whose client sets no silence limit of its own.
inline constexpr std::chrono::seconds kTriageSilenceLimit{900};

inline constexpr std::string_view kTriageDeleteUnconfirmed =
    "The cloud sandbox did not confirm that the triage run was deleted. Quorvel will try again the "
    "next time it "
    "opens.";
inline constexpr std::string_view kTriageStillWorking =
    "This triage run is still working. Wait for it to finish.";

// The id as one path segment: everything but letters, digits, "-", ".",
// "_" and "~" percent-encoded.
std::string triage_path_segment(std::string_view id);

Result<void> delete_cloud_triage_run(const IssueTaskServices& services,
                                     const sandbox::CloudSandboxClient& client, std::string_view id,
                                     const TriageTimings& timings = kTriageCloudTimings);

// Waits until the service has started the run (or fails, asking the
// service to delete a run that did not start), marks it running, sends its
// output as "chunk" events and records its end. `deadline`, on the client's
// clock, bounds the wait.
Result<void> start_cloud_triage(const IssueTaskServices& services,
                                const sandbox::CloudSandboxClient& client, const std::string& id,
                                Clock::MonotonicTime deadline, const TriageTimings& timings,
                                const TriageEventSink& sink);

Result<std::string> triage_list_json(std::string_view project);
Result<void> triage_delete(const IssueTaskServices& services, std::string_view id);
Result<nlohmann::ordered_json> triage_commit(const IssueTaskServices& services, std::string_view id,
                                             sandbox::cloud::CloudCommitAction action,
                                             const std::optional<std::string>& message,
                                             const std::optional<std::string>& branch);

}  // namespace quorvel::issue_tasks
