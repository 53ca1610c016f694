/*
 * Sets up what the cloud tests share: a fresh home directory, a personal workspace connected to a
 * team service, and an environment whose endpoint is the scripted server. SetUp stores a usable
 * key, and a test may call connect_workspace again to replace it. Clients are then built from
 * those saved files by the same function the tests examine, with the waits shortened afterwards.
 */
#include "cloud_fixture.h"

#include <filesystem>

#include "platform/process/run.h"
#include "projects/workspaces/workspace_storage.h"
#include "testing/git_repo.h"
#include "testing/test_home.h"

namespace quorvel::sandbox::testing {

void git_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  quorvel::testing::git(dir, args,
                        {.identity = quorvel::testing::GitIdentity{"T", "t@example.test"}});
}

void CloudTest::SetUp() {
  const auto home = quorvel::testing::fresh_test_home(
      {"workspaces.json", "credentials.json", "projects.json", "sandboxes", "sandbox-lifecycle"});
  // The tests expect base_url without the slash added here, so building a client has to trim it.
  env.endpoint = service.base_url() + "/";
  env.workspaces = projects::workspace_env_in(home, [] {
    return Result<store::SharedSessionRows>(std::make_shared<const store::SessionRows>());
  });
  // This writes through env.workspaces, so it must come after that is set.
  connect_workspace(std::string(kKey));
}

void CloudTest::connect_workspace(const std::optional<std::string>& stored) {
  connect_personal_workspace(env.workspaces, stored);
}

void connect_personal_workspace(const projects::WorkspaceEnv& workspaces,
                                const std::optional<std::string>& stored) {
  // Starting from the default registry makes a repeated call replace the earlier connection
  // instead of adding to it.
  auto registry = projects::default_workspace_registry();
  projects::NimbraConnection connection;
  connection.base_url = "https://team.example.test";
  connection.organization_id = "org-1";
  connection.corpus_id = std::string(kVault);
  connection.workspace_name = "Alpha";
  connection.corpus_name = "Alpha corpus";
  connection.management_url = "https://team.example.test/manage";
  registry.workspaces.front().nimbra = connection;
  ASSERT_TRUE(
      projects::save_workspace_registry(*projects::workspaces_json_path(workspaces), registry));
  projects::WorkspaceCredentials credentials;
  // With no key the empty set is still written, which removes the one SetUp stored.
  if (stored) credentials[projects::connection_key_name(connection)] = *stored;
  const auto path = projects::credentials_path(workspaces, "personal");
  ASSERT_TRUE(path);
  ASSERT_TRUE(projects::write_workspace_credentials(*path, credentials));
}

void CloudTest::write_sandbox(std::string_view id, SandboxBackend backend) {
  const auto dir = sandbox_dir(id);
  ASSERT_TRUE(dir) << dir.error().chain();
  // The directory has to exist before the state is written into it.
  std::filesystem::create_directories(*dir);
  Metadata record;
  record.id = std::string(id);
  record.name = sandbox_name(id);
  record.source = std::string(kProject);
  record.backend = backend;
  ASSERT_TRUE(write_sandbox_state(*dir, record));
}

CloudSandboxClient CloudTest::client() {
  auto built = cloud_sandbox_client_for_project(kProject, env);
  EXPECT_TRUE(built) << built.error().chain();
  // The waits are 20 ms and then 40 ms, so a test that sits through both loses about 60 ms.
  built->wait_schedule = {std::chrono::milliseconds(20), std::chrono::milliseconds(40)};
  built->wait_limit = std::chrono::seconds(5);
  return *built;
}

std::vector<quorvel::testing::RecordedRequest> CloudTest::requests_to(
    const std::string& path) const {
  // Requests keep the order the service recorded them in, which tests rely on when they index the
  // tries.
  std::vector<quorvel::testing::RecordedRequest> found;
  for (auto& request : service.requests())
    if (request.path == path) found.push_back(request);
  return found;
}

std::string CloudTest::task_path(std::string_view rest) {
  return "/v1/tasks/" + std::string(kTask) + std::string(rest);
}

}  // namespace quorvel::sandbox::testing
