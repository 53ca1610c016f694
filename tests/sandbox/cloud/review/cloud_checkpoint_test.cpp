// Checkpoints against the fake cloud service: the task's branch pushed to the
// service's own git remote comes home as the sandbox branch, counted from
// the task's start; a runtime that is not ready gives none; names the
// service gives that are not the task's own never reach git.
#include "sandbox/cloud/review/cloud_checkpoint.h"

#include <gtest/gtest.h>

#include "land_fixture.h"
#include "projects/workspaces/team_service_records.h"
#include "projects/workspaces/workspace_registry.h"
#include "projects/workspaces/workspace_storage.h"
#include "sandbox/cloud/task_branch_fetch.h"
#include "sandbox/cloudflare/cloud_request.h"
#include "sandbox/land/start_commit.h"
#include "sandbox/store/state_record.h"
#include "testing/fake_cloud_service.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::sandbox::cloud {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace quorvel::sandbox::testing;

// The same key goes to the fake service and into the saved credentials. If the two differed, the
// client's requests would not carry the key the service was given.
constexpr std::string_view kKey = "wk-checkpoint-1";
constexpr std::string_view kId = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// Sets up both ends of a checkpoint: locally a project, its workspace credentials and a cloud
// record, and on the fake service a repository holding the task's branch. The tests then script
// the answers to the checkpoint request and look at what arrived in the project.
class CloudCheckpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test home first: the private user home must be the last HOME set.
    const auto home = quorvel::testing::fresh_test_home(
        {"workspaces.json", "credentials.json", "projects.json", "sandboxes", "sandbox-lifecycle"});
    use_private_user_home();
    // The endpoint ends in a slash and the paths begin with one, yet the requests are looked up
    // below under /v1/... with a single slash.
    env_.endpoint = cloud_.base() + "/";
    // The session source yields an empty list, so no sessions from elsewhere enter the test.
    env_.workspaces = projects::workspace_env_in(home, [] {
      return Result<store::SharedSessionRows>(std::make_shared<const store::SessionRows>());
    });
    auto registry = projects::default_workspace_registry();
    projects::NimbraConnection connection;
    connection.base_url = "https://team.example.test";
    // Must equal the corpus id given to FakeCloudService below.
    connection.corpus_id = "corpus-1";
    registry.workspaces.front().nimbra = connection;
    ASSERT_TRUE(projects::save_workspace_registry(*projects::workspaces_json_path(env_.workspaces),
                                                  registry));
    projects::WorkspaceCredentials credentials;
    // The entry's name is derived from the connection, so it has to be computed from the same
    // base_url and corpus_id that were saved in the registry.
    credentials[projects::connection_key_name(connection)] = std::string(kKey);
    ASSERT_TRUE(projects::write_workspace_credentials(
        *projects::credentials_path(env_.workspaces, "personal"), credentials));

    // .env is committed before the task starts, which makes it the project's own file and not
    // something the task wrote.
    init_repository(repo_, {{"a.txt", "one\n"}, {".env", "SECRET=1\n"}});
    fs::create_directories(*sandbox_dir(kId));
    Metadata record;
    record.id = std::string(kId);
    record.name = sandbox_name(kId);
    record.source = repo_.string();
    record.created = true;
    record.backend = SandboxBackend::kCloud;
    ASSERT_TRUE(record_cloud_sandbox_state(record, FileTree{}, FileTree{}));
    auto loaded = load_sandbox_manifest(kId);
    ASSERT_TRUE(loaded) << loaded.error().chain();
    // Kept as loaded, so a test can work on a copy and compare it afterwards.
    state_ = *loaded;

    // The start commit, pushed to the project's baseline repository on the
    // service, and the task's work on its branch there.
    const auto start = make_start_commit(repo_, kId, std::nullopt);
    // Two checks in one: the call succeeded, and it did make a start commit.
    ASSERT_TRUE(start && *start);
    auto client = cloud_sandbox_client_for_project(repo_.string(), env_);
    ASSERT_TRUE(client) << client.error().chain();
    auto baseline = send_cloud_request(*client, "POST", "/v1/repos/baseline",
                                       Json{{"project", "0123456789abcdef01234567"}});
    ASSERT_TRUE(baseline) << baseline.error().chain();
    // The service hands out its git remote and the token for it. Both are used for the push below
    // and again in the scripted answers.
    remote_ = (*baseline)["remote"].get<std::string>();
    token_ = (*baseline)["token"].get<std::string>();
    const fs::path work = dir_.path() / "task";
    fs::create_directories(work);
    git_in(work, {"init", "-q", "-b", "main"});
    // The task's branch begins at the start commit fetched from the project, so its work can be
    // compared with that commit later.
    git_in(work, {"fetch", "-q", repo_.string(),
                  "refs/quorvel/start/" + std::string(kId) + ":refs/heads/work"});
    git_in(work, {"checkout", "-q", "work"});
    // One changed file and one new file: the count of 2 expected later.
    put_file(work / "a.txt", "one\ntwo\n");
    put_file(work / "b.txt", "new\n");
    git_in(work, {"add", "-A"});
    git_in(work, {"commit", "-q", "-m", "task work"});
    commit_ = rev_parse(work, "HEAD");
    // Passed with -c, the token applies to this one command and is not written to the clone's
    // config.
    git_in(work, {"-c", "http.extraHeader=Authorization: Bearer " + token_, "push", "-q", remote_,
                  "HEAD:refs/heads/" + sandbox_branch_name(kId)});
  }

  std::string path() const { return "/v1/tasks/" + std::string(kId) + "/checkpoint"; }

  quorvel::testing::TempDir dir_;
  quorvel::testing::FakeCloudService cloud_{std::string(kKey), std::string("corpus-1")};
  CloudEnv env_;
  fs::path repo_ = dir_.path() / "repo";
  State state_;
  std::string remote_;
  std::string token_;
  std::string commit_;
};

