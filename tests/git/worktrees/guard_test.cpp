/*
 * Checks that staging, committing and branch changes are refused while a repository is in the
 * middle of a merge, rebase or similar operation, and that opening a workspace and running git
 * report their failures. The fixture passes the real ensure_no_git_operation to the guarded
 * functions, so the tests bring about the state with actual git commands or by writing marker
 * files into the git directory. The last test swaps git for a script instead.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "../git_fixture.h"
#include "git/branch_commands.h"
#include "git/git_workspace.h"
#include "git/staging.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::write_file;
using testing::git;

// guards_ points at lock_, which therefore has to live as long as the guards are used.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::init_repository(repo_);
    guards_ = {.change_lock = &lock_, .ensure_no_git_operation = ensure_no_git_operation};
  }
  // Two branches that change the same line, "other" merged into "main".
  void conflict_by_merge() {
    git(repo_, {"checkout", "-q", "-b", "other"});
    write_file(repo_ / "a.txt", "other\n");
    git(repo_, {"commit", "-q", "-am", "other"});
    git(repo_, {"checkout", "-q", "main"});
    write_file(repo_ / "a.txt", "main\n");
    git(repo_, {"commit", "-q", "-am", "main"});
    process::Command merge("/usr/bin/git");
    merge.current_dir(repo_).args({"merge", "-q", "other"});
    merge.env("GIT_CONFIG_NOSYSTEM", "1")
        .env("GIT_COMMITTER_NAME", "T")
        .env("GIT_COMMITTER_EMAIL", "t@e.invalid");
    // The result holds although git exits nonzero: it says that the process ran, not that the
    // merge succeeded.
    ASSERT_TRUE(process::run(std::move(merge)));  // exits 1 with the conflict
  }

  quorvel::testing::TempDir temp_;
  fs::path repo_ = temp_.path() / "repo";
  ChangeLock lock_;
  BranchGuards guards_;
};

TEST_F(GuardTest, ConflictedMergeRefusesStagingCommittingAndBranchingWithoutTouchingTheIndex) {
  conflict_by_merge();
  // Kept as raw bytes, because a guard that ran too late could have staged b.txt or rewritten the
  // index before refusing.
  const std::string index_before = read_file(repo_ / ".git" / "index");
  write_file(repo_ / "b.txt", "b\n");
  const std::vector<std::string> paths = {"b.txt"};
  const Result<void> results[] = {
      stage_paths(guards_, repo_, paths),
      unstage_paths(guards_, repo_, paths),
      commit_files(guards_, repo_, "summary", std::nullopt, paths),
      switch_branch(guards_, repo_, "other", false),
  };
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), kGitOperationInProgress);
  }
  auto created = create_branch(guards_, repo_, "topic");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), kGitOperationInProgress);
  EXPECT_EQ(read_file(repo_ / ".git" / "index"), index_before);
}

TEST_F(GuardTest, MarkersAndUnmergedEntriesEachCount) {
  EXPECT_TRUE(ensure_no_git_operation(repo_));
  EXPECT_EQ(detect_git_operation(repo_ / ".git"), GitOperation::kNone);

  // A stash that conflicts on apply leaves unmerged entries and no marker.
  write_file(repo_ / "a.txt", "stashed\n");
  // Stashing puts a.txt back to its committed text; the commit below then changes the same line,
  // which is what makes the apply conflict.
  git(repo_, {"stash", "-q"});
  write_file(repo_ / "a.txt", "committed\n");
  git(repo_, {"commit", "-q", "-am", "moved on"});
  process::Command apply("/usr/bin/git");
  apply.current_dir(repo_).args({"stash", "apply", "-q"});
  apply.env("GIT_COMMITTER_NAME", "T").env("GIT_COMMITTER_EMAIL", "t@e.invalid");
  ASSERT_TRUE(process::run(std::move(apply)));
  // No marker file exists, so detect_git_operation sees nothing; ensure_no_git_operation refuses
  // all the same because it also counts unmerged index entries.
  EXPECT_EQ(detect_git_operation(repo_ / ".git"), GitOperation::kNone);
  auto guarded = ensure_no_git_operation(repo_);
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().text(), kGitOperationInProgress);
  // Taking a.txt from HEAD replaces its conflict stages with one ordinary entry. Without this the
  // marker cases below would be refused for the wrong reason.
  git(repo_, {"checkout", "-q", "HEAD", "--", "a.txt"});
  EXPECT_TRUE(ensure_no_git_operation(repo_));

  struct Case {
    std::vector<std::string> markers;
    GitOperation expected;
  };
  // MERGE_HEAD alone is a merge; next to a rebase marker it no longer is, and the answer becomes
  // unsupported.
  const Case cases[] = {
      {{"MERGE_HEAD"}, GitOperation::kMerge},
      {{"MERGE_HEAD", "rebase-merge"}, GitOperation::kUnsupported},
      {{"rebase-apply"}, GitOperation::kUnsupported},
      {{"CHERRY_PICK_HEAD"}, GitOperation::kUnsupported},
      {{"REVERT_HEAD"}, GitOperation::kUnsupported},
      {{"sequencer"}, GitOperation::kUnsupported},
  };
  for (const auto& c : cases) {
    // Plain files stand in even for rebase-merge, rebase-apply and sequencer, which git creates as
    // directories: existence is what counts.
    for (const auto& marker : c.markers) write_file(repo_ / ".git" / marker, "x\n");
    EXPECT_EQ(detect_git_operation(repo_ / ".git"), c.expected) << c.markers.back();
    EXPECT_FALSE(ensure_no_git_operation(repo_));
    for (const auto& marker : c.markers) fs::remove(repo_ / ".git" / marker);
  }
}

TEST_F(GuardTest, LinkedWorktreeMarkersAreItsOwnAndAVanishedTreeIsReopened) {
  const fs::path linked = temp_.path() / "linked";
  git(repo_, {"worktree", "add", "-q", "-b", "side", linked.string()});
  auto workspace = open_git_workspace(linked.string());
  ASSERT_TRUE(workspace) << workspace.error().text();
  EXPECT_EQ(workspace->root, fs::canonical(linked).string());
  // A linked worktree has its own directory under the main repository's .git/worktrees, so a
  // marker written there blocks this tree and not the main one.
  EXPECT_EQ(workspace->git_dir, fs::canonical(repo_ / ".git" / "worktrees" / "linked").string());
  write_file(fs::path(workspace->git_dir) / "MERGE_HEAD", "x\n");
  EXPECT_FALSE(ensure_no_git_operation(linked));
  EXPECT_TRUE(ensure_no_git_operation(repo_));

  // The cached entry goes stale with its folder; the reopening reports git's error.
  fs::remove_all(repo_);
  auto reopened = open_git_workspace(linked.string());
  EXPECT_FALSE(reopened);
  auto outside = open_git_workspace(temp_.path().string());
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().text().find("not a git repository"), std::string::npos);
}

TEST_F(GuardTest, GitViewRunsReportFailuresInTheirOwnWords) {
  // The shell's printf turns the octal escape 377 into byte 0xFF, which never occurs in UTF-8.
  testing::FakeGit fake(temp_.path(), "printf 'bad\\377name\\n'\n");
  auto name = require_utf8_git_name(repo_, {"rev-parse", "--show-toplevel"});
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().text(), kNonUtf8GitName);
  fake.set_script("exit 1\n");
  auto silent = run_workspace_git(repo_, {"status"});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "");
  // Leaves a file behind when run, so its absence at the end proves that fetch was refused before
  // git started.
  fake.set_script("echo ran >> '" + (temp_.path() / "runs").string() + "'\n");
  set_remote_credentials_source([](const fs::path&) -> Result<std::optional<GitCredentials>> {
    return fail("Connect GitHub in this workspace before using remote Git operations.");
  });
  auto refused = run_workspace_git(repo_, {"fetch"});
  // Cleared before the assertions, since a failing ASSERT_FALSE returns from the test at once and
  // would leave the source set for later tests.
  set_remote_credentials_source(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Connect GitHub in this workspace before using remote Git operations.");
  EXPECT_FALSE(fs::exists(temp_.path() / "runs"));
}

}  // namespace
}  // namespace quorvel::git
