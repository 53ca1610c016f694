// The session worktree commands on real repositories: marking a finished
// session seen, what removing its worktree would lose, and the removal with
// its send fence: reopened after success (also when the folder was deleted
// by hand), left closed after a refused removal until a retry succeeds.
#include "session/session_worktree_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "git/branch_commands.h"
#include "git/worktrees.h"
#include "session_commands_fixture.h"

namespace quorvel::session {
namespace {

using namespace commands_testing;
using nlohmann::ordered_json;

// Adds a session whose row points at a real git worktree, so a test can compare what a command did
// to the folder, to the stored row and to the send fence.
class WorktreeCommandsTest : public SessionCommandsTest {
 protected:
  // A session running in a managed worktree of a new repository.
  store::SessionIndexItem session_in_worktree(const std::string& session_id,
                                              const std::string& name) {
    // The repository is named after the worktree, so sessions with different names never share
    // one.
    auto repo = make_repo("repo-" + name);
    auto row = add_session(session_id, repo, {prompt(session_id, "p1", "hello")});
    auto worktree = git::add_session_worktree(repo, name, "HEAD");
    // EXPECT is used because ASSERT can't return from a function with a result. If the worktree
    // fails, cwd is left empty and the test is already marked as failed.
    EXPECT_TRUE(worktree) << worktree.error().chain();
    row.worktree_name = name;
    row.cwd = worktree ? *worktree : "";
    row.branch = "worktree-" + name;
    // Storing the row again under the same id replaces the one add_session wrote, now that the
    // worktree fields are filled in.
    EXPECT_TRUE(store::insert_session_item(store::session_index(), row));
    return row;
  }
};

TEST_F(WorktreeCommandsTest, MarkSessionIdleMovesOnlyACompletedSession) {
  auto repo = make_repo("repo");
  const auto completed = id("done");
  add_session(completed, repo, {});
  const auto running = id("running");
  auto row = add_session(running, repo, {});
  // The changed copy has no effect until it is stored again on the next line.
  row.status = store::SessionStatus::InProgress;
  ASSERT_TRUE(store::insert_session_item(store::session_index(), row));

  auto first = mark_session_idle(*manager_, completed);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(*first, "idle");
  EXPECT_EQ(row_of(completed)->status, store::SessionStatus::Idle);
  // The session is idle by now, so there is nothing to move. That is a success holding null, which
  // lets a caller repeat the command without handling an error.
  auto second = mark_session_idle(*manager_, completed);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_null());

  // A running session and an id without a row get the same null answer, so the command doesn't
  // tell the two apart.
  for (const auto& other : {running, id("unknown")}) {
    auto untouched = mark_session_idle(*manager_, other);
    ASSERT_TRUE(untouched);
    EXPECT_TRUE(untouched->is_null()) << other;
  }
  EXPECT_EQ(row_of(running)->status, store::SessionStatus::InProgress);
}

TEST_F(WorktreeCommandsTest, DispositionCountsWhatRemovalWouldLose) {
  // The full answer for a session with nothing to remove. ordered_json also compares the order of
  // keys, so this fixes the order of the fields as well as their values.
  const ordered_json empty = {
      {"exists", false}, {"changedFiles", 0}, {"unpushedCommits", 0}, {"lockedBy", nullptr}};
  auto repo = make_repo("plain");
  const auto plain = id("plain");
  add_session(plain, repo, {});
  EXPECT_EQ(*worktree_disposition(plain), empty);
  EXPECT_EQ(*worktree_disposition(id("unknown")), empty);

  const auto session = id("wt");
  auto row = session_in_worktree(session, "calm-crimson-cedar");
  testing::write_file(fs::path(row.cwd) / "new.txt", "new\n");
  testing::write_file(fs::path(row.cwd) / "README.md", "changed\n");
  // "-a" stages tracked files only, so this commits README.md and leaves new.txt untracked.
  run_git_text(row.cwd, {"commit", "-q", "-am", "local work"});
  // README.md now differs from the new commit. With the untracked new.txt that makes two changed
  // files, next to the one local commit: 2 and 1 below.
  testing::write_file(fs::path(row.cwd) / "README.md", "changed again\n");

  auto seen = worktree_disposition(session);
  ASSERT_TRUE(seen) << seen.error().chain();
  EXPECT_EQ((*seen)["exists"], true);
  EXPECT_EQ((*seen)["changedFiles"], 2);
  EXPECT_EQ((*seen)["unpushedCommits"], 1);
  EXPECT_EQ((*seen)["lockedBy"], nullptr);
}

TEST_F(WorktreeCommandsTest, RemovalMovesTheSessionBackToTheProjectAndReopensItsFence) {
  const auto session = id("s");
  auto row = session_in_worktree(session, "dusky-denim-delta");
  // This is a copy taken before the removal, so its generation can be compared with the later one.
  const auto before = manager_->check_send_fence(session);

  auto moved = remove_worktree_of_session(*manager_, hooks_, session);
  ASSERT_TRUE(moved) << moved.error().chain();
  EXPECT_EQ(moved->cwd, row.project_path);
  EXPECT_FALSE(moved->worktree_name);
  EXPECT_TRUE(moved->worktree_removed);
  EXPECT_FALSE(fs::exists(row.cwd));
  // The returned row and the stored row are checked separately, since a caller could be shown a
  // move that was not saved.
  EXPECT_EQ(row_of(session)->cwd, row.project_path);
  EXPECT_FALSE(manager_->check_send_fence(session).closed);
  // The fence is open again but its generation has grown, so a holder of the earlier number can
  // tell that a removal happened in between.
  EXPECT_GT(manager_->check_send_fence(session).generation, before.generation);

  auto again = remove_worktree_of_session(*manager_, hooks_, session);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), kNotInWorktree);
  // The row no longer names a worktree, so the second call is refused. Unlike a removal that git
  // refuses, this leaves the fence open, because nothing is half done.
  EXPECT_FALSE(manager_->check_send_fence(session).closed);
  auto unknown = remove_worktree_of_session(*manager_, hooks_, id("unknown"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "no session " + id("unknown"));
}