TEST_F(CloudCheckpoints, TheTasksBranchComesHomeAndIsCountedFromItsStart) {
  // The service's own "changed" is a nonsense -3 on purpose. The expected count of 2 can come only
  // from comparing the branch with its start.
  const Json answer{{"commit", commit_},
                    {"branch", sandbox_branch_name(kId)},
                    {"remote", remote_},
                    {"token", token_},
                    {"changed", -3}};
  // The second answer carries no commit, which stands for nothing new since the last checkpoint.
  // It is accepted because the first answer has already brought the branch home.
  cloud_.script("POST", path(),
                Json::array({{{"status", 200}, {"body", answer}},
                             {{"status", 200},
                              {"body", Json{{"branch", sandbox_branch_name(kId)},
                                            {"remote", remote_},
                                            {"token", token_}}}}}));
  const auto services = with_cloud_checkpoints(no_cloud_client(), nullptr, env_);
  auto exported = services->take_cloud_checkpoint(kId, false);
  ASSERT_TRUE(exported && *exported) << (exported ? "none" : exported.error().chain());
  EXPECT_EQ((**exported).body, (Json{{"changedFiles", 2}}));
  const Metadata saved = *load_sandbox_state(kId);
  EXPECT_EQ(saved.cloud_changed, 2u);
  ASSERT_TRUE(saved.start_commit);
  EXPECT_EQ(git_in(repo_, {"show", sandbox_branch_name(kId) + ":b.txt"}), "new\n");
  // .env is absent from this list, so the branch and the recorded start agree on it.
  EXPECT_EQ(git_in(repo_, {"diff", "--name-only", *saved.start_commit, sandbox_branch_name(kId)}),
            "a.txt\nb.txt\n");
  // The credential file the project has stays in the local start.
  EXPECT_EQ(git_in(repo_, {"show", sandbox_branch_name(kId) + ":.env"}), "SECRET=1\n");

  // Nothing new: the fetched branch is imported again, no fetch.
  State state = *load_sandbox_manifest(kId);
  // Still 2: the count is worked out afresh from the branch fetched before, although this answer
  // names no commit.
  auto again = request_cloud_checkpoint(state, false, env_);
  ASSERT_TRUE(again && *again) << (again ? "none" : again.error().chain());
  EXPECT_EQ(**again, 2u);
  const auto sent = cloud_.requests_to("POST", path());
  ASSERT_EQ(sent.size(), 2u);
  // Without the ready condition the request body is an empty object; with it, the other tests see
  // {"ifReady": true}.
  EXPECT_EQ(sent[0]["body"], Json::object());
}

