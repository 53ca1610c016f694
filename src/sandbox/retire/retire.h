// Giving up a session's sandbox: its files go to the Trash and its cloud
// task is deleted, while the conversation and the lifecycle record stay.
// `trash_sandbox` checks that no window shows the sandbox and that it is
// stopped, marks the lifecycle record ("retiring_at") and calls
// `retire_sandbox`, which deletes the task, moves the directory and only then
// turns the mark into "retired_at". A mark left by a failure is finished by
// a later `retire_sandbox` (the sweep calls it).
//
// Beside it: the housekeeping's move of a retired sandbox disk. Whether a
// sandbox is stopped or open is asked of sandbox/management/run_state.h.
//
// Threads: any; everything blocks (worker threads). `trash_sandbox` holds
// the session's sandbox operations lock, then the viewers' mutex, from its
// first check to its end; `retire_sandbox` takes no lock of its own (callers
// hold the operations lock).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "sandbox/store/cloud_services.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kManagementLogTarget = "qib_lib::sandbox::management";

inline constexpr std::string_view kOpenSandboxNotTrashed =
    "An open sandbox cannot be moved to Trash";
inline constexpr std::string_view kOnlyStoppedSandboxTrashed =
    "Only a stopped sandbox can be moved to Trash";
inline constexpr std::string_view kRetiringNotConfirmedStopped =
    "The retiring sandbox is not confirmed stopped";

using TrashMove = std::function<Result<void>(const std::filesystem::path&)>;

// What retiring reaches beyond the store: the cloud service, the Trash and
// the clock.
struct RetireServices {
  std::shared_ptr<SandboxCloudServices> cloud = installed_sandbox_cloud_services();
  TrashMove move_to_trash = default_trash_move();
  std::shared_ptr<const Clock> clock = SystemClock::instance();

  static TrashMove default_trash_move();
};

Result<void> trash_sandbox(std::string_view session_id, const RetireServices& services = {});
// Finishes a marked sandbox; an unmarked one is left as it is.
Result<void> retire_sandbox(std::string_view session_id, const RetireServices& services = {});

// Moves a retired sandbox disk to the Trash and appends it to `moved`; a
// failure is only logged.
void trash_retired_sandbox_disk(
    const std::filesystem::path& path, std::vector<std::filesystem::path>& moved,
    const TrashMove& move_to_trash = RetireServices::default_trash_move());

// The folder the retired local runtime kept its disk in, inside a sandbox's
// folder, and the runtime's shared image folder in the data directory.
inline constexpr std::string_view kRetiredRuntimeDiskFolder = "local-vm";
inline constexpr std::string_view kRetiredRuntimeImages = "sandbox-images";

// The disks the retired local runtime left: its image folder, and the disk
// folder of every sandbox whose record does not say "cloudflare" (a record
// that cannot be read keeps its disk). The moved folders, in order; an error
// when the sandboxes cannot be listed.
Result<std::vector<std::filesystem::path>> retire_local_sandbox_disks(
    const std::filesystem::path& app_dir,
    const TrashMove& move_to_trash = RetireServices::default_trash_move());

}  // namespace quorvel::sandbox
