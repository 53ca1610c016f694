// The client as the application installs it, against the fake cloud service
// named by the settings: a task started there is running, stopped and
// deleted through the store's cloud services.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud_fixture.h"
#include "platform/process/run.h"
#include "sandbox/cloudflare/cloud_request.h"
#include "sandbox/cloudflare/cloudflare_services.h"
#include "sandbox/cloudflare/start_key.h"
#include "testing/fake_cloud_service.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::sandbox::testing {
namespace {

using Json = nlohmann::ordered_json;

// The fake service is a member, so it is already up when SetUp writes its address into
// settings.json in the test home. Code that reads the settings then reaches the fake with no
// address passed in.
class InstalledServices : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // The slash added here is kept by configured_cloud_sandbox_url() but gone from the services'
    // base_url(), which the first test checks.
    write_settings(Json{{"cloudSandboxUrl", cloud.base() + "/"}});
  }
  void TearDown() override {
    // The settings file outlives the fixture object, so leaving it would point a later test at a
    // service that has ended.
    std::filesystem::remove(quorvel::testing::test_home() / "settings.json");
  }
  static void write_settings(const Json& settings) {
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and the next read sees it whole.
    std::ofstream(quorvel::testing::test_home() / "settings.json") << settings.dump();
  }

  // The project pushed to its baseline and the task started there, with the
  // workspace key, as a start does.
  void start_task(std::string_view task) {
    // An ASSERT here returns only from this helper, not from the test that called it. A start that
    // failed then shows up again in the caller's status check.
    auto client = cloud_sandbox_client_for_project(kProject);
    ASSERT_TRUE(client) << client.error().chain();
    const std::string project = "0123456789abcdef01234567";
    // The baseline must come first, since its answer holds both the remote to push to and the
    // token for the push.
    auto baseline =
        send_cloud_request(*client, "POST", "/v1/repos/baseline", Json{{"project", project}});
    ASSERT_TRUE(baseline) << baseline.error().chain();
    quorvel::testing::TempDir repo;
    git_in(repo.path(), {"init", "-q"});
    std::ofstream(repo / "README") << "hello\n";
    git_in(repo.path(), {"add", "README"});
    git_in(repo.path(), {"commit", "-q", "-m", "start"});
    const std::string branch = "quorvel/start-" + std::string(task);
    // The token goes in through a one-off -c option, so it is not written to the repository's
    // config. Pushing HEAD works whatever name git init gave the first branch.
    git_in(
        repo.path(),
        {"-c", "http.extraHeader=Authorization: Bearer " + (*baseline)["token"].get<std::string>(),
         "push", "-q", (*baseline)["remote"].get<std::string>(), "HEAD:refs/heads/" + branch});
    // startRef has to name the branch just pushed, while branch carries the separate name that
    // sandbox_branch_name() gives the task.
    Json body{{"project", project},
              {"startRef", branch},
              {"branch", sandbox_branch_name(task)},
              {"identity", Json::object()},
              {"home", Json::object()},
              {"env", Json::object()}};
    auto started =
        send_cloud_request(*client, "POST", "/v1/tasks/" + std::string(task) + "/start", body);
    ASSERT_TRUE(started) << started.error().chain();
    EXPECT_EQ((*started)["fresh"], true);
  }

  quorvel::testing::FakeCloudService cloud{std::string(kKey), std::string(kVault)};
};

TEST_F(InstalledServices, TheServiceAddressComesFromTheSettingsElseTheBuiltInOne) {
  EXPECT_EQ(configured_cloud_sandbox_url(), cloud.base() + "/");
  // The services are built anew for each check, after the settings have changed.
  EXPECT_EQ(cloudflare_sandbox_services()->base_url(), cloud.base());
  // An address of blanks counts as none, just like the missing file below.
  write_settings(Json{{"cloudSandboxUrl", "  "}});
  EXPECT_EQ(configured_cloud_sandbox_url(), kBuiltInCloudSandboxUrl);
  std::filesystem::remove(quorvel::testing::test_home() / "settings.json");
  EXPECT_EQ(cloudflare_sandbox_services()->base_url(), kBuiltInCloudSandboxUrl);
  write_settings(Json{{"cloudSandboxUrl", "http://example.test"}});
  write_sandbox(kTask);
  // Building the services succeeds even with a plain http address to another host. The refusal
  // comes as the error of the first call that needs the address.
  EXPECT_EQ(cloudflare_sandbox_services()->cloud_task_status(kTask).error().text(),
            kCloudUrlNeedsHttps);
}

