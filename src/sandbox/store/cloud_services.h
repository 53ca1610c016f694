// What the sandbox store needs of the cloud sandbox service, behind one
// narrow interface: the service's base address, asking it to stop a task,
// the phase of a task, and a checkpoint with its export. The application
// installs the real client when it has one; until then `no_cloud_client`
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

class SandboxCloudServices {
 public:
  virtual ~SandboxCloudServices() = default;
  // The service's base address.
  virtual std::string base_url() const = 0;
  // Asks the service to stop the session's task.
  virtual Result<void> request_task_stop(std::string_view session_id) = 0;
  virtual Result<CloudTaskPhase> cloud_task_status(std::string_view session_id) = 0;
  // Under the session's sandbox operations lock: a checkpoint of the task,
  // none when it exported nothing.
  virtual Result<std::optional<CloudExport>> take_cloud_checkpoint(std::string_view session_id) = 0;
  // The client of the session's project and task, from its sandbox record.
  virtual Result<CloudClientCredentials> cloud_client_for_sandbox(std::string_view session_id) {
    (void)session_id;
    return fail(std::string(kNoCloudSandboxClient));
  }
  // The branch of the session's task; by default there is no client to ask.
  virtual Result<CloudBranchChanges> cloud_sandbox_branch(std::string_view session_id);
  // Deletes the session's task; a task the service does not know counts as
  // deleted. By default there is no client to ask.
  virtual Result<void> delete_cloud_task(std::string_view session_id);
  // The key the service knows the session's task under; none when it cannot
  // be formed (always, by default).
  virtual std::optional<std::string> sandbox_cloud_project_key(std::string_view session_id);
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
Result<bool> cloud_task_is_running(SandboxCloudServices& cloud, std::string_view session_id);

// Stopping a session's cloud task: the state record must load (its error
// is the failure), the runtime task is cancelled, a cloud task is asked to
// stop (a retired one is not), and the stop is recorded in the lifecycle
// record (its error is the failure). A refused stop request does not
// prevent the recording; it comes back as the problem.
struct CloudStopOutcome {
  std::optional<Error> problem;
};
Result<CloudStopOutcome> stop_cloud_task(SandboxCloudServices& cloud, std::string_view session_id);

}  // namespace quorvel::sandbox
