/*
 * Runs the repairs made at launch on a temporary index and checks the rows and trees they leave.
 * Statuses left in progress are reset, rows whose worktree is gone are marked, and trees at the
 * older places inside a project move to the managed folder, with the rows' working directories
 * corrected to match. Git is replaced by fakes that record commands and answer from a table, so no
 * repository is needed. The last two tests run the whole startup sequence and check the order of
 * its tasks, and that a broken index does not stop them.
 */
#include "store/startup_repair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../store_fixture.h"
#include "base/log.h"
#include "store/session_index_updates.h"
#include "store/worktree_names.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using testing_support::make_row;

class StartupRepairTest : public testing_support::StoreTest {
 protected:
  fs::path managed_root() const { return temp_.path() / "managed"; }
  std::string project(const std::string& id) const {
    return (temp_.path() / "projects" / id).string();
  }
  std::string managed(const std::string& name) const { return (managed_root() / name).string(); }

  WorktreeRepairServices services() {
    return {.managed_worktree_path = [this](const std::string&,
                                            const std::string& name) { return managed(name); },
            .inspect_worktree =
                [this](const std::string& worktree, const std::string&) {
                  auto found = dispositions_.find(worktree);
                  // A tree that is not in the table gets a default disposition, meaning unlocked
                  // and readable. Tests therefore enter just the trees that must stay put.
                  return found == dispositions_.end() ? WorktreeDisposition{} : found->second;
                },
            .run_git_checked = [this](const std::string& directory,
                                      const std::vector<std::string>& args) -> Result<void> {
              // Records the call as one string, the directory and then the arguments joined by
              // spaces, and reports success without running anything.
              git_calls_.push_back(directory);
              for (const auto& arg : args) git_calls_.back() += " " + arg;
              return ok();
            }};
  }

  // A row of its own project, working in its managed worktree.
  SessionIndexItem row(const std::string& id) {
    auto item = make_row(id);
    item.project_path = project(id);
    item.worktree_name = id;
    item.cwd = managed(id);
    return item;
  }
  void tree(const std::string& path) {
    fs::create_directories(path);
    // The file holds the path the tree was made at, so after a move its text still tells which of
    // two places the tree came from.
    testing::write_file(fs::path(path) / "README", path);
  }
  std::map<std::string, SessionIndexItem> rows_by_id() {
    std::map<std::string, SessionIndexItem> rows;
    for (auto& item : rows_on_disk()) rows.emplace(item.session_id, item);
    return rows;
  }

  std::map<std::string, WorktreeDisposition> dispositions_;
  std::vector<std::string> git_calls_;
};

TEST_F(StartupRepairTest, ResetsOnlyInProgressStatusesInOneWrite) {
  for (auto [id, status] :
       {std::pair{"a", SessionStatus::InProgress}, std::pair{"b", SessionStatus::Failed},
        std::pair{"c", SessionStatus::InProgress}}) {
    auto item = make_row(id);
    item.status = status;
    ASSERT_TRUE(insert_session_item(*store_, item));
  }
  // Counted after the inserts, so resetting both "a" and "c" may add just one write.
  auto writes = store_->index_writes();
  reset_in_progress_statuses(*store_);
  EXPECT_EQ(store_->index_writes(), writes + 1);
  auto rows = rows_by_id();
  EXPECT_EQ(rows["a"].status, SessionStatus::Idle);
  EXPECT_EQ(rows["b"].status, SessionStatus::Failed);
  EXPECT_EQ(rows["c"].status, SessionStatus::Idle);

  // Nothing left to reset or backfill: nothing written.
  reset_in_progress_statuses(*store_);
  backfill_worktree_removed(*store_);
  EXPECT_EQ(store_->index_writes(), writes + 1);
}

TEST_F(StartupRepairTest, BackfillMarksWorktreeBranchesInTheCheckout) {
  struct Case {
    std::string id;
    std::optional<std::string> branch;
    bool in_checkout;
    bool marked;
  };
  // The branch must begin with "worktree-", dash included, and the row must work in the checkout
  // itself. "worktree" is one byte short, "worktrees-a" has an "s" where the dash should be, and
  // "worktree-" with nothing after it is enough.
  std::vector<Case> cases = {
      {"ten", "worktree-a", true, true},
      {"exact", "worktree", true, false},
      {"plural", "worktrees-a", true, false},
      {"bare", "worktree-", true, true},  // 9 bytes is enough
      {"none", std::nullopt, true, false},
      {"elsewhere", "worktree-a", false, false},
      {"main", "main", true, false},
  };
  for (const auto& c : cases) {
    auto item = make_row(c.id);
    // The name is cleared because a row that still has one is not marked, as the "named" row
    // shows.
    item.worktree_name.reset();
    item.branch = c.branch;
    item.cwd = c.in_checkout ? item.project_path : item.project_path + "/sub";
    ASSERT_TRUE(insert_session_item(*store_, item));
  }
  auto named = make_row("named");  // has a worktree: never marked
  named.cwd = named.project_path;
  named.branch = "worktree-named";
  ASSERT_TRUE(insert_session_item(*store_, named));

  backfill_worktree_removed(*store_);
  auto rows = rows_by_id();
  for (const auto& c : cases) EXPECT_EQ(rows[c.id].worktree_removed, c.marked) << c.id;
  EXPECT_FALSE(rows["named"].worktree_removed);
}

