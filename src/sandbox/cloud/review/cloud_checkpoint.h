// Cloud checkpoints: the service commits what a session's cloud task has
// done on the task's branch, and that branch is fetched into the project
// and brought into the local sandbox branch, so this machine can count,
// review and apply the task's changes. Also the store's cloud services with
// their checkpoints and the task branch answered this way.
//
// Threads: any; blocks on the service, git and the git library (call from a
// worker holding the session's sandbox operations lock). The fetch and the
// import run under the repository change lock when one is given, as the
// import moves a branch.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "git/change_lock.h"
#include "sandbox/cloudflare/cloud_client.h"
#include "sandbox/store/cloud_services.h"
#include "sandbox/store/working_state.h"

namespace quorvel::sandbox::cloud {

inline constexpr std::string_view kCloudLogTarget = "qib_lib::sandbox::cloud";
inline constexpr std::chrono::seconds kCheckpointTimeLimit{300};
inline constexpr std::string_view kNoTaskBranch = "The cloud sandbox did not name the task branch";
inline constexpr std::string_view kNoForkRemote = "The cloud sandbox did not name the fork remote";
inline constexpr std::string_view kNoFetchToken = "The cloud sandbox did not issue a fetch token";
inline constexpr std::string_view kTaskNotStarted = "This cloud task has not been started yet";
inline constexpr std::string_view kReadingTaskBranch = "Reading the task's branch";
// The member of the export that carries the count of changed files.
inline constexpr std::string_view kExportChangedFiles = "changedFiles";

// The service's checkpoint answer. The token is a credential: never logged.
struct CloudCheckpoint {
  std::string branch;
  std::string remote;
  std::string token;
  std::optional<std::string> commit;
  std::uint64_t changed = 0;
};

Result<CloudCheckpoint> parse_cloud_checkpoint(const nlohmann::ordered_json& reply);

// The number of files the task's branch changes since its start; none when
// `if_ready` and the task's runtime is not ready yet (nothing changed then).
// The record's start commit may be replaced; saving it is the caller's.
Result<std::optional<std::uint64_t>> request_cloud_checkpoint(
    State& state, bool if_ready, const CloudEnv& env = {}, git::ChangeLock* change_lock = nullptr);

// `inner` with the checkpoints taken here: the count is stored as the
// record's cloud count, and the export carries it as "changedFiles"; a task
// never created, or a sandbox of the retired backend, exports nothing. The
// branch's counts are those of the sandbox branch in the project.
std::shared_ptr<SandboxCloudServices> with_cloud_checkpoints(
    std::shared_ptr<CloudTaskServices> inner, git::ChangeLock* change_lock, CloudEnv env = {});

}  // namespace quorvel::sandbox::cloud
