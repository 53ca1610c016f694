/*
 * Answers requests about a session's cloud task by handing each to the free function that does the
 * work, together with an environment. CloudflareServices holds only an optional fixed CloudEnv;
 * current() gives a copy of that or a newly built one, so an object from the first factory carries
 * no settings from one call to the next.
 */
#include "sandbox/cloudflare/cloudflare_services.h"

#include "platform/http/http_client.h"
#include "sandbox/cloudflare/start_key.h"
#include "sandbox/cloudflare/task_status.h"

namespace quorvel::sandbox {
namespace {

class CloudflareServices final : public CloudTaskServices {
 public:
  explicit CloudflareServices(std::optional<CloudEnv> env) : env_(std::move(env)) {}

  std::string base_url() const override {
    const auto endpoint = endpoint_of(current());
    auto checked = cloud_sandbox_base_url(endpoint);
    return checked ? *checked : endpoint;
  }
  Result<void> request_task_stop(std::string_view session_id) override {
    return request_cloud_task_stop(session_id, current());
  }
  Result<CloudTaskPhase> cloud_task_status(std::string_view session_id) override {
    // Without the qualifier the name would find this member instead of the free function, and the
    // call would not compile.
    return sandbox::cloud_task_status(session_id, current());
  }
  Result<CloudClientCredentials> cloud_client_for_sandbox(std::string_view session_id) override {
    const auto client = QV_TRY(sandbox::cloud_client_for_sandbox(session_id, current()));
    return CloudClientCredentials{client.base_url, client.workspace_key, client.vault};
  }
  Result<void> delete_cloud_task(std::string_view session_id) override {
    return sandbox::delete_cloud_task(session_id, current());
  }
  Result<bool> delete_cloud_task_within(std::string_view session_id,
                                        std::chrono::milliseconds limit) override {
    auto deleted = sandbox::delete_cloud_task(session_id, current(), limit);
    // Three outcomes: false when the limit ran out, true when the deletion succeeded, and any
    // other failure as the error itself.
    if (!deleted && http::timed_out(deleted.error())) return false;
    QV_TRY_VOID(std::move(deleted));
    return true;
  }
  std::optional<std::string> sandbox_cloud_project_key(std::string_view session_id) override {
    // The return type has no place for an error, so a lookup that fails reads as no key.
    auto key = sandbox::sandbox_cloud_project_key(session_id, current());
    if (!key) return std::nullopt;
    return std::move(*key);
  }

 private:
  CloudEnv current() const { return env_ ? *env_ : CloudEnv{}; }

  std::optional<CloudEnv> env_;
};

}  // namespace

std::shared_ptr<CloudTaskServices> cloudflare_sandbox_services() {
  return std::make_shared<CloudflareServices>(std::nullopt);
}

std::shared_ptr<CloudTaskServices> cloudflare_sandbox_services(CloudEnv env) {
  return std::make_shared<CloudflareServices>(std::move(env));
}

}  // namespace quorvel::sandbox
