// A process's data directory with one workspace connected to the team
// service (its key in "credentials.json"), a scripted loopback service in
// the place of the cloud sandbox service, and sandbox records of sessions
// made from the project.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/scripted_http/scripted_http_server.h"
#include "sandbox/cloudflare/cloud_client.h"
#include "sandbox/store/state_record.h"

namespace quorvel::sandbox::testing {

inline constexpr std::string_view kKey = "wk-secret-7d1f";
inline constexpr std::string_view kVault = "corpus-42";
inline constexpr std::string_view kProject = "/srv/projects/alpha";
inline constexpr std::string_view kTask = "3f2c8a9e-4b1d-4c6e-9a7f-0d2e5b8c1a64";

// Runs git in `dir` with a fixed identity and no system configuration; the
// run must succeed.
void git_in(const std::filesystem::path& dir, const std::vector<std::string>& args);

// The personal workspace of `workspaces` connected to a team service, with
// `stored` as its key (none: no key).
void connect_personal_workspace(const projects::WorkspaceEnv& workspaces,
                                const std::optional<std::string>& stored);

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The personal workspace connected, with `stored` as its key (none: no key).
  void connect_workspace(const std::optional<std::string>& stored);
  // A record of the session's sandbox made from `kProject`.
  void write_sandbox(std::string_view id, SandboxBackend backend = SandboxBackend::kCloud);
  // A client of the project, with short waits.
  CloudSandboxClient client();
  std::vector<quorvel::testing::RecordedRequest> requests_to(const std::string& path) const;
  static std::string task_path(std::string_view rest);

  CloudEnv env;
  quorvel::testing::ScriptedHttpServer service;
};

}  // namespace quorvel::sandbox::testing
