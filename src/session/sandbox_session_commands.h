// The session's follow-ups and commands that belong to its cloud sandbox:
// the checkpoint taken after each finished cloud turn, with the
// "sandbox_status" event that follows it, continuing a cloud task on this
// machine (`cloud_handoff`) and the cloud task of a deleted session. The
// sandbox work itself is the cloud sandbox client's, reached through
// `CloudSandbox`; `local_only_cloud_sandbox` answers as the sandbox would
// for a session that never ran in one, and the application puts the
// client's answers over it.
//
// Threads: any. `run_sandbox_checkpoint` blocks on the client; the spawned
// task runs detached on the given runtime and takes no session lock.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "harness/pi/emission.h"
#include "platform/command/command.h"
#include "platform/runtime/runtime.h"

namespace quorvel::session {

inline constexpr std::string_view kSandboxStatusEvent = "sandbox_status";
inline constexpr std::string_view kHandOffNoSession = "session not found";
inline constexpr std::string_view kHandOffAlreadyLocal = "This task already runs on this computer";
inline constexpr std::string_view kHandOffStartNotRecorded =
    "This task's start is not recorded on this computer, so its changes cannot be told apart from "
    "the "
    "project's. Review them in Cloud changes and apply them instead.";
inline constexpr std::string_view kNoCloudSandbox = "This task does not run in a cloud sandbox";

// The continuation of a cloud task on this machine.
struct CloudHandOff {
  std::string prompt;
  std::optional<std::string> base;  // the commit the local worktree starts from
  std::string project_path;
};
// {"prompt", "base", "projectPath"}
nlohmann::ordered_json cloud_hand_off_json(const CloudHandOff& hand_off);

// What these follow-ups need of the cloud sandbox client.
class CloudSandbox {
 public:
  virtual ~CloudSandbox() = default;
  // Takes a checkpoint when the session's cloud task is running: true when
  // one was taken, false when nothing was done.
  virtual Result<bool> checkpoint_running_cloud_sandbox(std::string_view session_id) = 0;
  virtual Result<bool> cloud_task_is_running(std::string_view session_id) = 0;
  virtual Result<void> checkpoint_cloud_sandbox(std::string_view session_id) = 0;
  // The session's sandbox view, as "sandbox_status" carries it.
  virtual Result<nlohmann::ordered_json> sandbox_summary(std::string_view session_id) = 0;
  virtual Result<CloudHandOff> hand_off_cloud_task(
      std::string_view session_id, const std::optional<std::string>& reviewed_base,
      const std::optional<std::string>& reviewed_head) = 0;
  // A deleted session's cloud workspace, destroyed when it has one; trouble
  // is logged and never fails the deletion.
  virtual void destroy_cloud_workspace(std::string_view session_id) = 0;
};

// The sandbox of a machine without a cloud sandbox client: no task runs in
// a cloud, so nothing is checkpointed or destroyed, and a hand-off is
// refused with the sentence that fits the session's row (read from the
// process's session index).
std::shared_ptr<CloudSandbox> local_only_cloud_sandbox();

Result<void> emit_sandbox_status(pi::EventEmitter& emitter, const nlohmann::ordered_json& view);

// After a finished cloud turn: at most one checkpoint, taken only when the
// task runs and its runtime is ready, and then one "sandbox_status"; a
// failed checkpoint is one warning.
void run_sandbox_checkpoint(CloudSandbox& sandbox, pi::EventEmitter& emitter,
                            std::string_view session_id);
void spawn_sandbox_checkpoint(runtime::Runtime& runtime, std::shared_ptr<CloudSandbox> sandbox,
                              std::shared_ptr<pi::EventEmitter> emitter, std::string session_id);

// `cloud_handoff` (errors with their causes).
void add_sandbox_session_commands(std::vector<command::Command>& commands,
                                  std::shared_ptr<CloudSandbox> sandbox);

}  // namespace quorvel::session
