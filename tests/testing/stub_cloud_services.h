// The store's cloud services for unit tests that script only some calls:
// every call a test does not override fails with `kNotInThisTest`, so a
// call the code under test was not expected to make shows in its result.
#pragma once

#include <string>
#include <string_view>

#include "sandbox/store/cloud_services.h"

namespace quorvel::testing {

inline constexpr std::string_view kNotInThisTest = "this test's cloud does not answer that";

class StubCloudServices : public sandbox::SandboxCloudServices {
 public:
  std::string base_url() const override { return "https://sandbox.example.test"; }
  Result<void> request_task_stop(std::string_view) override { return refuse(); }
  Result<sandbox::CloudTaskPhase> cloud_task_status(std::string_view) override { return refuse(); }
  Result<sandbox::CloudClientCredentials> cloud_client_for_sandbox(std::string_view) override {
    return refuse();
  }
  Result<void> delete_cloud_task(std::string_view) override { return refuse(); }
  std::optional<std::string> sandbox_cloud_project_key(std::string_view) override {
    return std::nullopt;
  }
  Result<std::optional<sandbox::CloudExport>> take_cloud_checkpoint(std::string_view,
                                                                    bool) override {
    return refuse();
  }
  Result<sandbox::CloudBranchChanges> cloud_sandbox_branch(std::string_view) override {
    return refuse();
  }

 private:
  static std::unexpected<Error> refuse() { return fail(std::string(kNotInThisTest)); }
};

}  // namespace quorvel::testing
