// The workflow store: the SQLite database "orchestration/runtime.sqlite" that
// every running instance of the application may share. `open_workflow_store`
// gives one operation its own connection (there is no pool), holds this
// instance's reader and host locks for the life of the process, sets the
// schema up once per path (upgrading older files, with a backup first) and,
// on every open, takes over what ended instances left behind.
//
// Threads: call everything on the blocking worker pool; a `WorkflowStore`
// belongs to one thread at a time. The process-wide registries (set-up
// paths, held lock files) are guarded by their own mutexes; the host-lock
// registry is taken before any SQLite work of an upgrade and released after.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "workflow/store/sqlite_connection.h"

namespace quorvel::workflow::store {

inline constexpr int kSchemaVersion = 5;
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr int kReadOnlyBusyTimeoutMs = 500;

inline constexpr std::string_view kNeedsParent = "Workflow database needs a parent";
inline constexpr std::string_view kNeedsFilename = "Workflow database needs a filename";
inline constexpr std::string_view kOlderBuildOwns =
    "An older quorvel build owns workflow storage; close it before upgrading: ";
inline constexpr std::string_view kUpgradingElsewhere =
    "Workflow storage is being upgraded by another quorvel instance; try again shortly.";
inline constexpr std::string_view kNoHostIdentity = "Could not establish workflow host identity: ";
inline constexpr std::string_view kNewerSchema =
    "This workflow database uses a newer schema; open it with its matching quorvel build";
inline constexpr std::string_view kLockWouldBlock =
    "lock acquisition failed because the operation would block";
inline constexpr std::string_view kLockIoError = "lock acquisition failed due to I/O error";

// The handle of one store operation.
struct WorkflowStore {
  std::string host_epoch;
  std::filesystem::path database_path;  // as given, not made canonical
  Connection connection;
};

// "orchestration/runtime.sqlite" under the application home.
std::filesystem::path workflow_database_path(const std::filesystem::path& app_home);

// This process's identity among the instances: a random UUID, fixed for life.
const std::string& current_host_epoch();

Result<WorkflowStore> open_workflow_store(const std::filesystem::path& database_path,
                                          std::string_view host_epoch);

// A path beside the database: its last extension replaced by `extension`
// (appended when it has none), e.g. runtime.sqlite -> runtime.lock.
std::filesystem::path sibling_with_extension(const std::filesystem::path& database_path,
                                             std::string_view extension);

// Whether the instance with `epoch` still holds its host lock. An epoch that
// is not a UUID is never turned into a path and counts as dead.
Result<bool> host_epoch_is_live(const std::filesystem::path& database_path, std::string_view epoch);

// Called once per path after its first set-up in the process, on the
// opening thread, to start the maintenance pass; the application sets it
// (and clears it with an empty one before what it refers to goes), tests may
// leave it unset. It runs under the hook's own lock, so it must only start
// work, never wait for it.
using SetupHook =
    std::function<void(const std::filesystem::path& database_path, const std::string& host_epoch)>;
void set_after_first_setup(SetupHook hook);

// Test seam: forgets which paths were set up, so the next open runs the
// schema step again. Lock files stay held.
void forget_setup_for_testing();

}  // namespace quorvel::workflow::store
