// A git that is given up at its time limit: it is asked to end, so it
// removes its own lock files, and a lock that it held and left after the
// kill is removed too; a lock some other process holds is never touched.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "git/git_workspace.h"
#include "git/runner.h"
#include "git_fixture.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;
using testing::git;

// Both runners that write an index: the checked runs and the Git view's
// (a merge begun, a conflict resolved).
TEST(StoppedGit, AGitAddStoppedAtItsLimitLeavesTheIndexUnlocked) {
  TempDir temp;
  const fs::path repo = temp / "repo";
  testing::init_repository(repo);
  // The clean filter keeps git add busy inside its hold of the index.
  git(repo, {"config", "filter.slow.clean", "sleep 60"});
  write_file(repo / ".gitattributes", "*.slow filter=slow\n");
  write_file(repo / "big.slow", "data\n");
  struct Case {
    const char* runner;
    std::function<Result<void>()> add;
    std::string_view error;
  } const cases[] = {
      {"checked",
       [&] {
         return run_git_checked_with_env(repo, {}, {"add", "big.slow"}, 1s);
       },
       "git add did not finish within 1s"},
      {"Git view",
       [&]() -> Result<void> {
         QV_TRY(spawn_workspace_git_within(repo, {"add", "big.slow"}, std::nullopt, 1s));
         return {};
       },
       kGitViewTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runner);
    const auto started = std::chrono::steady_clock::now();
    auto added = c.add();
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s + kGitEndGrace);
    EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
  }
  EXPECT_TRUE(run_git_checked(repo, {"add", ".gitattributes"}));
}

// A stand-in for a git that does not answer SIGTERM while it holds locks;
// it hands the runner's own questions (where the git folders are) to git.
constexpr const char* kStubbornGit = R"(if [ "$1" = rev-parse ]; then exec /usr/bin/git "$@"; fi
exec python3 -c '
import os, signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
for name in sys.argv[1:]:
    os.open(name, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
open("started", "w").close()
time.sleep(60)
' $LOCKS
)";

TEST(StoppedGit, OnlyTheLocksInTheGitFoldersThatTheKilledRunHeldAreRemoved) {
  TempDir temp;
  const fs::path repo = temp / "repo";
  testing::init_repository(repo);
  testing::FakeGit fake(temp / "fake", kStubbornGit);
  // Its own index lock, a ref lock, and a project file that ends in ".lock".
  ::setenv("LOCKS", ".git/index.lock .git/HEAD.lock yarn.lock", 1);
  auto stopped = run_git_checked_with_env(repo, {}, {"add", "a.txt"}, 1s);
  ::unsetenv("LOCKS");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "git add did not finish within 1s");
  ASSERT_TRUE(fs::exists(repo / "started"));
  EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
  EXPECT_FALSE(fs::exists(repo / ".git" / "HEAD.lock"));
  EXPECT_TRUE(fs::exists(repo / "yarn.lock"));

  // The Git view's runner, given an index file of its own as a merge is.
  fs::remove(repo / "started");
  ::setenv("LOCKS", ".git/index.lock .git/merge-index.lock", 1);
  auto merge = spawn_workspace_git_within(repo, {"merge", "topic"},
                                          (repo / ".git" / "merge-index").string(), 1s);
  ::unsetenv("LOCKS");
  ASSERT_FALSE(merge);
  EXPECT_EQ(merge.error().text(), kGitViewTimedOut);
  ASSERT_TRUE(fs::exists(repo / "started"));
  EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
  EXPECT_FALSE(fs::exists(repo / ".git" / "merge-index.lock"));

  // A git folder and an index file of the run's own, named by its
  // environment (the index relative to its working folder): their locks go,
  // another lock beside that index stays.
  const fs::path own = temp / "own.git";
  fs::create_directories(own);
  fs::create_directories(temp / "scratch");
  fs::remove(repo / "started");
  ::setenv("LOCKS",
           fmt::format("{} {} {}", (own / "HEAD.lock").string(),
                       (temp / "scratch" / "index.lock").string(),
                       (temp / "scratch" / "notes.lock").string())
               .c_str(),
           1);
  process::Command command = new_git_command(repo, {"commit-tree", "HEAD^{tree}"});
  command.env("GIT_DIR", own.string()).env("GIT_INDEX_FILE", "../scratch/index");
  process::RunOptions options;
  options.time_limit = 1s;
  auto isolated = run_git_command(std::move(command), std::move(options), repo);
  ::unsetenv("LOCKS");
  ASSERT_TRUE(isolated) << isolated.error().chain();
  EXPECT_TRUE(isolated->timed_out);
  ASSERT_TRUE(fs::exists(repo / "started"));
  EXPECT_FALSE(fs::exists(own / "HEAD.lock"));
  EXPECT_FALSE(fs::exists(temp / "scratch" / "index.lock"));
  EXPECT_TRUE(fs::exists(temp / "scratch" / "notes.lock"));

  // Another process's lock, while a run that holds none is killed.
  write_file(repo / ".git" / "index.lock", "");
  fs::remove(repo / "started");
  auto beside = run_git_checked_with_env(repo, {}, {"status"}, 1s);
  ASSERT_FALSE(beside);
  EXPECT_EQ(beside.error().text(), "git status did not finish within 1s");
  ASSERT_TRUE(fs::exists(repo / "started"));
  EXPECT_TRUE(fs::exists(repo / ".git" / "index.lock"));
}

}  // namespace
}  // namespace quorvel::git
