/*
 * Checks how a cloud sandbox client is put together from the stored workspace, the project and the
 * task, and which credential each request takes. The checks go from the outside in: the service
 * URL, the choice between task credential and workspace key, the client built from registry and
 * key, the choice of project, and the credential found again by task id. The tests on CloudTest
 * share its environment, so what a test saves or installs is what the builders it calls afterwards
 * read.
 */
#include <gtest/gtest.h>

#include "cloud_fixture.h"
#include "projects/project_registry.h"
#include "projects/workspaces/workspace_storage.h"
#include "sandbox/cloudflare/task_credential.h"

namespace quorvel::sandbox::testing {
namespace {

TEST(CloudSandboxUrl, ChecksSchemeAndHostAndKeepsTheSpelling) {
  struct Case {
    std::string text;
    std::string result;  // the URL, or the error
  };
  const Case cases[] = {
      {"https://sandbox.example.test//", "https://sandbox.example.test"},
      {"https://Sandbox.Example.test/api/", "https://Sandbox.Example.test/api"},
      {"http://localhost:8787", "http://localhost:8787"},
      {"http://127.0.0.1:8787/", "http://127.0.0.1:8787"},
      {"http://[::1]:8787", "http://[::1]:8787"},
      {"http://sandbox.example.test", std::string(kCloudUrlNeedsHttps)},
      {"http://localhost.example.test:8787", std::string(kCloudUrlNeedsHttps)},
      {"ftp://sandbox.example.test", std::string(kCloudUrlNotHttp)},
      {"not a url at all", std::string(kCloudUrlNotAUrl)},
      {"", std::string(kCloudUrlNotAUrl)},
  };
  for (const auto& c : cases) {
    const auto checked = cloud_sandbox_base_url(c.text);
    EXPECT_EQ(checked ? *checked : checked.error().text(), c.result) << c.text;
  }
}

TEST_F(CloudTest, TheTaskCredentialGoesOnlyWithTheTasksOwnCalls) {
  auto with_entry = client();
  with_entry.credential =
      std::make_shared<CloudTaskCredential>(std::string(kTask), with_entry, nullptr);
  const std::string own = "/v1/tasks/" + std::string(kTask) + "/";
  struct Case {
    std::string method;
    std::string path;
    bool carries_token;
  };
  // Method and path must both match exactly. A capital in "Stat", an empty operation, a further
  // segment or a query string each lose the credential, as does another task's id. The task's own
  // start, token and DELETE calls get none either.
  const Case cases[] = {
      {"POST", own + "exec", true},         {"POST", own + "stop", true},
      {"POST", own + "checkpoint", true},   {"GET", own + "status", true},
      {"POST", own + "fs/stat", true},      {"POST", own + "fs/write", true},
      {"POST", own + "fs/Stat", false},     {"POST", own + "fs/", false},
      {"POST", own + "fs/stat/x", false},   {"GET", own + "exec", false},
      {"POST", own + "status", false},      {"POST", own + "start", false},
      {"POST", own + "token", false},       {"DELETE", "/v1/tasks/" + std::string(kTask), false},
      {"POST", own + "exec?wait=1", false}, {"POST", "/v1/tasks/another-task/exec", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(task_call_credential(with_entry, c.method, c.path) != nullptr, c.carries_token)
        << c.method << " " << c.path;
  // The path alone is not enough: a client that holds no credential gets null even for the task's
  // own exec.
  EXPECT_EQ(task_call_credential(client(), "POST", own + "exec"), nullptr);
}

TEST_F(CloudTest, ClientCarriesTheTrimmedWorkspaceKeyAndVault) {
  connect_workspace("  " + std::string(kKey) + "\n");
  const auto built = cloud_sandbox_client_for_project(kProject, env);
  ASSERT_TRUE(built) << built.error().chain();
  EXPECT_EQ(built->base_url, service.base_url());
  EXPECT_EQ(built->workspace_key, kKey);
  EXPECT_EQ(built->vault, std::string(kVault));
  EXPECT_EQ(built->credential, nullptr);

  // The headers are compared as an ordered list of pairs, so a header that is added, dropped or
  // moved fails the test.
  const auto request = workspace_key_request(*built, "POST", "/v1/repos/baseline");
  EXPECT_EQ(request.url, service.base_url() + "/v1/repos/baseline");
  const std::vector<std::pair<std::string, std::string>> headers{
      {"Authorization", "Bearer " + std::string(kKey)}, {"x-quorvel-vault", std::string(kVault)}};
  EXPECT_EQ(request.headers, headers);
  // A request with a task token leaves out the vault header that the workspace key request
  // carries.
  const auto task = task_token_request(*built, "GET", "/v1/tasks/t/status", "tt-1");
  EXPECT_EQ(task.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer tt-1"}}));
}

TEST_F(CloudTest, AWorkspaceWithoutAUsableKeyAsksToConnectOne) {
  // The first round stores no key at all and the second stores one that is blank after trimming;
  // both must end in the same error.
  for (const auto& stored : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    connect_workspace(stored);
    const auto built = cloud_sandbox_client_for_project(kProject, env);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text(), kConnectWorkspace);
  }
  // A workspace without any team-service connection, owning the project.
  auto registry = projects::default_workspace_registry();
  projects::Workspace team;
  team.id = "0b4e8f6a-2c1d-4e3f-8a5b-6c7d8e9f0a1b";
  team.name = "Team";
  registry.workspaces.push_back(team);
  // The owner entry is what makes the lookup land on the team workspace instead of the personal
  // one.
  registry.owners[std::string(kProject)] = team.id;
  ASSERT_TRUE(
      projects::save_workspace_registry(*projects::workspaces_json_path(env.workspaces), registry));
  const auto built = cloud_sandbox_client_for_project(kProject, env);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(), kConnectWorkspace);
  // The missing key is found locally, before anything is sent to the service.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CloudTest, TheWorkspaceProjectIsTheGivenPathOrTheFirstOneNotArchived) {
  const auto data_dir = *env.workspaces.data_dir();
  EXPECT_EQ(cloud_sandbox_workspace_for_project(std::string("  /srv/beta "), env).value(),
            "/srv/beta");
  // A blank path counts as no path, and with no project saved yet there is nothing to fall back
  // on.
  EXPECT_EQ(cloud_sandbox_workspace_for_project(std::string("   "), env).error().text(),
            kOpenAProject);
  // The last field marks a project as archived, so the first entry is passed over and /srv/live is
  // taken.
  ASSERT_TRUE(projects::save_projects_in(
      data_dir, {{"/srv/archived", "archived", "", true}, {"/srv/live", "live", "", false}}));
  EXPECT_EQ(cloud_sandbox_workspace_for_project(std::string("   "), env).value(), "/srv/live");
  EXPECT_EQ(cloud_sandbox_workspace_for_project(std::nullopt, env).value(), "/srv/live");
}

TEST_F(CloudTest, ASandboxClientCarriesItsTasksCachedCredential) {
  write_sandbox(kTask);
  auto plain = cloud_client_for_sandbox(kTask, env);
  ASSERT_TRUE(plain) << plain.error().chain();
  EXPECT_EQ(plain->credential, nullptr);
  const auto entry = install_task_credential(
      kTask,
      nlohmann::ordered_json::parse(R"({"taskToken":{"token":"tt-1","expiresInMs":600000}})"),
      *plain, nullptr);
  ASSERT_NE(entry, nullptr);
  // These compare pointers: clients built after the install share the one cached entry, so a token
  // renewed in it serves them all.
  EXPECT_EQ(cloud_client_for_sandbox(kTask, env)->credential, entry);
  EXPECT_EQ(cloud_client_for_task(kProject, kTask, env)->client.credential, entry);
  EXPECT_EQ(cloud_client_for_task(kProject, kTask, env)->task_id, kTask);
  EXPECT_FALSE(cloud_client_for_sandbox("not-a-uuid", env));
}

}  // namespace
}  // namespace quorvel::sandbox::testing