TEST_F(InstalledServices, ATaskOnTheServiceRunsStopsAndIsDeleted) {
  write_sandbox(kTask);
  const auto services = cloudflare_sandbox_services();
  // A task with a local record but no start on the service is a successful answer of kMissing, not
  // an error.
  EXPECT_EQ(services->cloud_task_status(kTask).value(), CloudTaskPhase::kMissing);
  start_task(kTask);
  EXPECT_EQ(services->cloud_task_status(kTask).value(), CloudTaskPhase::kRunning);
  ASSERT_TRUE(services->request_task_stop(kTask));
  EXPECT_EQ(services->cloud_task_status(kTask).value(), CloudTaskPhase::kStopped);
  ASSERT_TRUE(services->delete_cloud_task(kTask));
  EXPECT_EQ(services->cloud_task_status(kTask).value(), CloudTaskPhase::kMissing);
  // Deleting what the service no longer knows counts as deleted.
  EXPECT_TRUE(services->delete_cloud_task(kTask));
  for (const auto& request : cloud.requests()) {
    EXPECT_EQ(request["headers"]["x-quorvel-vault"], kVault) << request["path"];
    EXPECT_EQ(request["headers"]["authorization"], "Bearer " + std::string(kKey))
        << request["path"];
  }
  const auto credentials = services->cloud_client_for_sandbox(kTask);
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->base_url, cloud.base());
}

TEST_F(InstalledServices, ScriptedRefusalsReachTheCallerAsTheirSentences) {
  write_sandbox(kTask);
  const auto services = cloudflare_sandbox_services();
  const std::string status = "/v1/tasks/" + std::string(kTask) + "/status";
  // The drop comes first: on a connection used before, the HTTP layer would
  // send the request once more by itself.
  cloud.script("GET", status,
               {{{"close", true}},
                {{"status", 503}, {"body", {{"error", "Down for upkeep"}}}},
                {{"status", 401}, {"body", {{"error", "unauthorized"}}}},
                {{"status", 500}, {"text", "<html>"}}});
  // In script order: a dropped connection, the service's own sentence, a fixed sentence in place
  // of the bare "unauthorized", and the status number where the body is HTML and holds no
  // sentence.
  const std::string expected[] = {std::string(kNoAnswer), "Down for upkeep",
                                  std::string(kWorkspaceKeyRefused),
                                  "The cloud sandbox answered HTTP 500"};
  // Each status call uses up one scripted answer, so this also shows that the 503 is passed on and
  // not retried.
  for (const auto& sentence : expected) {
    const auto answer = services->cloud_task_status(kTask);
    EXPECT_EQ(answer ? std::string("an answer") : answer.error().text(), sentence);
  }
  // With the script used up the fake answers from its own state, where this task was never
  // started.
  EXPECT_EQ(services->cloud_task_status(kTask).value(), CloudTaskPhase::kMissing);
}

TEST_F(InstalledServices, TheStartKeyNamesTheWorkspaceCredential) {
  write_sandbox(kTask);
  const auto key = cloudflare_sandbox_services()->sandbox_cloud_project_key(kTask);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, start_key_of(kVault, kKey));
  // Twelve bytes of the hash written as hex give 24 characters.
  EXPECT_EQ(key->size(), 24u);
  // The vault is part of the hash, so the same key under no vault gives another start key.
  EXPECT_NE(*key, start_key_of("", kKey));
  // SHA-256 of "a\nb", its first 12 bytes.
  EXPECT_EQ(start_key_of("a", "b"), "7e18f737311b2dc3b2f269dd");
}

}  // namespace
}  // namespace quorvel::sandbox::testing
