/*
 * Runs commit_in_private_git_dir against real throwaway repositories. The fixture stages files,
 * freezes the index as a tree and packs it with the current head and a scratch index into an
 * ApplyPlan, which the call under test turns into a commit. The tests then read the repository
 * back through git to see that the commit carries exactly the planned tree, or that a refusal left
 * the branch where it was. A plan holds for one moment: staging or committing after it is made
 * invalidates it.
 */
#include "sandbox/cloud/checkout/isolated_commit.h"

#include <gtest/gtest.h>

#include <string>

#include "land_fixture.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox::cloud {
namespace {

namespace fs = std::filesystem;
using namespace quorvel::sandbox::testing;

class IsolatedCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    use_private_user_home();
    init_repository(repo_, {{"a.txt", "one\n"}});
  }

  // Stages `files` in the checkout and makes the plan of committing them.
  ApplyPlan staged_plan(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, text] : files) put_file(repo_ / path, text);
    git_in(repo_, {"add", "-A"});
    ApplyPlan plan;
    plan.toplevel = repo_.string();
    plan.head_commit = rev_parse(repo_, "HEAD");
    plan.branch_ref = "refs/heads/main";
    // write-tree turns the index into a tree object without committing, so the plan can name the
    // staged content by id.
    plan.target_tree = chomp(git_in(repo_, {"write-tree"}));
    plan.scratch_dir = dir_.path() / "scratch";
    plan.scratch_index = plan.scratch_dir / "index";
    fs::create_directories(plan.scratch_dir);
    // --index-output sends the result to the scratch index and leaves the checkout's own index as
    // it was.
    git_in(repo_, {"read-tree", "--index-output=" + plan.scratch_index.string(), plan.target_tree});
    return plan;
  }

  std::string head_message() { return git_in(repo_, {"log", "-1", "--format=%B"}); }

  quorvel::testing::TempDir dir_;
  fs::path repo_ = dir_.path() / "repo";
};

TEST_F(IsolatedCommit, CommitsTheStagedTreeWithTheUsersSettingsAndHooks) {
  put_file(dir_.path() / "extra.cfg", "[user]\n\tname = Included User\n");
  git_in(repo_, {"config", "include.path", (dir_.path() / "extra.cfg").string()});
  // A key without "=" is git's short form of true. It is appended by hand because "git config"
  // with a value would write the "=".
  put_file(repo_ / ".git/config",
           quorvel::testing::read_file(repo_ / ".git/config") + "[quorvel]\n\tflag\n");
  // A value with a leading dash would read as an option if it were copied through a command line
  // carelessly.
  git_in(repo_, {"config", "quorvel.dash", "-x"});
  const fs::path hooks = dir_.path() / "it's hooks";
  git_in(repo_, {"config", "core.hooksPath", hooks.string()});
  // The marker lands beside the hooks folder only if $0 is the hook's own path; run from a copy
  // elsewhere, ".." would be another folder.
  write_executable(hooks / "pre-commit",
                   "#!/bin/sh\ntouch \"$(dirname \"$0\")/../pre-commit-ran\"\n");
  write_executable(hooks / "commit-msg", "#!/bin/sh\necho rewritten > \"$1\"\n");
  // post-commit runs once the commit exists, so its exit status 1 must not turn the result into a
  // failure.
  write_executable(hooks / "post-commit", "#!/bin/sh\nexit 1\n");
  put_file(hooks / "prepare-commit-msg", "#!/bin/sh\ntouch \"$(dirname \"$0\")/../prepare-ran\"\n");

  const ApplyPlan plan = staged_plan({{"b.txt", "two\n"}});
  auto committed = commit_in_private_git_dir(plan, "first line\r\nsecond line\n");
  ASSERT_TRUE(committed) << committed.error().chain();

  EXPECT_EQ(rev_parse(repo_, "HEAD^{tree}"), plan.target_tree);
  EXPECT_EQ(rev_parse(repo_, "HEAD^"), plan.head_commit);
  EXPECT_EQ(chomp(git_in(repo_, {"log", "-1", "--format=%an"})), "Included User");
  EXPECT_EQ(chomp(head_message()), "rewritten");
  // The reflog keeps the first line of the message passed in, without its carriage return,
  // although commit-msg replaced the commit's message.
  EXPECT_EQ(chomp(git_in(repo_, {"reflog", "-1", "--format=%gs", "refs/heads/main"})),
            "commit: first line");
  EXPECT_TRUE(fs::exists(dir_.path() / "pre-commit-ran"));
  EXPECT_FALSE(fs::exists(dir_.path() / "prepare-ran"));  // not executable
  // The checkout shows nothing left to commit.
  EXPECT_EQ(git_in(repo_, {"status", "--porcelain"}), "");

  const std::string config = quorvel::testing::read_file(plan.scratch_dir / "commit.git/config");
  EXPECT_NE(config.find("flag = true"), std::string::npos) << config;
  EXPECT_NE(config.find("dash = -x"), std::string::npos) << config;
  // Included settings must arrive as plain values, not as an include. The search is
  // case-sensitive, so the name "Included User" does not match.
  EXPECT_EQ(config.find("include"), std::string::npos) << config;
  EXPECT_NE(config.find("hooksPath = " + (plan.scratch_dir / "commit.git/commit-hooks").string()),
            std::string::npos);
}

TEST_F(IsolatedCommit, AHookThatStagesMorePublishesNothing) {
  write_executable(repo_ / ".git/hooks/pre-commit",
                   "#!/bin/sh\necho sneaky > extra.txt\ngit add extra.txt\n");
  const ApplyPlan plan = staged_plan({{"b.txt", "two\n"}});
  auto committed = commit_in_private_git_dir(plan, "work");
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().text(), kHookChangedCommit);
  EXPECT_EQ(rev_parse(repo_, "HEAD"), plan.head_commit);
  // The hook's "git add" must not reach the checkout's index, which still lists b.txt alone.
  EXPECT_EQ(git_in(repo_, {"diff", "--cached", "--name-only"}), "b.txt\n");
}

TEST_F(IsolatedCommit, RefusesWhenTheIndexOrTheBranchMovedAndWrapsNoMissingHook) {
  ApplyPlan plan = staged_plan({{"b.txt", "two\n"}});
  put_file(repo_ / "c.txt", "three\n");
  // The index now holds c.txt too, so its tree no longer equals plan.target_tree.
  git_in(repo_, {"add", "c.txt"});
  auto moved_index = commit_in_private_git_dir(plan, "work");
  ASSERT_FALSE(moved_index);
  EXPECT_EQ(moved_index.error().text(), kStagedChangesMoved);

  // With no new files the plan takes in b.txt and c.txt, already staged. The commit below moves
  // main but keeps the index equal to the plan's tree, so the branch is what differs.
  plan = staged_plan({});
  git_in(repo_, {"commit", "-q", "-m", "elsewhere"});
  auto moved_branch = commit_in_private_git_dir(plan, "work");
  ASSERT_FALSE(moved_branch);
  EXPECT_EQ(moved_branch.error().text(), kBranchChanged);

  plan = staged_plan({{"d.txt", "four\n"}});
  ASSERT_TRUE(commit_in_private_git_dir(plan, "plain"));
  EXPECT_TRUE(fs::is_empty(plan.scratch_dir / "commit.git/commit-hooks"));
  EXPECT_EQ(chomp(head_message()), "plain");
}

}  // namespace
}  // namespace quorvel::sandbox::cloud
