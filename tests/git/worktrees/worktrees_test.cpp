/*
 * Exercises the life of a session worktree against real repositories: where it is placed, which
 * commit it starts from, what inspection reports and how it is retired. The fixture sets up a bare
 * remote and a project that has pushed main to it, because start points and unpushed counts are
 * judged against origin. add() creates a worktree and returns its path, which tests hand to
 * inspect_worktree or retire_worktree. Retirement moves things through a callback, so
 * recording_trash() can log what was moved and in which order. The tests without the fixture check
 * path rules alone.
 */
#include "git/worktrees.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <regex>

#include "../git_fixture.h"
#include "base/app_data_dir.h"
#include "platform/process/run.h"
#include "store/worktree_names.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::write_file;
using testing::git;
using testing::trimmed;

class WorktreesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(remote_);
    git(remote_, {"init", "-q", "--bare", "-b", "main"});
    testing::init_repository(project_);
    git(project_, {"remote", "add", "origin", remote_.string()});
    // The push also creates refs/remotes/origin/main, which add() starts from; set-head then
    // records main as the remote's default branch.
    git(project_, {"push", "-q", "-u", "origin", "main"});
    git(project_, {"remote", "set-head", "origin", "main"});
  }
  // A trash that moves each item into one folder, recording what it moved.
  MoveToTrash recording_trash() {
    // The returned callback captures the fixture by pointer, so it may be used only while the test
    // is running.
    return [this](const fs::path& path) -> Result<void> {
      trashed_.push_back(path);
      fs::create_directories(trash_);
      // Numbered names keep items apart: a checkout and its registration can share a last
      // component, such as calm-teal-bay, and would otherwise collide in the folder.
      fs::rename(path, trash_ / std::to_string(++moved_));
      return {};
    };
  }
  std::string add(const std::string& name) {
    auto added = add_session_worktree(project_, name, "origin/main");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function returning a string. On failure the caller gets an empty path.
    EXPECT_TRUE(added) << added.error().text();
    return added ? *added : std::string();
  }

  quorvel::testing::TempDir temp_;
  fs::path remote_ = temp_.path() / "remote.git";
  fs::path project_ = temp_.path() / "project";
  fs::path trash_ = temp_.path() / "trash";
  std::vector<fs::path> trashed_;
  int moved_ = 0;
};

TEST(ManagedWorktreesRoot, NamedAfterTheFolderAndHashedAsWritten) {
  const fs::path data = "/data";
  const auto a = managed_worktrees_root_in(data, "/one/app");
  const auto b = managed_worktrees_root_in(data, "/two/app");
  // The trailing slash keeps the readable part "app" but changes the hash, because the path is
  // hashed as given and not normalised first.
  const auto slash = managed_worktrees_root_in(data, "/one/app/");
  const std::regex form("app-[0-9a-f]{8}");
  EXPECT_TRUE(std::regex_match(a.filename().string(), form));
  EXPECT_TRUE(std::regex_match(b.filename().string(), form));
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(slash.filename().string(), form));
  EXPECT_NE(a, slash);
  EXPECT_EQ(a.parent_path(), data / "worktrees");
  // The root directory has no last component to borrow, so the name falls back to "project".
  EXPECT_TRUE(std::regex_match(managed_worktrees_root_in(data, "/").filename().string(),
                               std::regex("project-[0-9a-f]{8}")));
}

TEST(ManagedWorktreePaths, DirectlyInsideTheRootsOnly) {
  const std::string project = "/work/app";
  const std::string root = managed_worktrees_root(project).string();
  struct Case {
    std::string path;
    bool managed;
    bool legacy;
  };
  // A managed path must be exactly one level below the root once dots are resolved: "/./amber"
  // qualifies, while "/a/b" is too deep and "/../x" leaves the root. A trailing slash disqualifies
  // it too. The legacy check accepts the two folders inside the project, but not a path that
  // climbs out of one with "..".
  const Case cases[] = {
      {root + "/amber-azure-atlas", true, false},
      {root + "/./amber", true, false},
      {root + "/a/b", false, false},
      {root + "/../x", false, false},
      {root, false, false},
      {root + "/amber/", false, false},
      {"/work/app/.quorvel/worktrees/old", false, true},
      {"/work/app/.claude/worktrees/old", false, true},
      {"/work/app/.claude/worktrees/../../evil", false, false},
      {"/work/app/old", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_managed_worktree_path(project, c.path), c.managed) << c.path;
    EXPECT_EQ(is_legacy_project_worktree(project, c.path), c.legacy) << c.path;
  }
}

