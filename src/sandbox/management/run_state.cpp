#include "sandbox/management/run_state.h"

#include <system_error>

#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/state_record.h"

namespace quorvel::sandbox {

Result<SandboxRunState> sandbox_run_state(std::string_view session_id, SandboxCloudServices& cloud) {
  const std::filesystem::path dir = QV_TRY(sandbox_dir(session_id));
  std::error_code error;
  if (!std::filesystem::is_regular_file(dir / kStateFileName, error)) return SandboxRunState::NoState;
  const Metadata record = QV_TRY(load_sandbox_state(session_id));
  if (record.backend == SandboxBackend::kRetired) return SandboxRunState::Stopped;
  const bool running = QV_TRY(cloud_task_is_running(cloud, session_id));
  return running ? SandboxRunState::Running : SandboxRunState::Stopped;
}

Result<SandboxRunState> sandbox_run_state_from_record(std::string_view session_id, SandboxCloudServices& cloud) {
  const auto lifecycle = QV_TRY(load_sandbox_lifecycle(session_id));
  if (!lifecycle.stopped_at) return sandbox_run_state(session_id, cloud);
  const std::filesystem::path dir = QV_TRY(sandbox_dir(session_id));
  std::error_code error;
  return std::filesystem::is_regular_file(dir / kStateFileName, error) ? SandboxRunState::Stopped
                                                                         : SandboxRunState::NoState;
}

void SandboxViewers::replace(std::string window_label, SandboxViewer viewer) {
  auto windows = windows_.lock();
  (*windows)[std::move(window_label)] = std::move(viewer);
}

bool SandboxViewers::is_viewing(std::string_view session_id, std::uint64_t now) {
  auto windows = windows_.lock();
  for (const auto& [label, viewer] : *windows) {
    if (viewer.session && *viewer.session == session_id && viewer.deadline > now) return true;
  }
  return false;
}

SandboxViewers& sandbox_viewers() {
  static SandboxViewers viewers;
  return viewers;
}

bool is_sandbox_open(std::string_view session_id, const Clock& clock) {
  return sandbox_viewers().is_viewing(session_id, lifecycle_now(clock));
}

}  // namespace quorvel::sandbox
