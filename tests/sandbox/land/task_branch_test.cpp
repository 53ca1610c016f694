#include "sandbox/land/task_branch.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "land_fixture.h"
#include "sandbox/land/start_commit.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::TempDir;
using testing::chomp;
using testing::git_in;
using testing::put_file;
using testing::tree_listing;

constexpr std::string_view kSandboxId = "5d0e8c1a-2b3c-4d5e-9f60-718293a4b5c6";

std::vector<std::string> held(std::vector<std::string> paths) { return paths; }

// A project with a start commit, and the task's own clone of that commit.
class TaskBranchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_private_user_home();
    testing::init_repository(project, project_files());
    auto made = make_start_commit(project, kSandboxId, std::nullopt);
    ASSERT_TRUE(made && *made);
    commits = **made;
    fs::create_directories(task);
    git_in(task, {"init", "-q", "-b", "main"});
    git_in(task, {"fetch", "-q", project.string(),
                  "refs/quorvel/start/" + std::string(kSandboxId) + ":refs/heads/work"});
    git_in(task, {"checkout", "-q", "work"});
  }

  virtual std::vector<std::pair<std::string, std::string>> project_files() {
    return {{"README", "readme\n"}, {"old.txt", "old\n"}, {".env", "SECRET\n"}};
  }

  // One task commit by `author`: files written, paths deleted.
  void task_commit(const std::string& author, const std::string& message,
                   const std::vector<std::pair<std::string, std::string>>& writes,
                   const std::vector<std::string>& deletions = {}) {
    for (const auto& [path, text] : writes) put_file(task / path, text);
    for (const auto& path : deletions) fs::remove(task / path);
    git_in(task, {"add", "-A"});
    git_in(task, {"-c", "user.name=" + author, "-c", "user.email=" + author + "@example.invalid",
                  "commit", "-q", "-m", message});
  }

  void fetch(const std::string& branch = "work") {
    git_in(project,
           {"fetch", "-q", task.string(), "+" + branch + ":refs/quorvel/fetched/" + branch});
  }

  TaskBranchLanding land(const std::string& branch = "work") {
    auto landed = land_fetched_task_branch(project, branch);
    EXPECT_TRUE(landed) << (landed ? "" : landed.error().chain());
    EXPECT_TRUE(landed && *landed);
    return landed && *landed ? **landed : TaskBranchLanding{};
  }

  TempDir temp;
  fs::path project = temp / "project";
  fs::path task = temp / "task";
  StartCommits commits;
};

TEST_F(TaskBranchTest, ReplaysEveryTaskCommitOntoTheLocalStartAndHoldsBackWhatStaysHome) {
  task_commit("Ann", "add a", {{"src/a.txt", "a\n"}});
  task_commit("Bob", "change the readme\n\nwith a body", {{"README", "better\n"}});
  task_commit("Ann", "drop old", {}, {"old.txt"});
  // Credentials and attachments only: nothing of it comes home.
  task_commit("Ann", "secrets",
              {{".npmrc", "token\n"},
               {"keys/deploy.pem", "pem\n"},
               {".quorvel/attachments/pic.png", "png\n"}});
  fetch();

  const auto landing = land();
  EXPECT_EQ(landing.held_back, held({".npmrc", ".quorvel/attachments", "keys/deploy.pem"}));
  EXPECT_EQ(landing.local_start, commits.local_start);
  EXPECT_EQ(git_in(project, {"log", "--format=%an|%cn|%s", commits.local_start + "..work"}),
            "Ann|Ann|drop old\nBob|Bob|change the readme\nAnn|Ann|add a\n");
  EXPECT_EQ(testing::rev_parse(project, "work~3"), commits.local_start);
  EXPECT_EQ(git_in(project, {"log", "-1", "--format=%B", "work~1"}),
            "change the readme\n\nwith a body\n\n");
  for (const std::string commit : {"work", "work~1", "work~2"})
    EXPECT_EQ(git_in(project, {"show", commit + ":.env"}), "SECRET\n") << commit;
  EXPECT_EQ(tree_listing(project, "work"), "100644 .env\n100644 README\n100644 src/a.txt\n");
  EXPECT_EQ(chomp(git_in(project, {"reflog", "-1", "--format=%gs", "refs/heads/work"})),
            "quorvel: the task's branch, carried home");

  // Landing again finds the branch already there and moves nothing.
  const auto tip = testing::rev_parse(project, "work");
  EXPECT_EQ(land(), landing);
  EXPECT_EQ(testing::rev_parse(project, "work"), tip);
}

class KeptKeyTest : public TaskBranchTest {
  std::vector<std::pair<std::string, std::string>> project_files() override {
    return {{"README", "readme\n"}, {"secrets/id_rsa", "KEY\n"}};
  }
};

// The local start keeps secrets/id_rsa: a task file where its folder is, or
// below it, cannot come home.
TEST_F(KeptKeyTest, TaskFilesThatRunIntoKeptFilesAreHeldBack) {
  task_commit("Ann", "a file where the kept folder is",
              {{"secrets", "file\n"}, {"ok.txt", "ok\n"}});
  git_in(task, {"checkout", "-q", "-b", "below", "work~1"});
  task_commit("Ann", "below the kept file", {{"secrets/id_rsa/readme.md", "x\n"}});
  fetch("work");
  fetch("below");

  EXPECT_EQ(land("work").held_back, held({"secrets"}));
  EXPECT_EQ(tree_listing(project, "work"), "100644 README\n100644 ok.txt\n100644 secrets/id_rsa\n");
  EXPECT_EQ(land("below").held_back, held({"secrets/id_rsa/readme.md"}));
  // The task's commit changed nothing that may come home: no commit for it.
  EXPECT_EQ(testing::rev_parse(project, "below"), commits.local_start);
}

