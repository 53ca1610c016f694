#include "sandbox/cloudflare/cloudflare_services.h"

#include "sandbox/cloudflare/task_status.h"

namespace quorvel::sandbox {
namespace {

class CloudflareServices final : public SandboxCloudServices {
 public:
  explicit CloudflareServices(CloudEnv env) : env_(std::move(env)) {}

  std::string base_url() const override {
    auto checked = cloud_sandbox_base_url(env_.endpoint);
    return checked ? *checked : env_.endpoint;
  }
  Result<void> request_task_stop(std::string_view session_id) override {
    return request_cloud_task_stop(session_id, env_);
  }
  Result<CloudTaskPhase> cloud_task_status(std::string_view session_id) override {
    return sandbox::cloud_task_status(session_id, env_);
  }
  Result<std::optional<CloudExport>> take_cloud_checkpoint(std::string_view) override {
    return fail(std::string(kNoCloudSandboxClient));
  }
  Result<CloudClientCredentials> cloud_client_for_sandbox(std::string_view session_id) override {
    const auto client = QV_TRY(sandbox::cloud_client_for_sandbox(session_id, env_));
    return CloudClientCredentials{client.base_url, client.workspace_key, client.vault};
  }

 private:
  CloudEnv env_;
};

}  // namespace

std::shared_ptr<SandboxCloudServices> cloudflare_sandbox_services(CloudEnv env) {
  return std::make_shared<CloudflareServices>(std::move(env));
}

}  // namespace quorvel::sandbox
