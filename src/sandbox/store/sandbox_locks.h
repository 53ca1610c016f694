// The per-session sandbox operations lock, and the registry of a session's
// background sandbox task that the stop of its cloud task cancels.
//
// Every change of one session's sandbox (preparing it, its actions,
// landing, checkpoints, opening its cloud session, deleting it, the sweep,
// the Trash) holds that session's lock for its whole length, network calls
// and file moves included; sessions never wait for each other here. In the
// order of sandbox locks it comes after the session's own lock and before
// the git mutation lock, the viewers and `sandbox_lifecycle_lock`.
//
// Threads: any. Each registry holds its own mutex only for one lookup,
// insertion or removal.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

namespace quorvel::sandbox {

inline constexpr std::string_view kSandboxLogTarget = "qib_lib::sandbox";
inline constexpr std::string_view kSandboxRuntimeLogTarget = "qib_lib::sandbox::runtime";
// The session side of sandboxes (actions, views, the replay and the sweep).
inline constexpr std::string_view kSessionSandboxLogTarget = "qib_lib::session::sandbox";

// Shared by every caller for the same session id (compared byte for byte)
// while any of them holds it. Lock the mutex for the whole operation:
//   auto ops = lock_sandbox_ops(id);
//   std::lock_guard hold(*ops);
using SandboxOpsLock = std::shared_ptr<std::mutex>;
SandboxOpsLock lock_sandbox_ops(std::string_view session_id);

// The sandbox runtime's lock, one for the process: the deletion of a
// session's cloud task holds it after the session's operations lock.
std::mutex& sandbox_runtime_lock();

// How many sessions the operations registry keeps an entry for (for tests:
// entries nobody holds are dropped as others are added, so it stays bounded).
std::size_t sandbox_ops_registry_size();

// Registers the session's background sandbox task, replacing (and
// cancelling) one registered before.
void register_sandbox_runtime_task(std::string_view session_id, std::stop_source task);
// Forgets the session's task when it is still `task` (a task that ended).
void forget_sandbox_runtime_task(std::string_view session_id, const std::stop_source& task);
// Removes the session's entry and asks its task to stop, without waiting.
void cancel_sandbox_runtime_task(std::string_view session_id);

}  // namespace quorvel::sandbox
