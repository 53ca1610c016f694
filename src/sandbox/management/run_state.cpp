/*
 * Works out whether a session's sandbox is running and keeps the registry of which window shows
 * which session. The run state comes from files first and from the cloud service only when they do
 * not settle it. The registry is reached through a `Held`, whose lifetime is the lock's, so
 * several checks and updates can form one uninterrupted step.
 */
#include "sandbox/management/run_state.h"

#include <system_error>

#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/state_record.h"

namespace quorvel::sandbox {

Result<SandboxRunState> sandbox_run_state(std::string_view session_id,
                                          SandboxCloudServices& cloud) {
  const std::filesystem::path dir = QV_TRY(sandbox_dir(session_id));
  std::error_code error;
  // The `error_code` overload does not throw, so a path that cannot be examined also counts as
  // having no state.
  if (!std::filesystem::is_regular_file(dir / kStateFileName, error))
    return SandboxRunState::NoState;
  const Metadata record = QV_TRY(load_sandbox_state(session_id));
  if (record.backend == SandboxBackend::kRetired) return SandboxRunState::Stopped;
  // Kept as a Result instead of being unwrapped at once, because a failed question matters only
  // for a created task: for that one the error is returned below.
  auto running = cloud_task_is_running(cloud, session_id);
  // A task never created runs nowhere, also when nobody can be asked.
  if (!running && !record.created) return SandboxRunState::Stopped;
  return QV_TRY(std::move(running)) ? SandboxRunState::Running : SandboxRunState::Stopped;
}

// A recorded stop still needs the state file: without it the answer is NoState, not Stopped.
Result<SandboxRunState> sandbox_run_state_from_record(std::string_view session_id,
                                                      SandboxCloudServices& cloud) {
  const auto lifecycle = QV_TRY(load_sandbox_lifecycle(session_id));
  if (!lifecycle.stopped_at) return sandbox_run_state(session_id, cloud);
  const std::filesystem::path dir = QV_TRY(sandbox_dir(session_id));
  std::error_code error;
  return std::filesystem::is_regular_file(dir / kStateFileName, error) ? SandboxRunState::Stopped
                                                                       : SandboxRunState::NoState;
}

bool SandboxViewers::Held::claim(std::string_view window, std::uint64_t revision,
                                 const std::optional<std::string>& session, std::uint64_t now) {
  auto& windows = viewers_.windows_;
  auto found = windows.find(window);
  if (found != windows.end()) {
    const SandboxViewer& old = found->second;
    // With revision 7 stored, a call with 6 is refused. Another 7 is refused only if it names a
    // session and the stored entry names none, so a window's closing call wins over its opening
    // call of the same revision.
    if (old.revision > revision) return false;
    if (old.revision == revision && session && !old.session) return false;
    found->second = {session, revision, now + kSandboxViewerClaimMs};
    return true;
  }
  // Reaching the limit triggers a sweep, not a refusal: entries still in force stay, and the new
  // window is added even if nothing was dropped.
  if (windows.size() >= kMaxEntries) {
    std::erase_if(windows, [now](const auto& item) { return item.second.deadline <= now; });
  }
  windows.emplace(std::string(window),
                  SandboxViewer{session, revision, now + kSandboxViewerClaimMs});
  return true;
}

// The deadline itself is already too late: a claim made at 1,000 holds at 90,999 but not at
// 91,000.
bool SandboxViewers::Held::is_current(std::string_view window, std::uint64_t revision,
                                      std::string_view session, std::uint64_t now) const {
  auto found = viewers_.windows_.find(window);
  if (found == viewers_.windows_.end()) return false;
  const SandboxViewer& viewer = found->second;
  return viewer.revision == revision && viewer.session && *viewer.session == session &&
         viewer.deadline > now;
}

bool SandboxViewers::Held::is_viewing(std::string_view session_id, std::uint64_t now) const {
  for (const auto& [label, viewer] : viewers_.windows_) {
    if (viewer.session && *viewer.session == session_id && viewer.deadline > now) return true;
  }
  return false;
}

std::optional<SandboxViewer> SandboxViewers::Held::entry(std::string_view window) const {
  auto found = viewers_.windows_.find(window);
  if (found == viewers_.windows_.end()) return std::nullopt;
  return found->second;
}

// Overwrites without comparing revisions, unlike `claim`, and takes the deadline as given.
void SandboxViewers::Held::replace(std::string window_label, SandboxViewer viewer) {
  viewers_.windows_[std::move(window_label)] = std::move(viewer);
}

// The temporary `Held` keeps the mutex until the statement ends. A thread that already has a
// `Held` must call the method on that instead, or it would block on itself.
void SandboxViewers::replace(std::string window_label, SandboxViewer viewer) {
  hold().replace(std::move(window_label), std::move(viewer));
}

bool SandboxViewers::is_viewing(std::string_view session_id, std::uint64_t now) {
  return hold().is_viewing(session_id, now);
}

SandboxViewers& sandbox_viewers() {
  static SandboxViewers viewers;
  return viewers;
}

// The answer describes one moment, as the lock is released on return; a caller that must act on it
// undisturbed needs to keep a `Held`.
bool is_sandbox_open(std::string_view session_id, const Clock& clock) {
  return sandbox_viewers().is_viewing(session_id, lifecycle_now(clock));
}

}  // namespace quorvel::sandbox
