// Whether a session's sandbox is stopped, and whether a window has it open:
// the questions asked before a sandbox may go to the Trash and by the
// sandbox storage listing.
//
// `sandbox_viewers` records which session each window showed last and until
// when that claim holds (90 seconds after the window's last sandbox view);
// a sandbox is open while some window's claim names it.
//
// Threads: any. The run-state questions block on files and, for a cloud
// sandbox, on the cloud service; the viewers' mutex is held for one scan or
// one replacement at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/poisonable.h"
#include "base/result.h"
#include "sandbox/store/cloud_services.h"

namespace quorvel::sandbox {

enum class SandboxRunState {
  Stopped,  // the retired backend, a cloud task not running, or a recorded stop
  Running,  // the cloud service reports the task running
  NoState,  // no "state.json" that is a regular file
};

// Asks the cloud service for a cloud sandbox.
Result<SandboxRunState> sandbox_run_state(std::string_view session_id,
                                          SandboxCloudServices& cloud = *installed_sandbox_cloud_services());
// Believes a stop in the lifecycle record and then asks nobody; otherwise
// `sandbox_run_state`.
Result<SandboxRunState> sandbox_run_state_from_record(
    std::string_view session_id, SandboxCloudServices& cloud = *installed_sandbox_cloud_services());

struct SandboxViewer {
  std::optional<std::string> session;
  std::uint64_t revision = 0;
  // Wall-clock milliseconds since the epoch until which the claim holds.
  std::uint64_t deadline = 0;
};

// Window label to its last claim. Entries are replaced, never removed.
class SandboxViewers {
 public:
  void replace(std::string window_label, SandboxViewer viewer);
  // Some window's claim names the session and holds past `now`.
  bool is_viewing(std::string_view session_id, std::uint64_t now);

 private:
  Poisonable<std::map<std::string, SandboxViewer, std::less<>>> windows_;
};

// The process-wide registry, empty at every launch.
SandboxViewers& sandbox_viewers();

bool is_sandbox_open(std::string_view session_id, const Clock& clock = *SystemClock::instance());

}  // namespace quorvel::sandbox
