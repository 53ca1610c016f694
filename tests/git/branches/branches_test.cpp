/*
 * Tests listing and switching branches by calling the functions directly on a temporary
 * repository, sometimes with linked worktrees beside it. The expectations pin down an order of
 * steps: unknown names, branches held by another worktree and a failing guard are refused before
 * anything is stashed, then changes are stashed, and the checkout comes last. After a switch the
 * tests ask git itself for the current branch and the stash, so a returned success is not taken on
 * its word.
 */
#include "git/branches.h"

#include <gtest/gtest.h>

#include "../git_fixture.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::write_file;
using testing::git;

class BranchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::init_repository(repo_);
    // Stash entries are commits and need an identity. Setting it in the repository also covers the
    // git runs that the tested functions start themselves.
    git(repo_, {"config", "user.name", "Test"});
    git(repo_, {"config", "user.email", "test@example.invalid"});
  }
  // "feature" held by a live worktree, "gone" by one whose folder was deleted.
  void add_worktrees() {
    git(repo_, {"branch", "feature"});
    git(repo_, {"branch", "gone"});
    git(repo_, {"worktree", "add", "-q", feature_tree_.string(), "feature"});
    git(repo_, {"worktree", "add", "-q", gone_tree_.string(), "gone"});
    // Deleting the folder directly, and not with `git worktree remove`, leaves the registration
    // behind, so git still counts "gone" as checked out.
    fs::remove_all(gone_tree_);
  }
  // Gives one line per stash entry, and an empty string when there is no stash.
  std::string stash_list() { return git(repo_, {"stash", "list", "--format=%gs"}); }

  quorvel::testing::TempDir temp_;
  fs::path repo_ = temp_.path() / "repo";
  fs::path feature_tree_ = temp_.path() / "feature-tree";
  fs::path gone_tree_ = temp_.path() / "gone-tree";
  // Left unset by default: a switch has to work without a lock or an operation check, and a test
  // fills in just the hook it looks at.
  BranchGuards guards_;
};

TEST_F(BranchesTest, ListsBranchesDirtCountAndOtherWorktrees) {
  add_worktrees();
  git(repo_, {"branch", "zz"});
  write_file(repo_ / "untracked.txt", "u\n");
  write_file(repo_ / "a.txt", "changed\n");

  const auto list = list_branches_with_worktrees(repo_).value();
  EXPECT_EQ(list.current, "main");
  EXPECT_EQ(list.branches, (std::vector<std::string>{"feature", "gone", "main", "zz"}));
  // One untracked file and one changed tracked file: both kinds count.
  EXPECT_EQ(list.dirty, 2u);
  EXPECT_EQ(list.default_base, std::nullopt);
  ASSERT_TRUE(list.checkouts);
  ASSERT_EQ(list.checkouts->size(), 2u);
  EXPECT_EQ((*list.checkouts)[0].branch, "feature");
  EXPECT_TRUE((*list.checkouts)[0].exists);
  // Both sides are resolved, since git may report a path with its symbolic links already followed.
  EXPECT_EQ(fs::canonical((*list.checkouts)[0].path), fs::canonical(feature_tree_));
  EXPECT_EQ((*list.checkouts)[1].branch, "gone");
  EXPECT_FALSE((*list.checkouts)[1].exists);

  // Seen from the linked worktree, the main checkout's branch is the one held elsewhere.
  const auto from_feature = list_branches_with_worktrees(feature_tree_).value();
  EXPECT_EQ(from_feature.current, "feature");
  ASSERT_TRUE(from_feature.checkouts);
  // Git lists the main worktree first, so finding main at index 1, behind "gone", shows that the
  // entries do not follow git's own order.
  EXPECT_EQ((*from_feature.checkouts)[1].branch, "main");
  EXPECT_EQ(from_feature.dirty, 0u);

  // Detached: every held branch is listed, the checkout's own commit holds none.
  git(repo_, {"checkout", "-q", "--detach"});
  const auto detached = list_branches_with_worktrees(repo_).value();
  EXPECT_EQ(detached.current, std::nullopt);
  ASSERT_TRUE(detached.checkouts);
  EXPECT_EQ(detached.checkouts->size(), 2u);
}

TEST_F(BranchesTest, EmptyAnswersAreNullNotEmpty) {
  git(repo_, {"branch", "other"});
  EXPECT_EQ(
      to_json(list_branches_with_worktrees(repo_).value()).dump(),
      R"({"current":"main","branches":["main","other"],"defaultBase":null,"dirty":0,"checkouts":null})");

  const auto outside = temp_.path() / "plain";
  fs::create_directories(outside);
  EXPECT_EQ(to_json(list_branches_with_worktrees(outside).value()).dump(),
            R"({"current":null,"branches":[],"defaultBase":null,"dirty":0,"checkouts":null})");

  const auto fresh = temp_.path() / "fresh";
  fs::create_directories(fresh);
  git(fresh, {"init", "-q", "-b", "main"});
  // Before the first commit "main" is only a name that HEAD points to, with no ref behind it. The
  // list is therefore empty, and even switching to that very name is refused.
  EXPECT_TRUE(list_branches_with_worktrees(fresh).value().branches.empty());
  EXPECT_EQ(switch_branch(guards_, fresh, "main", false).error().text(), "no such branch: main");
}

