/*
 * Fetches a task's branch over real HTTP from a small git server and checks what reaches the
 * project. fetch_cloud_branch works in two steps that the tests tell apart: the branch as served
 * is stored under refs/quorvel/fetched, then imported as a local branch without the files held
 * back. The server demands a bearer token, so a wrong one shows how a refusal is reported. Remotes
 * and branch names of an unexpected form must be turned down before git sees them.
 */
#include "sandbox/cloud/task_branch_fetch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "land_fixture.h"
#include "platform/process/child.h"
#include "sandbox/land/start_commit.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox::cloud {
namespace {

namespace fs = std::filesystem;
using namespace quorvel::sandbox::testing;

constexpr std::string_view kSessionId = "5d0e8c1a-2b3c-4d5e-9f60-718293a4b5c6";
constexpr std::string_view kToken = "fetch-token-1";

// git's smart HTTP over loopback, refusing requests without the bearer token.
class GitHttpServer {
 public:
  explicit GitHttpServer(const fs::path& root) {
    process::Command command("python3");
    command
        .args({(quorvel::testing::source_dir() / "tests/fakes/git_http/server.py").string(),
               root.string(), std::string(kToken)})
        .standard_input(process::Stdio::pipe)
        .standard_error(process::Stdio::null);
    child_.emplace(std::move(process::spawn(command).value()));
    // Held for the server's whole life: closing this pipe is how the destructor asks it to stop.
    input_ = child_->take_stdin();
    auto line = child_->take_stdout()->read_line().value();
    EXPECT_TRUE(line && line->starts_with("PORT ")) << line.value_or("");
    base_ = "http://127.0.0.1:" + line.value_or("PORT 0").substr(5);
  }
  ~GitHttpServer() {
    using namespace std::chrono_literals;
    input_->close();
    // A wait that fails is treated like one that runs out: after at most five seconds the whole
    // process group is killed, so no server outlives its test.
    if (!child_->wait_for(5s).value_or(std::nullopt)) (void)child_->kill_group();
  }
  std::string url(const std::string& path) const { return base_ + path; }

 private:
  // Optional because the process is started in the constructor's body, after the members are
  // initialised.
  std::optional<process::Child> child_;
  std::optional<process::PipeWriter> input_;
  std::string base_;
};

// A project with a start commit, and the task's clone of it, served over HTTP.
class FetchTaskBranch : public ::testing::Test {
 protected:
  void SetUp() override {
    use_private_user_home();
    init_repository(project_, {{"README", "readme\n"}});
    auto made = make_start_commit(project_, kSessionId, std::nullopt);
    ASSERT_TRUE(made && *made);
    fs::create_directories(task_);
    git_in(task_, {"init", "-q", "-b", "main"});
    // The branch name uses the first twelve hex digits of kSessionId, without its dash.
    git_in(task_,
           {"fetch", "-q", project_.string(),
            "refs/quorvel/start/" + std::string(kSessionId) + ":refs/heads/sandbox/5d0e8c1a2b3c"});
    git_in(task_, {"checkout", "-q", "sandbox/5d0e8c1a2b3c"});
    put_file(task_ / "src/a.txt", "a\n");
    // The project has no .env, so this one is the task's own and is expected to be held back.
    put_file(task_ / ".env", "SECRET\n");
    git_in(task_, {"add", "-A"});
    git_in(task_, {"commit", "-q", "-m", "work"});
  }

