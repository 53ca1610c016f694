// What the sandbox store needs of the cloud sandbox service, behind two
// narrow interfaces: the service's answers about a task (its base address,
// stopping, phase, deletion, client and key), and what the task's work
// brought home (a checkpoint with its export, the branch's change counts).
// The application installs the real client; until then `no_cloud_client`
// answers: every question to the service fails with `kNoCloudSandboxClient`,
// and the built-in base address is reported.
//
// Beside it, the parts of the client's behaviour that need no network: the
// check of a base address, the name of a sandbox's local branch, and the
// stop of a session's cloud task with its bookkeeping (runtime task
// cancelled, stop recorded in the lifecycle record).
//
// Threads: any; implementations block (worker threads) and must be safe to
// call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kNoCloudSandboxClient =
    "Sandbox tasks need a quorvel build that packages its sandbox runtime.";
inline constexpr std::string_view kBuiltInCloudSandboxUrl = "https://sandbox.quorvel.dev";

inline constexpr std::string_view kCloudUrlNotAUrl = "That cloud sandbox URL is not a URL";
inline constexpr std::string_view kCloudUrlNotHttp =
    "A cloud sandbox URL is an http or https address";
inline constexpr std::string_view kCloudUrlNeedsHttps =
    "A cloud sandbox URL must be https outside localhost";

// The phase of a task in the service's status answer.
enum class CloudTaskPhase { kRunning, kStopped, kMissing };
// "running", "stopped", "missing".
std::string_view cloud_task_phase_text(CloudTaskPhase phase);

// The change counts of the branch a session's cloud task works on.
struct CloudBranchChanges {
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
};

// What a checkpoint exported, as the service answered it; kept for review.
struct CloudExport {
  nlohmann::ordered_json body;
};

// How a session's cloud task is reached: the service's base address, the
// bearer credential ("Bearer {}" in `authorization`) and, when the client
// has one, the vault value (`x-quorvel-vault`). Holds secrets: never logged.
struct CloudClientCredentials {
  std::string base_url;
  std::string bearer;
  std::optional<std::string> vault;
};

// What the service answers about a session's task.
class CloudTaskServices {
 public:
  virtual ~CloudTaskServices() = default;
  // The service's base address.
  virtual std::string base_url() const = 0;
  // Asks the service to stop the session's task.
  virtual Result<void> request_task_stop(std::string_view session_id) = 0;
  virtual Result<CloudTaskPhase> cloud_task_status(std::string_view session_id) = 0;
  // The client of the session's project and task, from its sandbox record.
  virtual Result<CloudClientCredentials> cloud_client_for_sandbox(std::string_view session_id) = 0;
  // Deletes the session's task; a task the service does not know counts as
  // deleted.
  virtual Result<void> delete_cloud_task(std::string_view session_id) = 0;
  // The same, dropped when the service has not answered within `limit`:
  // false then. Services that cannot be bound wait for the plain deletion.
  virtual Result<bool> delete_cloud_task_within(std::string_view session_id,
                                                std::chrono::milliseconds limit) {
    (void)limit;
    QV_TRY_VOID(delete_cloud_task(session_id));
    return true;
  }
  // The key the service knows the session's task under; none when it cannot
  // be formed.
  virtual std::optional<std::string> sandbox_cloud_project_key(std::string_view session_id) = 0;
};

// The task's questions, and what its work brought home.
class SandboxCloudServices : public CloudTaskServices {
 public:
  // Under the session's sandbox operations lock: a checkpoint of the task,
  // none when it exported nothing. With `if_ready`, a runtime that is not
  // ready yet exports nothing.
  virtual Result<std::optional<CloudExport>> take_cloud_checkpoint(std::string_view session_id,
                                                                   bool if_ready) = 0;
  // The change counts of the branch the task's checkpoints brought home.
  virtual Result<CloudBranchChanges> cloud_sandbox_branch(std::string_view session_id) = 0;
};

// The services of a build without a cloud sandbox client.
std::shared_ptr<SandboxCloudServices> no_cloud_client();

// The process's services; `no_cloud_client` until one is installed.
void install_sandbox_cloud_services(std::shared_ptr<SandboxCloudServices> services);
std::shared_ptr<SandboxCloudServices> installed_sandbox_cloud_services();

// Success for an https address, or an http one on localhost; otherwise one
// of the three refusals above.
Result<void> validate_cloud_sandbox_url(std::string_view url);

// "sandbox/" and the first twelve ASCII letters or digits of the id.
std::string sandbox_branch_name(std::string_view session_id);

// `cloud_task_status` reduced to "running" or not.
Result<bool> cloud_task_is_running(CloudTaskServices& cloud, std::string_view session_id);

// Stopping a session's cloud task: the state record must load (its error
// is the failure), the runtime task is cancelled, a cloud task is asked to
// stop (a retired one is not), and the stop is recorded in the lifecycle
// record (its error is the failure). A refused stop request does not
// prevent the recording; it comes back as the problem.
struct CloudStopOutcome {
  std::optional<Error> problem;
};
Result<CloudStopOutcome> stop_cloud_task(CloudTaskServices& cloud, std::string_view session_id);

// The cloud task of a session being deleted, deleted on the service under
// the sandbox's operations and runtime locks when its record names one; a
// session without a sandbox record has none. The service has `limit` to
// answer. Trouble is logged, never returned: the deletion of the session
// goes on.
inline constexpr std::chrono::seconds kDeletedTaskAnswerLimit{15};
void delete_deleted_session_task(CloudTaskServices& cloud, std::string_view session_id,
                                 std::chrono::milliseconds limit = kDeletedTaskAnswerLimit);

}  // namespace quorvel::sandbox