TEST_F(StartupRepairTest, MigrationMovesLegacyTreesAndCorrectsWorkingDirectories) {
  testing::TempDir logs;
  ASSERT_TRUE(log::init_logging(logs.path()));

  // Tree only at the ".claude" place.
  ASSERT_TRUE(insert_session_item(*store_, row("claude")));
  tree(legacy_worktree_path(project("claude"), "claude", ".claude"));
  // Both legacy places: the ".quorvel" one wins.
  ASSERT_TRUE(insert_session_item(*store_, row("both")));
  tree(legacy_worktree_path(project("both"), "both", ".quorvel"));
  tree(legacy_worktree_path(project("both"), "both", ".claude"));
  // Legacy and managed trees: nothing moves, cwd becomes the managed path.
  auto stale = row("stale");
  stale.cwd = legacy_worktree_path(project("stale"), "stale", ".quorvel");
  ASSERT_TRUE(insert_session_item(*store_, stale));
  tree(stale.cwd);
  tree(managed("stale"));
  // No tree anywhere: back to the checkout, or to the managed path for a fork.
  ASSERT_TRUE(insert_session_item(*store_, row("gone")));
  auto fork = row("fork");
  // "fork" and "home" both sit in the checkout with a worktree name and no tree. They differ in
  // fork_from alone: the fork is sent to its managed path, while "home" keeps its name and is not
  // marked as removed.
  fork.cwd = fork.project_path;
  fork.fork_from = "gone";
  ASSERT_TRUE(insert_session_item(*store_, fork));
  auto home = row("home");
  home.cwd = home.project_path;
  ASSERT_TRUE(insert_session_item(*store_, home));
  // Trees git cannot read, or that a live process holds.
  for (std::string id : {"locked", "unreadable"}) {
    ASSERT_TRUE(insert_session_item(*store_, row(id)));
    auto legacy = legacy_worktree_path(project(id), id, ".quorvel");
    tree(legacy);
    // Keyed by the legacy path, since the tree is inspected where it stands before it is moved.
    dispositions_[legacy] = id == "locked"
                                ? WorktreeDisposition{.lock = "held by pi (pid 42)"}
                                : WorktreeDisposition{.lock = std::nullopt, .unreadable = true};
  }
  // A name that is not one folder name is left alone.
  auto escape = row("escape");
  escape.worktree_name = "../../outside";
  ASSERT_TRUE(insert_session_item(*store_, escape));
  // From .quorvel/worktrees the name climbs two folders, so the path comes down to "outside"
  // directly in the project. A tree is put there so that joining the name unchecked would find
  // something to move.
  tree((fs::path(project("escape")) / ".quorvel/worktrees/../../outside").lexically_normal());

  migrate_legacy_worktrees(*store_, services());
  auto rows = rows_by_id();

  EXPECT_TRUE(fs::exists(fs::path(managed("claude")) / "README"));
  EXPECT_FALSE(fs::exists(legacy_worktree_path(project("claude"), "claude", ".claude")));
  EXPECT_EQ(rows["claude"].cwd, managed("claude"));
  // Repair runs from the project, with the new path, for the two trees that moved and for no other
  // row. It is needed because git records where a worktree lies, and a plain move leaves that
  // record stale. --end-of-options keeps a path from being read as an option.
  EXPECT_EQ(git_calls_,
            (std::vector<std::string>{
                project("claude") + " worktree repair --end-of-options " + managed("claude"),
                project("both") + " worktree repair --end-of-options " + managed("both")}));
  // The text names the ".quorvel" place, which proves which of the two trees was moved. The
  // ".claude" one stays on disk.
  EXPECT_EQ(testing::read_file(fs::path(managed("both")) / "README"),
            legacy_worktree_path(project("both"), "both", ".quorvel"));
  EXPECT_TRUE(fs::exists(legacy_worktree_path(project("both"), "both", ".claude")));

  EXPECT_TRUE(fs::exists(stale.cwd));
  EXPECT_EQ(rows["stale"].cwd, managed("stale"));

  // With no tree left the row returns to the checkout, loses its worktree name and is marked, so
  // it no longer points at a missing folder.
  EXPECT_EQ(rows["gone"].cwd, project("gone"));
  EXPECT_FALSE(rows["gone"].worktree_name);
  EXPECT_TRUE(rows["gone"].worktree_removed);
  EXPECT_EQ(rows["fork"].cwd, managed("fork"));
  EXPECT_EQ(rows["fork"].worktree_name, "fork");
  EXPECT_EQ(rows["home"].worktree_name, "home");
  EXPECT_FALSE(rows["home"].worktree_removed);

  // A tree that is held or cannot be read is not moved, and its row is left as it was, so a later
  // launch can try again.
  for (std::string id : {"locked", "unreadable"}) {
    EXPECT_TRUE(fs::exists(legacy_worktree_path(project(id), id, ".quorvel"))) << id;
    EXPECT_FALSE(fs::exists(managed(id))) << id;
    EXPECT_EQ(rows[id].cwd, managed(id)) << id;
  }
  EXPECT_EQ(rows["escape"].cwd, managed("escape"));
  EXPECT_EQ(rows["escape"].worktree_name, "../../outside");

  log::flush();
  auto text = testing::read_file(log::log_file_path());
  log::shutdown();
  auto locked = legacy_worktree_path(project("locked"), "locked", ".quorvel");
  auto unreadable = legacy_worktree_path(project("unreadable"), "unreadable", ".quorvel");
  EXPECT_NE(text.find(fmt::format("[qib_lib::store][WARN] [worktree migrate] {} is locked (held by "
                                  "pi (pid 42)); leaving it for the next launch",
                                  locked)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("[worktree migrate] git could not read {}; leaving it for the "
                                  "next launch",
                                  unreadable)),
            std::string::npos)
      << text;
}