TEST_F(WorktreesTest, StartsFromTheRemoteBaseThenHeadThenNothing) {
  EXPECT_EQ(resolve_worktree_start(project_).value(), "origin/main");
  // A default base that was never fetched falls back to HEAD.
  git(project_, {"update-ref", "-d", "refs/remotes/origin/main"});
  EXPECT_EQ(resolve_worktree_start(project_).value(), "HEAD");
  const fs::path empty = temp_.path() / "empty";
  fs::create_directories(empty);
  git(empty, {"init", "-q"});
  // Having no commit to start from is a successful result holding nullopt, not an error; value()
  // relies on that.
  EXPECT_EQ(resolve_worktree_start(empty).value(), std::nullopt);
}

TEST_F(WorktreesTest, CreatesAnUntrackedWorktreeBranchInsideTheManagedRoot) {
  const std::string path = add("amber-azure-atlas");
  EXPECT_EQ(fs::path(path).parent_path(), managed_worktrees_root(project_.string()));
  EXPECT_EQ(trimmed(git(path, {"symbolic-ref", "--short", "HEAD"})), "worktree-amber-azure-atlas");
  // Both sides are commit ids, which shows that the new branch starts at the remote's main.
  EXPECT_EQ(trimmed(git(path, {"rev-parse", "HEAD"})),
            trimmed(git(project_, {"rev-parse", "origin/main"})));
  // This command is meant to fail, so it goes through process::run, where a non-zero exit is still
  // an answer and success() tells the outcome.
  process::Command upstream("/usr/bin/git");
  upstream.current_dir(path).args({"rev-parse", "--abbrev-ref", "@{u}"});
  auto answer = process::run(std::move(upstream));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->success());  // no upstream

  // The explicit length 3 keeps the bytes after the NUL, which a plain C string would cut off at
  // "a". "-B" is there because git would read it as an option.
  for (const std::string& bad :
       std::vector<std::string>{"", "..", "a/b", "../escape", "-B", std::string("a\0b", 3)}) {
    auto refused = add_session_worktree(project_, bad, "HEAD");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), store::kInvalidWorktreeName);
  }
  // A tree id names a real object but not a commit, so a check for mere existence would let it
  // through. "--orphan" is a worktree option that must be treated as a name.
  const std::string tree = trimmed(git(project_, {"rev-parse", "HEAD^{tree}"}));
  for (const std::string& start : std::vector<std::string>{tree, "no-such-branch", "--orphan"}) {
    auto refused = add_session_worktree(project_, "fresh", start);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), start + " is not a branch, tag or commit in this repository");
  }
  // None of the refused starts may leave a checkout folder behind.
  EXPECT_FALSE(fs::exists(managed_worktrees_root(project_.string()) / "fresh"));
}