TEST_F(TaskBranchTest, ABranchWithoutALocalStartComesHomeUnchangedOnlyWhenItSharesHistory) {
  auto missing = land_fetched_task_branch(project, "nothing-fetched");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // A branch of the project itself (its root has no local start).
  git_in(project, {"branch", "side", "main"});
  git_in(project, {"update-ref", "refs/quorvel/fetched/side", "main"});
  git_in(project, {"update-ref", "-d", "refs/heads/side"});
  const auto related = land("side");
  EXPECT_EQ(related, TaskBranchLanding{});
  EXPECT_EQ(testing::rev_parse(project, "side"), testing::rev_parse(project, "main"));

  // The start commit's local start is gone: no history shared with HEAD.
  task_commit("Ann", "work", {{"a.txt", "a\n"}});
  fetch();
  git_in(project, {"update-ref", "-d", "refs/quorvel/local-start/" + commits.start});
  auto refused = land_fetched_task_branch(project, "work");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kBranchNoLongerGrows);
}

TEST_F(TaskBranchTest, ABranchCheckedOutAnywhereIsNeverMovedAndAPreviewMovesNothing) {
  task_commit("Ann", "work", {{"a.txt", "a\n"}, {".env.local", "x\n"}});
  fetch();
  git_in(project, {"branch", "work", "main"});
  git_in(project, {"worktree", "add", "-q", (temp / "second").string(), "work"});
  const auto references = git_in(project, {"for-each-ref"});
  auto preview = preview_held_back_paths(project, "work");
  ASSERT_TRUE(preview && *preview);
  EXPECT_EQ((*preview)->held_back, held({".env.local"}));
  EXPECT_EQ((*preview)->local_start, commits.local_start);
  EXPECT_EQ(git_in(project, {"for-each-ref"}), references);

  auto refused = land_fetched_task_branch(project, "work");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), checked_out_refusal("work"));
  EXPECT_EQ(refused.error().text(),
            "work is checked out in this project, and bringing the task's work home would move it "
            "under the files there. Check out another branch, then try again.");
  EXPECT_EQ(testing::rev_parse(project, "work"), testing::rev_parse(project, "main"));

  // From the second working tree, the main one's HEAD counts too.
  git_in(temp / "second", {"checkout", "-q", "--detach"});
  git_in(project, {"checkout", "-q", "work"});
  auto from_second = land_fetched_task_branch(temp / "second", "work");
  ASSERT_FALSE(from_second);
  EXPECT_EQ(from_second.error().text(), checked_out_refusal("work"));

  git_in(project, {"checkout", "-q", "main"});
  const auto landing = land();
  EXPECT_EQ(landing.held_back, held({".env.local"}));
  const auto tip = testing::rev_parse(project, "work");
  EXPECT_NE(tip, testing::rev_parse(project, "main"));
  // Already there: nothing moves, even while checked out.
  git_in(project, {"checkout", "-q", "work"});
  EXPECT_TRUE(land_fetched_task_branch(project, "work"));
  EXPECT_EQ(testing::rev_parse(project, "work"), tip);
}

TEST_F(TaskBranchTest, TheLocalStartIsFoundOnlyWithinTenThousandCommitsOfTheRoot) {
  // 10,001 empty commits above the start commit, written in one go.
  std::string stream;
  for (int i = 1; i <= 10'001; ++i) {
    stream += "commit refs/heads/long\nmark :" + std::to_string(i) +
              "\ncommitter T <t@example.invalid> 0 +0000\ndata 1\nx\n";
    stream += i == 1 ? "from " + commits.start + "\n\n" : "\n";
  }
  testing::git_with_input(project, {"fast-import", "--quiet"}, stream);
  auto repository = open_repository_exactly(project);
  ASSERT_TRUE(repository);
  for (const auto& [revision, found] :
       std::vector<std::pair<std::string, bool>>{{"long", false}, {"long~1", true}}) {
    git_oid id{};
    ASSERT_EQ(git_oid_fromstr(&id, testing::rev_parse(project, revision).c_str()), 0);
    git_commit* raw = nullptr;
    ASSERT_EQ(git_commit_lookup(&raw, repository->get(), &id), 0);
    Commit tip(raw);
    auto start = find_local_start(repository->get(), tip.get());
    ASSERT_TRUE(start) << start.error().text();
    ASSERT_EQ(start->has_value(), found) << revision;
    if (found) {
      EXPECT_EQ((*start)->chain.size(), kMaxReplayedCommits);
      EXPECT_EQ(hex(*git_commit_id((*start)->root.get())), commits.start);
      EXPECT_EQ(hex(*git_commit_id((*start)->local_start.get())), commits.local_start);
    }
  }
  // Too long to replay, and the start commit shares no history with HEAD.
  git_in(project, {"update-ref", "refs/quorvel/fetched/long", "long"});
  git_in(project, {"update-ref", "-d", "refs/heads/long"});
  auto refused = land_fetched_task_branch(project, "long");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kBranchNoLongerGrows);
}

}  // namespace
}  // namespace quorvel::sandbox