TEST_F(CloudCheckpoints, ANotReadyRuntimeGivesNoneAndForeignNamesAreRefused) {
  const std::string branch = sandbox_branch_name(kId);
  // The seven answers are used up in order: the first by the single call below, the other six by
  // the loop over refusals. Adding or moving an answer means changing the list of sentences to
  // match.
  cloud_.script(
      "POST", path(),
      Json::array(
          {{{"status", 409}, {"body", {{"code", "RUNTIME_NOT_READY"}}}},
           {{"status", 409}, {"body", {{"code", "OTHER"}, {"error", "The sandbox is stopping."}}}},
           {{"status", 200}, {"body", Json::array()}},
           {{"status", 200},
            {"body", {{"branch", "main"}, {"remote", remote_}, {"token", "t"}, {"commit", "c"}}}},
           {{"status", 200},
            {"body",
             {{"branch", branch},
              {"remote", "--upload-pack=touch /tmp/x"},
              {"token", "t"},
              {"commit", "c"}}}},
           {{"status", 200},
            {"body",
             {{"branch", branch},
              {"remote", "https://elsewhere.example/r.git"},
              {"token", "t"},
              {"commit", "c"}}}},
           {{"status", 200},
            {"body", {{"branch", branch}, {"remote", remote_}, {"token", token_}}}}}));
  State state = state_;
  auto not_ready = request_cloud_checkpoint(state, true, env_);
  ASSERT_TRUE(not_ready) << not_ready.error().chain();
  // Not ready is a success without a value, so a caller can try later instead of reporting an
  // error.
  EXPECT_FALSE(*not_ready);
  // The state passed in must come back untouched when there is no checkpoint.
  EXPECT_EQ(state, state_);
  EXPECT_EQ(cloud_.requests_to("POST", path())[0]["body"], (Json{{"ifReady", true}}));
  // In the order of the answers: the service's own sentence for an unknown code, an answer without
  // a branch, a branch other than the task's, an option in place of a remote, a remote on another
  // host, and no commit although nothing was fetched before.
  const std::vector<std::string> refusals = {
      "The sandbox is stopping.",      std::string(kNoTaskBranch),
      std::string(kUnsafeCloudBranch), std::string(kUnsafeCloudRemote),
      std::string(kUnsafeCloudRemote), std::string(kTaskNotStarted)};
  for (const auto& sentence : refusals) {
    auto refused = request_cloud_checkpoint(state, true, env_);
    ASSERT_FALSE(refused) << sentence;
    EXPECT_EQ(refused.error().text(), sentence);
  }
  // rev_parse gives an empty string for a missing ref: none of the refusals left a sandbox branch
  // behind.
  EXPECT_EQ(rev_parse(repo_, "refs/heads/" + branch), "");
}

TEST_F(CloudCheckpoints, ARuntimeNotReadyExportsNothingAndATaskNeverCreatedIsNotAsked) {
  const auto services = with_cloud_checkpoints(no_cloud_client(), nullptr, env_);
  cloud_.script("POST", path(),
                Json::array({{{"status", 409}, {"body", {{"code", "RUNTIME_NOT_READY"}}}}}));
  const fs::path record = *sandbox_dir(kId) / "state.json";
  // The raw text is compared, so even rewriting the record with an equivalent one in another
  // layout would show.
  const std::string before = quorvel::testing::read_file(record);
  auto not_ready = services->take_cloud_checkpoint(kId, true);
  ASSERT_TRUE(not_ready) << not_ready.error().chain();
  EXPECT_FALSE(*not_ready);
  EXPECT_EQ(quorvel::testing::read_file(record), before);
  ASSERT_EQ(cloud_.requests_to("POST", path()).size(), 1u);
  EXPECT_EQ(cloud_.requests_to("POST", path())[0]["body"], (Json{{"ifReady", true}}));

  Metadata never_created = *load_sandbox_state(kId);
  // A record whose sandbox was not created has nothing to export.
  never_created.created = false;
  ASSERT_TRUE(record_cloud_sandbox_state(never_created, FileTree{}, FileTree{}));
  auto nothing = services->take_cloud_checkpoint(kId, false);
  ASSERT_TRUE(nothing) << nothing.error().chain();
  EXPECT_FALSE(*nothing);
  // Still the one request from before: the answer came from the local record, without asking the
  // service.
  EXPECT_EQ(cloud_.requests_to("POST", path()).size(), 1u);
}

}  // namespace
}  // namespace quorvel::sandbox::cloud