TEST_F(WorktreesTest, InspectionCountsChangesUniqueCommitsAndLiveLocks) {
  const std::string path = add("keen-jade-isle");
  EXPECT_EQ(inspect_worktree(path, project_.string()),
            (WorktreeDisposition{.exists = true, .locked_by = std::nullopt}));
  EXPECT_EQ(to_json(inspect_worktree(path, project_.string())).dump(),
            R"({"exists":true,"changedFiles":0,"unpushedCommits":0,"lockedBy":null})");

  // One untracked file and one edited tracked file make the count of 2. Nothing is staged, so the
  // empty commits that follow leave both as changes while adding two commits of their own.
  write_file(fs::path(path) / "new.txt", "n\n");
  write_file(fs::path(path) / "a.txt", "changed\n");
  git(path, {"commit", "-q", "--allow-empty", "-m", "one"});
  git(path, {"commit", "-q", "--allow-empty", "-m", "two"});
  auto busy = inspect_worktree(path, project_.string());
  EXPECT_EQ(busy.changed_files, 2u);
  EXPECT_EQ(busy.unpushed_commits, 2u);
  // Pushed without -u, so the branch still has no upstream; the commits stop counting because
  // origin now has them.
  git(path, {"push", "-q", "origin", "worktree-keen-jade-isle"});
  EXPECT_EQ(inspect_worktree(path, project_.string()).unpushed_commits, 0u);

  // The test's own pid is certain to belong to a running process, which is what makes the lock
  // count as live.
  const std::string live = "in use (pid " + std::to_string(::getpid()) + ")";
  git(project_, {"worktree", "lock", "--reason", live, path});
  EXPECT_EQ(inspect_worktree(path, project_.string()).locked_by, live);
  git(project_, {"worktree", "unlock", path});
  // None of these names a running process: there is no pid, a zero, a number far above the pids a
  // system hands out, or text that is not a number. Such a lock is reported as null even though
  // git still holds it.
  for (const std::string& reason :
       std::vector<std::string>{"", "by hand", "(pid 0)", "(pid 2147483646)", "(pid x1)"}) {
    git(project_, {"worktree", "lock", "--reason", reason, path});
    EXPECT_EQ(inspect_worktree(path, project_.string()).locked_by, std::nullopt) << reason;
    git(project_, {"worktree", "unlock", path});
  }

  // The temp folder is not a repository, so the project side cannot be read and unreadable is set,
  // yet the changes in the checkout are still counted.
  const auto not_a_project = inspect_worktree(path, temp_.path().string());
  EXPECT_TRUE(not_a_project.unreadable);
  EXPECT_EQ(not_a_project.changed_files, 2u);
  // The registration remains in the project, but with the checkout gone inspection reports exists
  // as false and zero for the rest.
  fs::remove_all(path);
  EXPECT_EQ(to_json(inspect_worktree(path, project_.string())).dump(),
            R"({"exists":false,"changedFiles":0,"unpushedCommits":0,"lockedBy":null})");
}

TEST_F(WorktreesTest, RetirementMovesTheCheckoutAndOnlyItsOwnRegistration) {
  const std::string mine = add("calm-teal-bay");
  const std::string other = add("glad-plum-dune");
  const fs::path registrations = project_ / ".git" / "worktrees";
  ASSERT_TRUE(retire_worktree(project_.string(), mine, recording_trash()));
  // Exactly two moves, checkout first and registration second. The half-done case in the next test
  // depends on this order.
  ASSERT_EQ(trashed_.size(), 2u);
  EXPECT_EQ(trashed_[0], fs::path(mine));
  EXPECT_EQ(trashed_[1], registrations / "calm-teal-bay");
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(registrations / "glad-plum-dune"));

  // A checkout deleted by hand still has its registration retired; a second
  // call on a finished retirement has nothing left to move.
  fs::remove_all(other);
  trashed_.clear();
  ASSERT_TRUE(retire_worktree(project_.string(), other, recording_trash()));
  EXPECT_EQ(trashed_, (std::vector<fs::path>{registrations / "glad-plum-dune"}));
  trashed_.clear();
  ASSERT_TRUE(retire_worktree(project_.string(), other, recording_trash()));
  EXPECT_TRUE(trashed_.empty());
}

TEST_F(WorktreesTest, RetirementRefusesForeignAndLiveLockedWorktreesAndReportsAHalfDoneMove) {
  const fs::path foreign = temp_.path() / "foreign";
  // Git registers this worktree with the project like any other; it is refused because it lies
  // outside the managed root.
  git(project_, {"worktree", "add", "-q", "-b", "foreign", foreign.string()});
  auto refused = retire_worktree(project_.string(), foreign.string(), recording_trash());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            foreign.string() + " is not a worktree quorvel created, so it will not be removed");

  const std::string path = add("bold-ruby-kite");
  const std::string live = "session (pid " + std::to_string(::getpid()) + ")";
  git(project_, {"worktree", "lock", "--reason", live, path});
  auto locked = retire_worktree(project_.string(), path, recording_trash());
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text(), "that worktree is in use by another session (" + live + ")");
  // Both refusals came before anything was handed to the trash.
  EXPECT_TRUE(trashed_.empty());
  git(project_, {"worktree", "unlock", path});

  int calls = 0;
  auto half = retire_worktree(project_.string(), path, [&](const fs::path& item) -> Result<void> {
    // The first call moves the checkout and the second, for the registration, fails. That leaves
    // the state the error describes: no checkout, but a registration still in place.
    if (++calls == 2) return fail("Trash did not move the requested item");
    fs::rename(item, temp_.path() / "gone");
    return {};
  });
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().text(), "checkout retired; could not retire its registration at " +
                                     (project_ / ".git" / "worktrees" / "bold-ruby-kite").string() +
                                     ". Retry retirement to finish");
  // The retry finds only the registration left. The failing callback never wrote to trashed_, so
  // the list holds just what this call moved.
  ASSERT_TRUE(retire_worktree(project_.string(), path, recording_trash()));
  EXPECT_EQ(trashed_, (std::vector<fs::path>{project_ / ".git" / "worktrees" / "bold-ruby-kite"}));
}

