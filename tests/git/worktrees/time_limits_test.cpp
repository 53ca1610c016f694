// Time limits against real hung programs; these wait out the real limits.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include "../git_fixture.h"
#include "git/project_status.h"
#include "git/runner.h"
#include "git/staging.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::write_file;
using Clock = std::chrono::steady_clock;

class TimeLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::init_repository(repo_); }
  // Declared before repo_ because members are initialised in declaration order and repo_ is built
  // from temp_.path().
  quorvel::testing::TempDir temp_;
  fs::path repo_ = temp_.path() / "repo";
};

TEST_F(TimeLimitsTest, AHungGitIsKilledAfterThirtySeconds) {
  const fs::path pid_file = temp_.path() / "pid";
  // exec makes sleep take over the shell's process, so the pid that `echo $$` wrote is that of the
  // program still hanging.
  testing::FakeGit hung(temp_.path(), "echo $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  const auto started = Clock::now();
  auto checked = run_git_checked(repo_, {"status"});
  const auto waited = Clock::now() - started;
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "git status did not finish within 30s");
  // The bounds sit around the 30s named in the message: one second of slack below, fifteen above
  // for a slow machine.
  EXPECT_GE(waited, std::chrono::seconds(29));
  EXPECT_LT(waited, std::chrono::seconds(45));
  const pid_t pid = std::stoi(quorvel::testing::read_file(pid_file));
  // Signal 0 delivers nothing and only asks whether the pid exists. It still succeeds for a killed
  // child nobody has waited for, so this also needs the process to be reaped.
  EXPECT_TRUE(quorvel::testing::wait_until([pid] { return ::kill(pid, 0) != 0; }));
}

TEST_F(TimeLimitsTest, ACommitWhoseHookRunsPastThirtySecondsStillCommits) {
  testing::git(repo_, {"config", "user.name", "Test"});
  testing::git(repo_, {"config", "user.email", "test@example.invalid"});
  const fs::path hook = repo_ / ".git" / "hooks" / "pre-commit";
  fs::create_directories(hook.parent_path());
  // Three seconds past the 30s at which the hung status above is stopped, so a commit held to that
  // limit would fail here.
  write_file(hook, "#!/bin/sh\nsleep 33\n");
  ::chmod(hook.c_str(), 0755);
  write_file(repo_ / "a.txt", "changed\n");
  ChangeLock lock;
  BranchGuards guards{.change_lock = &lock, .ensure_no_git_operation = {}};
  auto committed = commit_files(guards, repo_, "slow hooks", std::nullopt, {"a.txt"});
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_EQ(testing::git(repo_, {"log", "-1", "--format=%s"}), "slow hooks\n");
}

TEST_F(TimeLimitsTest, TheExcludesQuestionGivesUpOnAHungGit) {
  const fs::path hung = temp_.path() / "hung-git";
  write_file(hung, "#!/bin/sh\nexec sleep 600\n");
  ::chmod(hung.c_str(), 0755);
  const auto started = Clock::now();
  // The limit is an argument here, so the test waits about one second; an empty answer is what a
  // timeout gives.
  EXPECT_EQ(configured_excludes_file(hung.string(), std::chrono::seconds(1)), "");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

TEST_F(TimeLimitsTest, NoGitOnTheSearchPathIsTheUnavailableSentence) {
  const char* saved = std::getenv("PATH");
  // Copied at once, since setenv may invalidate the pointer getenv returned.
  const std::string old_path = saved ? saved : "";
  fs::create_directories(temp_.path() / "empty");
  ::setenv("PATH", (temp_.path() / "empty").c_str(), 1);
  auto status = project_git_status(repo_);
  ::setenv("PATH", old_path.c_str(), 1);
  // PATH is restored before this line because a failed ASSERT returns from the test, which would
  // leave later tests in the process unable to find git.
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), kGitUnavailable);
}

}  // namespace
}  // namespace quorvel::git