TEST_F(BranchesTest, RefusesUnknownAndHeldBranches) {
  add_worktrees();
  write_file(repo_ / "a.txt", "changed\n");

  // The name is used exactly as given: the leading space is not trimmed and reappears in the
  // message, which therefore has two spaces.
  EXPECT_EQ(switch_branch(guards_, repo_, " feature", true).error().text(),
            "no such branch:  feature");
  // Asks for a stash while a.txt is changed, so a refusal that came after the stashing would leave
  // an entry. The empty stash list at the end of the test rules that out.
  const auto held = switch_branch(guards_, repo_, "feature", true);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().text().starts_with("feature is already checked out at "));
  EXPECT_TRUE(held.error().text().ends_with(
      ", so a task on it starts there — pick it in the branch list to run in that worktree"));
  const auto stale = switch_branch(guards_, repo_, "gone", true);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(),
            "gone is registered to a worktree at " +
                (*list_branches_with_worktrees(repo_).value().checkouts)[1].path +
                " whose directory is gone; prune the stale registration with `git worktree prune` "
                "and try again");
  // From the linked worktree, the main checkout's branch is held at the main checkout.
  const auto to_main = switch_branch(guards_, feature_tree_, "main", false);
  ASSERT_FALSE(to_main);
  EXPECT_NE(to_main.error().text().find(" is already checked out at "), std::string::npos);

  // The current branch succeeds at once, stashing nothing.
  EXPECT_TRUE(switch_branch(guards_, repo_, "main", true));
  EXPECT_EQ(stash_list(), "");
  EXPECT_EQ(quorvel::testing::read_file(repo_ / "a.txt"), "changed\n");
}

TEST_F(BranchesTest, GuardFailureStopsTheSwitch) {
  git(repo_, {"branch", "other"});
  int calls = 0;
  guards_.ensure_no_git_operation = [&](const fs::path&) -> Result<void> {
    ++calls;
    return fail("A Git operation is in progress.");
  };
  EXPECT_EQ(switch_branch(guards_, repo_, "other", false).error().text(),
            "A Git operation is in progress.");
  // One switch asks the guard exactly once, and the guard's message comes back unchanged.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(git(repo_, {"branch", "--show-current"}), "main\n");
}

TEST_F(BranchesTest, StashesChangesAndLeavesThemInTheStash) {
  git(repo_, {"branch", "other"});
  write_file(repo_ / "a.txt", "changed\n");
  write_file(repo_ / "new.txt", "new\n");
  ChangeLock lock;
  guards_.change_lock = &lock;
  ASSERT_TRUE(switch_branch(guards_, repo_, "other", true));
  EXPECT_EQ(git(repo_, {"branch", "--show-current"}), "other\n");
  // Git itself puts "On main: " in front, naming the branch that was current when the entry was
  // made. It proves that the stash ran before the checkout.
  EXPECT_EQ(stash_list(), "On main: quorvel: switching to other\n");
  EXPECT_EQ(quorvel::testing::read_file(repo_ / "a.txt"), "a\n");
  // A plain `git stash push` leaves untracked files where they are; this file being gone shows
  // that the switch stashes them too.
  EXPECT_FALSE(fs::exists(repo_ / "new.txt"));
  // The lock must be free again after a successful switch. It is released at once so that it is
  // not destroyed while held.
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST_F(BranchesTest, FailedCheckoutAfterStashSaysHowToRestore) {
  git(repo_, {"branch", "other"});
  git(repo_, {"branch", "third"});
  write_file(repo_ / "a.txt", "older\n");
  // With an entry already in the stash, the mere presence of one proves nothing. The switch has to
  // tell whether its own stashing added a new one.
  git(repo_, {"stash", "push", "-q", "-m", "older"});
  const auto older = read_stash_id(repo_).value();
  ASSERT_TRUE(older);

  // Fails just those runs whose first argument is checkout and passes the rest to the real git, so
  // the stash succeeds and the step after it does not.
  testing::FakeGit fake(
      temp_.path(), R"(if [ "$1" = checkout ]; then echo "error: checkout refused" >&2; exit 1; fi
exec /usr/bin/git "$@")");
  // Clean checkout: no new entry, so only git's own error (the older stash does not count).
  EXPECT_EQ(switch_branch(guards_, repo_, "other", true).error().text(), "error: checkout refused");

  write_file(repo_ / "a.txt", "changed\n");
  const auto failed = switch_branch(guards_, repo_, "third", true);
  ASSERT_FALSE(failed);
  const auto id = read_stash_id(repo_).value();
  ASSERT_TRUE(id);
  EXPECT_NE(id, older);
  // The message shows the first 12 digits for reading and the full id in the command. An id keeps
  // naming the same entry when later stashes shift the stash@{n} numbers.
  EXPECT_EQ(failed.error().text(),
            "error: checkout refused\nYour uncommitted changes were stashed before the switch and "
            "are still there as " +
                id->substr(0, 12) +
                " (\"quorvel: switching to third\"). Restore them with `git stash apply " + *id +
                "`.");
}

}  // namespace
}  // namespace quorvel::git