TEST_F(WorktreesTest, AnUnreadableRegistrationEndsTheRetirementWithItsCause) {
  const std::string path = add("keen-sage-moor");
  // This registration has nothing to do with the worktree being retired, yet a "gitdir" in it that
  // cannot be read must stop the retirement, since it might name that worktree.
  const fs::path stray = project_ / ".git" / "worktrees" / "stray";
  fs::create_directories(stray);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string cause;
  };
  // Reading a folder as a file fails with EISDIR, and the byte 0xff never occurs in valid UTF-8,
  // so the two cases fail at different stages: reading and decoding.
  const std::vector<Case> cases = {
      {"a folder", [&] { fs::create_directory(stray / "gitdir"); },
       Error::from_errno(EISDIR).chain()},
      {"not UTF-8", [&] { write_file(stray / "gitdir", "/tmp/\xff/.git\n"); },
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's "gitdir", because write_file could not write over the folder left
    // by the first.
    fs::remove_all(stray / "gitdir");
    c.make();
    auto retired = retire_worktree(project_.string(), path, recording_trash());
    ASSERT_FALSE(retired);
    EXPECT_EQ(retired.error().chain(), "could not inspect worktree registration " +
                                           (stray / "gitdir").string() + ": " + c.cause);
    // The registrations are read before anything moves, so the checkout is still there for the
    // next case.
    EXPECT_TRUE(trashed_.empty());
  }
  // A link to nothing is a registration without a "gitdir": skipped.
  fs::remove_all(stray / "gitdir");
  fs::create_symlink(temp_.path() / "nowhere", stray / "gitdir");
  ASSERT_TRUE(retire_worktree(project_.string(), path, recording_trash()));
  // The skipped registration is left where it was; only the worktree's own is retired.
  EXPECT_TRUE(fs::exists(stray));
}

TEST(ResolveWorktreePath, ParentResolvedAsFarAsItExists) {
  quorvel::testing::TempDir temp;
  // The temp folder may itself be reached through a link, and then resolved paths would not match
  // expectations built from the unresolved one.
  const fs::path real = fs::canonical(temp.path());
  fs::create_directories(real / "a");
  fs::create_directory_symlink(real / "a", real / "link");
  struct Case {
    std::string path;
    std::string expected;  // empty: the error
    std::string error;
  };
  // Only the parent is resolved: link/wt becomes a/wt although wt does not exist, and a/./x/../wt
  // also becomes a/wt with x missing. Parts below the last existing folder are kept as written. A
  // bare "wt" reports the missing parent, while "relative/wt", which has one, reports that it is
  // not absolute.
  const Case cases[] = {
      {(real / "link" / "wt").string(), (real / "a" / "wt").string(), ""},
      {(real / "a" / "." / "x" / ".." / "wt").string(), (real / "a" / "wt").string(), ""},
      {(real / "a" / "missing" / "deeper" / "wt").string(),
       (real / "a" / "missing" / "deeper" / "wt").string(), ""},
      {"relative/wt", "", "expected an absolute worktree path"},
      {(real / "wt" / "..").string(), "", "worktree path has no name"},
      {"wt", "", "worktree path has no parent"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_worktree_path(c.path);
    if (c.expected.empty()) {
      ASSERT_FALSE(resolved) << c.path;
      EXPECT_EQ(resolved.error().text(), c.error);
    } else {
      ASSERT_TRUE(resolved) << c.path << ": " << resolved.error().text();
      EXPECT_EQ(resolved->string(), c.expected);
    }
  }
}

}  // namespace
}  // namespace quorvel::git
