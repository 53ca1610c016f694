// Whether a session's sandbox is stopped, and whether a window has it open:
// the questions asked before a sandbox may go to the Trash and by the
// sandbox storage listing.
//
// `sandbox_viewers` records which session each window showed last and until
// when that claim holds (90 seconds after the window's last sandbox view),
// and the revision of that call, so that a late call never undoes a newer
// one; a sandbox is open while some window's claim names it.
//
// Threads: any. The run-state questions block on files and, for a cloud
// sandbox, on the cloud service; the viewers' mutex is held for one scan or
// one replacement at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "sandbox/store/cloud_services.h"

namespace quorvel::sandbox {

enum class SandboxRunState {
  Stopped,  // the retired backend, a cloud task not running, or a recorded stop
  Running,  // the cloud service reports the task running
  NoState,  // no "state.json" that is a regular file
};

// Asks the cloud service for a cloud sandbox.
Result<SandboxRunState> sandbox_run_state(
    std::string_view session_id, SandboxCloudServices& cloud = *installed_sandbox_cloud_services());
// Believes a stop in the lifecycle record and then asks nobody; otherwise
// `sandbox_run_state`.
Result<SandboxRunState> sandbox_run_state_from_record(
    std::string_view session_id, SandboxCloudServices& cloud = *installed_sandbox_cloud_services());

struct SandboxViewer {
  std::optional<std::string> session;
  std::uint64_t revision = 0;
  // Wall-clock milliseconds since the epoch until which the claim holds.
  std::uint64_t deadline = 0;
  friend bool operator==(const SandboxViewer&, const SandboxViewer&) = default;
};

inline constexpr std::uint64_t kSandboxViewerClaimMs = 90'000;

// Window label to its last claim. One mutex guards it: a `sandbox_view` call
// holds it for one lookup-and-update or one check, the Trash for its whole
// run, so no window can claim a sandbox between the Trash's open check and
// its move. Not re-entrant: a holder uses its `Held` only.
class SandboxViewers {
 public:
  class Held {
   public:
    // Records a window's call unless it is stale: its entry has a newer
    // revision, or the same one naming no session while the call names one.
    // True when recorded (the deadline is `now` plus 90 seconds).
    bool claim(std::string_view window, std::uint64_t revision,
               const std::optional<std::string>& session, std::uint64_t now);
    // The window's entry is still exactly this call's, and unexpired.
    bool is_current(std::string_view window, std::uint64_t revision, std::string_view session,
                    std::uint64_t now) const;
    // Some window's claim names the session and holds past `now`.
    bool is_viewing(std::string_view session_id, std::uint64_t now) const;
    std::optional<SandboxViewer> entry(std::string_view window) const;
    void replace(std::string window_label, SandboxViewer viewer);

   private:
    friend class SandboxViewers;
    explicit Held(SandboxViewers& viewers) : viewers_(viewers), lock_(viewers.mutex_) {}
    SandboxViewers& viewers_;
    std::unique_lock<std::mutex> lock_;
  };

  Held hold() { return Held(*this); }
  void replace(std::string window_label, SandboxViewer viewer);
  bool is_viewing(std::string_view session_id, std::uint64_t now);

  // Windows come and go: past this many entries, expired ones are dropped as
  // new windows claim (until then an expired entry still decides which
  // of its window's calls are stale).
  static constexpr std::size_t kMaxEntries = 256;

 private:
  std::mutex mutex_;
  std::map<std::string, SandboxViewer, std::less<>> windows_;
};

// The process-wide registry, empty at every launch.
SandboxViewers& sandbox_viewers();

bool is_sandbox_open(std::string_view session_id, const Clock& clock = *SystemClock::instance());

}  // namespace quorvel::sandbox
