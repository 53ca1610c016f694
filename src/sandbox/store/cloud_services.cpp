/*
 * Keeps the process's one slot for a cloud client and the steps that combine that client with a
 * session's local records. Callers fetch the installed client, or a fallback whose service calls
 * fail, and pass it to the stop and deletion routines. Both read the state record first and
 * contact the service only for a cloud backend. The stop hands a refused request back to its
 * caller, while the deletion logs trouble and returns nothing. Deletion takes the operations lock
 * before the runtime lock.
 */
#include "sandbox/store/cloud_services.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <mutex>

#include "base/log.h"
#include "platform/http/url.h"
#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/sandbox_locks.h"
#include "sandbox/store/state_record.h"

namespace quorvel::sandbox {
namespace {

// Holds no state, so one shared instance serves all threads. The bounded deletion is not
// overridden here: the inherited one calls delete_cloud_task and so fails with the same text.
class NoCloudClient final : public SandboxCloudServices {
 public:
  std::string base_url() const override { return std::string(kBuiltInCloudSandboxUrl); }
  Result<void> request_task_stop(std::string_view) override {
    return fail(std::string(kNoCloudSandboxClient));
  }
  Result<CloudTaskPhase> cloud_task_status(std::string_view) override {
    return fail(std::string(kNoCloudSandboxClient));
  }
  Result<CloudClientCredentials> cloud_client_for_sandbox(std::string_view) override {
    return fail(std::string(kNoCloudSandboxClient));
  }
  Result<void> delete_cloud_task(std::string_view) override {
    return fail(std::string(kNoCloudSandboxClient));
  }
  std::optional<std::string> sandbox_cloud_project_key(std::string_view) override {
    return std::nullopt;
  }
  Result<std::optional<CloudExport>> take_cloud_checkpoint(std::string_view, bool) override {
    return fail(std::string(kNoCloudSandboxClient));
  }
  Result<CloudBranchChanges> cloud_sandbox_branch(std::string_view) override {
    return fail(std::string(kNoCloudSandboxClient));
  }
};

// The mutex guards the pointer, not the client's calls, which run after it is released.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<SandboxCloudServices> services;
};

Installed& installed() {
  // Built on first use, so it is ready even when another file's static initialiser calls in.
  static Installed slot;
  return slot;
}

}  // namespace

std::string_view cloud_task_phase_text(CloudTaskPhase phase) {
  switch (phase) {
    case CloudTaskPhase::kRunning:
      return "running";
    case CloudTaskPhase::kStopped:
      return "stopped";
    case CloudTaskPhase::kMissing:
      break;
  }
  return "missing";
}

std::shared_ptr<SandboxCloudServices> no_cloud_client() {
  static const auto client = std::make_shared<NoCloudClient>();
  return client;
}

void install_sandbox_cloud_services(std::shared_ptr<SandboxCloudServices> services) {
  const std::lock_guard hold(installed().mutex);
  installed().services = std::move(services);
}

std::shared_ptr<SandboxCloudServices> installed_sandbox_cloud_services() {
  const std::lock_guard hold(installed().mutex);
  // Installing null brings the fallback back, so callers get a non-null pointer. Their copy keeps
  // a client alive after another replaces it.
  return installed().services ? installed().services : no_cloud_client();
}

Result<void> validate_cloud_sandbox_url(std::string_view url) {
  // The standard reads almost any text after another scheme ("mailto:x"),
  // so the scheme is judged first.
  const auto scheme = http::url_scheme(url);
  // Text without a scheme passes this test and is left for parse_url to judge.
  if (scheme && *scheme != "http" && *scheme != "https") return fail(std::string(kCloudUrlNotHttp));
  const auto parts = http::parse_url(url);
  if (!parts) return fail(std::string(kCloudUrlNotAUrl));
  if (parts->scheme == "https") return ok();
  if (parts->host == "localhost" || parts->host == "127.0.0.1" || parts->host == "[::1]")
    return ok();
  return fail(std::string(kCloudUrlNeedsHttps));
}

std::string sandbox_branch_name(std::string_view session_id) {
  std::string name = "sandbox/";
  std::size_t taken = 0;
  for (const char c : session_id) {
    if (taken == 12) break;
    // std::isalnum is undefined for negative values, which a plain char may hold, hence the cast.
    // The 0x80 bound keeps the locale from admitting other letters. For example,
    // "0a1b2c3d-4e5f-6789" gives "sandbox/0a1b2c3d4e5f": the hyphen is skipped without being
    // counted.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && std::isalnum(byte)) {
      name.push_back(c);
      ++taken;
    }
  }
  return name;
}

Result<bool> cloud_task_is_running(CloudTaskServices& cloud, std::string_view session_id) {
  const CloudTaskPhase phase = QV_TRY(cloud.cloud_task_status(session_id));
  // Stopped and missing both give false; a failed status query stays an error and is not read as
  // "not running".
  return phase == CloudTaskPhase::kRunning;
}

Result<CloudStopOutcome> stop_cloud_task(CloudTaskServices& cloud, std::string_view session_id) {
  // Loaded before anything is touched, so an unreadable record ends the call with the runtime task
  // still uncancelled.
  const Metadata record = QV_TRY(load_sandbox_state(session_id));
  cancel_sandbox_runtime_task(session_id);
  CloudStopOutcome outcome;
  if (record.backend == SandboxBackend::kCloud) {
    if (auto stopped = cloud.request_task_stop(session_id); !stopped) {
      outcome.problem = stopped.error();
    }
  }
  // Takes the lifecycle lock itself, so the caller must not hold that lock.
  QV_TRY(record_sandbox_stop(session_id));
  return outcome;
}

void delete_deleted_session_task(CloudTaskServices& cloud, std::string_view session_id,
                                 std::chrono::milliseconds limit) {
  const auto dir = sandbox_dir(session_id);
  std::error_code error;
  // Checked before locking, so a session without a record takes no lock. With the error_code form
  // a failed check does not throw; it reads as absent.
  if (!dir || !std::filesystem::exists(*dir / std::string(kStateFileName), error)) return;
  // Declared before the guard, so the guard unlocks before this handle is destroyed.
  auto ops = lock_sandbox_ops(session_id);
  std::lock_guard hold(*ops);
  const auto record = load_sandbox_state(session_id);
  if (!record) {
    log::warn(kSandboxLogTarget, "sandbox {}: deleted without reading its record: {}", session_id,
              record.error().chain());
    return;
  }
  std::lock_guard runtime(sandbox_runtime_lock());
  if (record->backend != SandboxBackend::kCloud) return;
  const auto deleted = cloud.delete_cloud_task_within(session_id, limit);
  // True means deleted, false means no answer in time, and an error is a refusal. The logged limit
  // is cut to whole seconds, so 1500 ms reads as 1 s.
  if (deleted && *deleted) return;
  log::warn(kSandboxLogTarget,
            "sandbox {}: the deleted task's cloud workspace could not be destroyed and may be left "
            "behind: {}",
            session_id,
            deleted ? fmt::format("no answer in {} s",
                                  std::chrono::duration_cast<std::chrono::seconds>(limit).count())
                    : deleted.error().chain());
}

}  // namespace quorvel::sandbox