TEST_F(StartupRepairTest, StartsTheLaunchTasksInOrderAndAnnouncesWorkflows) {
  auto busy = make_row("busy");
  busy.status = SessionStatus::InProgress;
  ASSERT_TRUE(insert_session_item(*store_, busy));

  std::vector<std::string> order;
  // The name is captured by value because the returned task outlives this call; the list is shared
  // by reference.
  auto task = [&](std::string name) { return [&order, name] { order.push_back(name); }; };
  // This spawn runs the task at once on the same thread, so the list shows "spawn" followed by
  // what that task did, in a fixed order.
  StartupTasks tasks{.spawn = [&](LaunchTask t) { order.push_back("spawn"), t(); },
                     .recover_triage_runs = task("triage"),
                     .run_coworker_poll = task("coworker"),
                     .resume_issue_tasks = task("issues"),
                     .clean_up_workspace_keys = task("keys"),
                     .run_autofix_watch = task("autofix"),
                     .attach_waiting_cloud_workflows =
                         [&] {
                           // The reset is done before the first tasks start.
                           auto row = store_->find_session_item("busy");
                           // The lookup may fail or find no row, so both are checked before the
                           // status is read.
                           order.push_back(row && *row && (*row)->status == SessionStatus::Idle
                                               ? "cloud after reset"
                                               : "cloud");
                         },
                     .clean_up_recordings = task("recordings"),
                     .run_idle_sweep = task("idle"),
                     .run_sandbox_sweep = task("sandbox"),
                     .worktree_sweep_task = task("worktrees"),
                     .emit =
                         [&](std::string_view event, const nlohmann::ordered_json& payload) {
                           order.push_back(fmt::format("{} {}", event, payload.dump()));
                         },
                     .workflow_maintenance_task = task("maintenance")};
  migrate_worktrees_at_startup(*store_, tasks, services());
  // "recordings" and the workflow_changed event have no "spawn" directly before them, so neither
  // gets one of its own. The event comes after the worktree sweep and before maintenance.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "spawn",      "triage",     "spawn",     "coworker",
                       "spawn",      "issues",     "spawn",     "keys",
                       "spawn",      "autofix",    "spawn",     "cloud after reset",
                       "recordings", "spawn",      "idle",      "spawn",
                       "sandbox",    "spawn",      "worktrees", "workflow_changed \"*\"",
                       "spawn",      "maintenance"}));
}

TEST_F(StartupRepairTest, UnreadableIndexIsLoggedAndTheTasksStillStart) {
  fs::create_directories(dir());
  testing::write_file(index_file(), "not json");
  int started = 0;
  // Just two tasks are set, one from the middle of the sequence and the last one; spawn and the
  // rest keep their defaults. Both must still have run when the call returns.
  StartupTasks tasks{.run_idle_sweep = [&] { ++started; },
                     .workflow_maintenance_task = [&] { ++started; }};
  migrate_worktrees_at_startup(*store_, tasks, services());
  EXPECT_EQ(started, 2);
  // The broken file is left byte for byte, not replaced by an empty index.
  EXPECT_EQ(testing::read_file(index_file()), "not json");
}

}  // namespace
}  // namespace quorvel::store