TEST_F(WorktreeCommandsTest, RemovalOfAFolderDeletedByHandStillRelocates) {
  const auto session = id("s");
  auto row = session_in_worktree(session, "eager-emerald-ember");
  // Only the folder goes; the row still points at it, and git still has the worktree registered.
  fs::remove_all(row.cwd);

  auto moved = remove_worktree_of_session(*manager_, hooks_, session);
  ASSERT_TRUE(moved) << moved.error().chain();
  EXPECT_EQ(moved->cwd, row.project_path);
  EXPECT_FALSE(manager_->check_send_fence(session).closed);
  // With no folder left there is nothing to put in the trash, and the session still moves to the
  // project.
  EXPECT_TRUE(trashed().empty());
}

TEST_F(WorktreeCommandsTest, RefusedRemovalKeepsTheFenceClosedUntilARetrySucceeds) {
  const auto session = id("s");
  auto row = session_in_worktree(session, "fleet-fuchsia-fjord");
  // Git won't remove a locked worktree. The reason carries this test's own process id, so the
  // lock's holder is alive for the whole test and the lock can't pass for a stale one.
  run_git_text(row.project_path, {"worktree", "lock", "--reason",
                                  "(pid " + std::to_string(::getpid()) + ")", row.cwd});

  auto refused = remove_worktree_of_session(*manager_, hooks_, session);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kWorktreeRemovalFailed);
  // After the refusal the fence stays closed, while the row keeps its worktree name and the files
  // stay in place. That is all a retry needs to pick up where this attempt stopped.
  EXPECT_TRUE(manager_->check_send_fence(session).closed);
  EXPECT_EQ(row_of(session)->worktree_name, "fleet-fuchsia-fjord");
  EXPECT_TRUE(fs::exists(fs::path(row.cwd) / "README.md"));

  run_git_text(row.project_path, {"worktree", "unlock", row.cwd});
  // This call starts with the fence already closed by the first attempt. It has to go ahead
  // regardless, and its success is what opens the fence.
  auto retried = remove_worktree_of_session(*manager_, hooks_, session);
  ASSERT_TRUE(retried) << retried.error().chain();
  EXPECT_FALSE(manager_->check_send_fence(session).closed);
}

// The branch checkout's own look-up of the top folder.
TEST_F(WorktreeCommandsTest, ShowToplevelResolvesLinksAndIsQuietOutsideARepository) {
  using git::git_show_toplevel;
  auto repo = make_repo("repo");
  fs::create_directories(repo / "src" / "deep");
  // The look-up below enters the repository through this link, yet must answer with the real
  // folder, not the path through the link.
  fs::create_directory_symlink(repo, work_ / "link");
  EXPECT_EQ(git_show_toplevel(work_ / "link" / "src" / "deep"), fs::canonical(repo));
  fs::create_directories(work_ / "outside");
  EXPECT_EQ(git_show_toplevel(process_home() / "home"), std::nullopt);
  // A folder outside a repository and a path that doesn't exist both give an empty answer, not an
  // error.
  EXPECT_EQ(git_show_toplevel(work_ / "missing"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::session
