#include "git/staging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "../git_fixture.h"
#include "git/repository_root.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::write_file;
using testing::git;

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::init_repository(repo_);
    git(repo_, {"config", "user.name", "Test"});
    git(repo_, {"config", "user.email", "test@example.invalid"});
    guards_.change_lock = &lock_;
    guards_.ensure_no_git_operation = [this](const fs::path&) -> Result<void> {
      if (operation_)
        return fail(Error::with_cause("A Git operation is in progress.", Error::message("inner")));
      return {};
    };
  }
  std::string staged() { return git(repo_, {"diff", "--cached", "--name-status"}); }

  quorvel::testing::TempDir temp_;
  fs::path repo_ = temp_.path() / "repo";
  ChangeLock lock_;
  bool operation_ = false;
  BranchGuards guards_;
};

TEST_F(StagingTest, InvalidRequestsFailInOrderWithoutWaitingForTheLock) {
  std::lock_guard held(lock_);  // an invalid request must never wait
  const std::vector<std::string> none;
  const std::vector<std::string> empty_path = {"a.txt", ""};
  const std::vector<std::string> nul_path = {std::string("a\0b", 3)};
  struct Case {
    Result<void> result;
    std::string_view message;
  };
  const Case cases[] = {
      {commit_files(guards_, repo_, " \n\t", std::nullopt, none), kCommitNeedsSummary},
      {commit_files(guards_, repo_, "s", std::nullopt, none), kNoFilesToCommit},
      {commit_files(guards_, repo_, "s", std::nullopt, empty_path), kInvalidSelectionPath},
      {stage_paths(guards_, repo_, none), kNoFilesSelected},
      {stage_paths(guards_, repo_, nul_path), kInvalidSelectionPath},
      {unstage_paths(guards_, repo_, none), kNoFilesSelected},
      {unstage_paths(guards_, repo_, empty_path), kInvalidSelectionPath},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().text(), c.message);
  }
}

TEST_F(StagingTest, PathsAreLiteralFromAnyFolderOfTheCheckout) {
  fs::create_directories(repo_ / "sub");
  write_file(repo_ / "f*", "star\n");
  write_file(repo_ / "foo", "foo\n");
  write_file(repo_ / ":x", "colon\n");
  write_file(repo_ / "x", "x\n");
  ASSERT_TRUE(stage_paths(guards_, repo_ / "sub", {"f*", ":x"}));
  EXPECT_EQ(staged(), "A\t:x\nA\tf*\n");

  ASSERT_TRUE(stage_paths(guards_, repo_, {"foo"}));
  ASSERT_TRUE(unstage_paths(guards_, repo_ / "sub", {"f*"}));
  EXPECT_EQ(staged(), "A\t:x\nA\tfoo\n");
}

TEST_F(StagingTest, DeletionsAreStagedAndCommitted) {
  write_file(repo_ / "b.txt", "b\n");
  git(repo_, {"add", "b.txt"});
  git(repo_, {"commit", "-q", "-m", "b"});
  fs::remove(repo_ / "a.txt");
  ASSERT_TRUE(stage_paths(guards_, repo_, {"a.txt"}));
  EXPECT_EQ(staged(), "D\ta.txt\n");
  ASSERT_TRUE(unstage_paths(guards_, repo_, {"a.txt"}));
  EXPECT_EQ(staged(), "");

  fs::remove(repo_ / "b.txt");
  ASSERT_TRUE(commit_files(guards_, repo_, "drop b", std::nullopt, {"b.txt"}));
  EXPECT_EQ(git(repo_, {"show", "--name-status", "--format=", "HEAD"}), "D\tb.txt\n");
  EXPECT_EQ(git(repo_, {"status", "--porcelain"}), " D a.txt\n");
}

TEST_F(StagingTest, CommitTakesOnlyTheSelectionAndTrimsTheMessage) {
  write_file(repo_ / "a.txt", "changed\n");
  write_file(repo_ / "other.txt", "other\n");
  git(repo_, {"add", "other.txt"});
  ASSERT_TRUE(
      commit_files(guards_, repo_, " \n Fix\nthe thing  \n", std::string(" \n\t "), {"a.txt"}));
  EXPECT_EQ(git(repo_, {"log", "-1", "--format=%B"}), "Fix\nthe thing\n\n");
  EXPECT_EQ(git(repo_, {"show", "--name-only", "--format=", "HEAD"}), "a.txt\n");
  EXPECT_EQ(staged(), "A\tother.txt\n");

  write_file(repo_ / "a.txt", "again\n");
  ASSERT_TRUE(commit_files(guards_, repo_, "Summary", std::string("  Body line\n"), {"a.txt"}));
  EXPECT_EQ(git(repo_, {"log", "-1", "--format=%s|%b"}), "Summary|Body line\n\n");
}

TEST_F(StagingTest, GuardTopLevelAndGitFailuresAreOneSentence) {
  write_file(repo_ / "new.txt", "n\n");
  operation_ = true;
  auto refused = stage_paths(guards_, repo_, {"new.txt"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "A Git operation is in progress.");
  EXPECT_EQ(staged(), "");
  operation_ = false;

  const fs::path plain = temp_.path() / "plain";
  fs::create_directories(plain);
  auto outside = stage_paths(guards_, plain, {"x"});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), kNotARepository);

  auto unknown = stage_paths(guards_, repo_, {"nope.txt"});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text().find("nope.txt"), std::string::npos) << unknown.error().text();

  // A failed commit leaves the staged selection staged.
  git(repo_, {"config", "core.hooksPath", (temp_.path() / "hooks").string()});
  fs::create_directories(temp_.path() / "hooks");
  write_file(temp_.path() / "hooks" / "pre-commit",
             "#!/bin/sh\necho refused by hook >&2\nexit 1\n");
  fs::permissions(temp_.path() / "hooks" / "pre-commit", fs::perms::owner_all);
  auto hooked = commit_files(guards_, repo_, "s", std::nullopt, {"new.txt"});
  ASSERT_FALSE(hooked);
  EXPECT_EQ(hooked.error().text(), "refused by hook");
  EXPECT_EQ(staged(), "A\tnew.txt\n");
}

TEST_F(StagingTest, ChangesWaitForTheChangeLockAcrossRepositories) {
  const fs::path second = temp_.path() / "second";
  testing::init_repository(second);
  write_file(second / "s.txt", "s\n");
  std::unique_lock held(lock_);
  auto pending =
      std::async(std::launch::async, [&] { return stage_paths(guards_, second, {"s.txt"}); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(git(second, {"diff", "--cached", "--name-only"}), "");
  held.unlock();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(pending.get());
  EXPECT_EQ(git(second, {"diff", "--cached", "--name-only"}), "s.txt\n");
}

}  // namespace
}  // namespace quorvel::git
