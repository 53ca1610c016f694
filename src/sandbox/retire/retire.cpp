#include "sandbox/retire/retire.h"

#include <mutex>
#include <system_error>

#include "base/log.h"
#include "platform/desktop/trash.h"
#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/sandbox_locks.h"
#include "sandbox/store/sandbox_summary.h"
#include "sandbox/store/state_record.h"
#include "sandbox/management/run_state.h"

namespace quorvel::sandbox {
namespace fs = std::filesystem;

TrashMove RetireServices::default_trash_move() {
  return [](const fs::path& path) { return desktop::move_to_trash(path); };
}

Result<void> trash_sandbox(std::string_view session_id, const RetireServices& services) {
  auto ops = lock_sandbox_ops(session_id);
  std::lock_guard ops_held(*ops);
  // No window may claim the sandbox between this check and the move.
  auto viewers = sandbox_viewers().hold();
  if (viewers.is_viewing(session_id, lifecycle_now(*services.clock))) {
    return fail(std::string(kOpenSandboxNotTrashed));
  }
  if (QV_TRY(sandbox_run_state(session_id, *services.cloud)) != SandboxRunState::Stopped) {
    return fail(std::string(kOnlyStoppedSandboxTrashed));
  }
  QV_TRY_VOID(stop_cloud_sandbox(session_id, *services.cloud));
  const std::uint64_t now = lifecycle_now(*services.clock);
  QV_TRY_VOID(modify_sandbox_lifecycle(
      session_id, [now](Record& record) { record.retiring_at = now; }, *services.clock));
  return retire_sandbox(session_id, services);
}

Result<void> retire_sandbox(std::string_view session_id, const RetireServices& services) {
  const Record record = QV_TRY(load_sandbox_lifecycle(session_id, *services.clock));
  if (!record.retiring_at) return ok();
  const fs::path dir = QV_TRY(sandbox_dir(session_id));
  std::error_code error;
  (void)fs::status(dir, error);
  // A directory already gone was moved by an earlier attempt.
  if (!error) {
    if (QV_TRY(sandbox_run_state(session_id, *services.cloud)) != SandboxRunState::Stopped) {
      return fail(std::string(kRetiringNotConfirmedStopped));
    }
    const Metadata state = QV_TRY(load_sandbox_state(session_id));
    if (state.backend == SandboxBackend::kCloud) {
      // The task of a sandbox that never created one may not be there to delete.
      auto deleted = services.cloud->delete_cloud_task(session_id);
      if (!deleted && state.created) return fail(std::move(deleted.error()));
    }
    QV_TRY_VOID(services.move_to_trash(dir));
  }
  QV_TRY_VOID(modify_sandbox_lifecycle(
      session_id,
      [](Record& changed) {
        if (!changed.retiring_at) return;
        changed.retired_at = changed.retiring_at;
        changed.retiring_at.reset();
      },
      *services.clock));
  return ok();
}

void trash_retired_sandbox_disk(const fs::path& path, std::vector<fs::path>& moved,
                                const TrashMove& move_to_trash) {
  if (auto trashed = move_to_trash(path); !trashed) {
    log::warn(kManagementLogTarget, "[sandbox] could not move {} to Trash: {}", path.string(),
              trashed.error().chain());
    return;
  }
  moved.push_back(path);
}

}  // namespace quorvel::sandbox
