/*
 * Retires a sandbox in steps that can be taken up again, with the lifecycle record as the memory
 * between attempts. `trash_sandbox` does the checks and writes the mark; `retire_sandbox` acts on
 * the mark alone and clears it last. The rest clears the folders of the retired local runtime,
 * where a folder that cannot be moved does not stop the others.
 */
#include "sandbox/retire/retire.h"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "base/ids.h"
#include "base/log.h"
#include "platform/desktop/trash.h"
#include "sandbox/management/run_state.h"
#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/sandbox_locks.h"
#include "sandbox/store/sandbox_summary.h"
#include "sandbox/store/state_record.h"

namespace quorvel::sandbox {
namespace fs = std::filesystem;

TrashMove RetireServices::default_trash_move() {
  return [](const fs::path& path) { return desktop::move_to_trash(path); };
}

Result<void> trash_sandbox(std::string_view session_id, const RetireServices& services) {
  // `ops` must outlive the guard that locks it; being declared first, it is destroyed after it.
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
  // A failure here returns before the mark is written, so no later `retire_sandbox` will act on
  // this sandbox.
  QV_TRY_VOID(stop_cloud_sandbox(session_id, *services.cloud));
  const std::uint64_t now = lifecycle_now(*services.clock);
  // Written before anything is deleted or moved; an interruption after that would otherwise leave
  // no sign that work remains.
  QV_TRY_VOID(modify_sandbox_lifecycle(
      session_id, [now](Record& record) { record.retiring_at = now; }, *services.clock));
  return retire_sandbox(session_id, services);
}

Result<void> retire_sandbox(std::string_view session_id, const RetireServices& services) {
  const Record record = QV_TRY(load_sandbox_lifecycle(session_id, *services.clock));
  // Makes a repeated call harmless: once the mark is cleared there is nothing to do.
  if (!record.retiring_at) return ok();
  const fs::path dir = QV_TRY(sandbox_dir(session_id));
  std::error_code error;
  (void)fs::status(dir, error);
  // A directory already gone was moved by an earlier attempt.
  if (!error) {
    // Asked again although `trash_sandbox` has checked, because a later attempt can come long
    // after the mark was set.
    if (QV_TRY(sandbox_run_state(session_id, *services.cloud)) != SandboxRunState::Stopped) {
      return fail(std::string(kRetiringNotConfirmedStopped));
    }
    const Metadata state = QV_TRY(load_sandbox_state(session_id));
    if (state.backend == SandboxBackend::kCloud) {
      // The task of a sandbox that never created one may not be there to delete.
      auto deleted = services.cloud->delete_cloud_task(session_id);
      // For a created sandbox the failure ends the attempt with both directory and mark in place,
      // so the next one tries the deletion again.
      if (!deleted && state.created) return fail(std::move(deleted.error()));
    }
    // Must follow the deletion. If the directory went first and the deletion then failed, the next
    // attempt would find no directory, skip this whole block and leave the cloud task behind.
    QV_TRY_VOID(services.move_to_trash(dir));
  }
  QV_TRY_VOID(modify_sandbox_lifecycle(
      session_id,
      [](Record& changed) {
        if (!changed.retiring_at) return;
        // The time of the mark, not of completion: marked at 1000 and finished at 5000, the record
        // says retired at 1000.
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

namespace {

// "backend" of a state record; none when the record does not read as an
// object whose "backend", if any, is a string.
std::optional<std::optional<std::string>> record_backend(const fs::path& state) {
  // The outer optional tells whether the record could be read, the inner one whether it names a
  // backend. Callers must keep the two apart.
  std::error_code error;
  if (!fs::is_regular_file(state, error)) return std::nullopt;
  std::ifstream in(state, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A repeated top-level "backend" is a parse failure; the same word as a
  // value or as a key of a nested object is not.
  int backend_keys = 0;
  // The parser keeps just one of two equal keys, so repeats have to be counted while it runs; keys
  // of the outermost object arrive at depth 1. Without exceptions, bad text, including the empty
  // text of a file that did not open, gives a discarded value.
  nlohmann::json parsed = nlohmann::json::parse(
      text,
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& key) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && key == "backend")
          ++backend_keys;
        return true;
      },
      false);
  if (parsed.is_discarded() || !parsed.is_object() || backend_keys > 1) return std::nullopt;
  auto found = parsed.find("backend");
  if (found == parsed.end()) return std::optional<std::string>();
  if (!found->is_string()) return std::nullopt;
  return std::optional<std::string>(found->get<std::string>());
}

}  // namespace

Result<std::vector<fs::path>> retire_local_sandbox_disks(const fs::path& app_dir,
                                                         const TrashMove& move_to_trash) {
  std::vector<fs::path> moved;
  std::error_code error;
  const fs::path images = app_dir / kRetiredRuntimeImages;
  // The link itself is looked at, not its target, so a dangling link still counts as present.
  if (fs::symlink_status(images, error).type() != fs::file_type::not_found && !error) {
    trash_retired_sandbox_disk(images, moved, move_to_trash);
  }
  error.clear();
  for (fs::directory_iterator it(app_dir / "sandboxes", error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& folder = it->path();
    std::error_code type_error;
    // A link to a directory is passed over, as its own type is not a directory.
    if (!is_uuid_text(folder.filename().string()) ||
        it->symlink_status(type_error).type() != fs::file_type::directory) {
      continue;
    }
    const fs::path disk = folder / kRetiredRuntimeDiskFolder;
    if (!fs::exists(fs::symlink_status(disk, type_error))) continue;
    const auto backend = record_backend(folder / "state.json");
    // A record without "backend" gives an empty inner value, which differs from "cloudflare", so
    // its disk is moved. An unreadable record and "cloudflare" both keep theirs.
    if (!backend || *backend == std::optional<std::string>("cloudflare")) continue;
    trash_retired_sandbox_disk(disk, moved, move_to_trash);
  }
  // With no "sandboxes" folder the result is still good and may hold the image folder.
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail(Error::from_errno(error.value()));
  }
  return moved;
}

}  // namespace quorvel::sandbox