  quorvel::testing::TempDir dir_;
  fs::path project_ = dir_.path() / "project";
  fs::path task_ = dir_.path() / "served/task";
  // Member order matters. dir_ comes first because the server's root lies in it, and remote_ comes
  // last because it needs the port. Destruction runs in reverse, so the server stops before its
  // folder is deleted.
  GitHttpServer server_{dir_.path() / "served"};
  std::string remote_ = server_.url("/task/.git");
};

TEST_F(FetchTaskBranch, FetchesWithTheTokenAsAHeaderAndBringsTheBranchHome) {
  auto imported = fetch_cloud_branch(project_, remote_, kToken, "sandbox/5d0e8c1a2b3c");
  ASSERT_TRUE(imported) << imported.error().chain();
  EXPECT_EQ(imported->held_back, std::vector<std::string>{".env"});
  // The fetched ref is the task's commit unchanged, .env included; the local branch checked below
  // has src/a.txt but not .env.
  EXPECT_EQ(rev_parse(project_, "refs/quorvel/fetched/sandbox/5d0e8c1a2b3c"),
            rev_parse(task_, "HEAD"));
  EXPECT_EQ(chomp(git_in(project_, {"show", "refs/heads/sandbox/5d0e8c1a2b3c:src/a.txt"})), "a");
  EXPECT_EQ(rev_parse(project_, "refs/heads/sandbox/5d0e8c1a2b3c:.env"), "");
}

TEST_F(FetchTaskBranch, RefusalsOfTheServiceAndOfGitAreSentences) {
  auto refused = fetch_cloud_branch(project_, remote_, "wrong", "sandbox/5d0e8c1a2b3c");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().text().starts_with("The cloud sandbox's branch could not be fetched: "))
      << refused.error().text();
  // git's own words about the refused request follow.
  EXPECT_NE(refused.error().text().find("fatal: "), std::string::npos) << refused.error().text();
  EXPECT_EQ(rev_parse(project_, "refs/quorvel/fetched/sandbox/5d0e8c1a2b3c"), "");

  // The token is right this time, so the failure comes from git not finding the branch.
  auto missing = fetch_cloud_branch(project_, remote_, kToken, "sandbox/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().text().starts_with("The cloud sandbox's branch could not be fetched: "))
      << missing.error().text();
  EXPECT_EQ(rev_parse(project_, "refs/quorvel/fetched/sandbox/none"), "");
}

TEST_F(FetchTaskBranch, NamesThatGitWouldReadOtherwiseAreRefusedBeforeItRuns) {
  const fs::path marker = dir_.path() / "ran";
  // These cover an option, a transport that runs a command, a plain path, a file URL, and a good
  // address with a space or newline added. task_ is a real repository, so it is refused for its
  // form and not because a fetch failed. The first two would create the marker if git acted on
  // them.
  for (const std::string& remote :
       {"--upload-pack=touch " + marker.string(), "ext::sh -c touch% " + marker.string(),
        task_.string(), "file://" + task_.string(), remote_ + " x", remote_ + "\n"}) {
    auto result = fetch_cloud_branch(project_, remote, kToken, "sandbox/5d0e8c1a2b3c");
    ASSERT_FALSE(result) << remote;
    EXPECT_EQ(result.error().text(), kUnsafeCloudRemote) << remote;
  }
  // Among these are a pattern, a refspec that would write to main, path steps such as "..", and
  // revision syntax such as a^ and a~1.
  for (const char* branch :
       {"", "*", "a:refs/heads/main", "-x", "../x", "a/../b", "a..b", ".hidden", "a/.b", "x.lock",
        "a//b", "a/", "a b", "a@{1}", "a^", "a~1", "a\\b"}) {
    auto result = fetch_cloud_branch(project_, remote_, kToken, branch);
    ASSERT_FALSE(result) << branch;
    EXPECT_EQ(result.error().text(), kUnsafeCloudBranch) << branch;
  }
  // The line break would end the authorization header and begin a second one.
  auto header = fetch_cloud_branch(project_, remote_, "tok\r\nX-Other: 1", "sandbox/5d0e8c1a2b3c");
  ASSERT_FALSE(header);
  EXPECT_FALSE(fs::exists(marker));
  // An empty listing shows that no refused call stored a ref.
  EXPECT_EQ(git_in(project_, {"for-each-ref", "refs/quorvel/fetched"}), "");
}

}  // namespace
}  // namespace quorvel::sandbox::cloud
