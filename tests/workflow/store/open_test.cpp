// Opening the store: files made private, the schema set up once, the lock
// refusals, and paths that are not plain file names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "workflow/store/schema.h"
#include "workflow/store/store_fixture.h"

namespace quorvel::workflow::store {
namespace {
using namespace testing_support;
namespace fs = std::filesystem;

TEST(WorkflowStoreOpen, NewFileGetsTheWholeSchemaAndPrivateFiles) {
  testing::TempDir dir;
  const fs::path path = workflow_database_path(dir.path());
  // The umask belongs to the whole process, so it is put back right after the open and before any
  // ASSERT can leave the test. With it at 0, the modes checked below can come only from the
  // store's own choices.
  const mode_t old_umask = ::umask(0);  // a lax umask must not widen anything
  auto store = open_workflow_store(path, current_host_epoch());
  ::umask(old_umask);
  ASSERT_TRUE(store) << store.error().chain();

  // The database sits in an "orchestration" folder that did not exist before, so the open also
  // creates the folder, for the owner only.
  EXPECT_EQ(file_mode(path.parent_path()), 0700u);
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(dir / "orchestration/runtime.lock"), 0600u);
  EXPECT_EQ(file_mode(dir / ("orchestration/runtime.host-" + current_host_epoch() + ".lock")),
            0600u);

  // Names starting with "sqlite_" are left out because SQLite creates such tables and indexes
  // itself. Adding a table, an index or a judgements column means changing the counts here.
  EXPECT_EQ(
      query_int(
          path,
          "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"),
      18);
  EXPECT_EQ(
      query_int(
          path,
          "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%'"),
      5);
  // The change counter starts at 0, so the first stored run takes sequence 1.
  EXPECT_EQ(query_int(path, "SELECT value FROM counters WHERE name='changes'"), 0);
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM pragma_table_info('judgements')"), 15);
  EXPECT_EQ(query_int(path, "PRAGMA user_version"), 5);
  // The persistent journal stays beside the file after writes, owner-only.
  ASSERT_TRUE(fs::exists(path.string() + "-journal"));
  EXPECT_EQ(file_mode(path.string() + "-journal"), 0600u);
}

// A second setup over a file with data must repair the file mode and leave the rows and counters
// as they were.
TEST(WorkflowStoreOpen, SetupRestoresModeAndIsRepeatable) {
  testing::TempDir dir;
  const fs::path path = dir / "runtime.sqlite";
  {
    auto store = open_store(path);
    ASSERT_TRUE(insert_new_run(store, {make_run("r1", "s1", "/w1"), std::nullopt}));
  }
  ::chmod(path.c_str(), 0644);
  // Setup is meant to run in full again here, although this process has already opened the same
  // path.
  forget_setup_for_testing();
  auto again = open_store(path);
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM runs"), 1);
  // Still 1 from the single insert: a repeated setup neither resets the counter to 0 nor counts as
  // a change.
  EXPECT_EQ(query_int(path, "SELECT value FROM counters WHERE name='changes'"), 1);
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM judgements"), 0);
}

// The refusal has to come before anything is written, so the file is compared byte for byte and
// not only by its version.
TEST(WorkflowStoreOpen, NewerSchemaIsRefusedBeforeAnyChange) {
  testing::TempDir dir;
  const fs::path path = dir / "runtime.sqlite";
  {
    // A raw connection builds the file without the store's setup. Version 6 is one above the 5
    // that a new store gets, and the scope closes the connection before the bytes are read.
    auto raw = Connection::open(path, Connection::Mode::read_write_create, 1000);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(
        raw->execute("CREATE TABLE keep(x); INSERT INTO keep VALUES (7); PRAGMA user_version=6;"));
  }
  const auto before = testing::read_file(path);
  auto store = open_workflow_store(path, current_host_epoch());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), kNewerSchema);
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_EQ(query_int(path, "PRAGMA user_version"), 6);
}

// In both cases runtime.lock is held elsewhere. What changes the message is whether the migration
// lock is held as well: if it is free, an older build is named as the owner, otherwise an upgrade
// in progress.
TEST(WorkflowStoreOpen, LockRefusalsNameTheirCause) {
  struct Case {
    const char* name;
    bool hold_migration;
    std::string expected;
  };
  const Case cases[] = {
      {"older build", false, std::string(kOlderBuildOwns) + std::string(kLockWouldBlock)},
      {"upgrade elsewhere", true, std::string(kUpgradingElsewhere)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = dir / "runtime.sqlite";
    // Another open file of the same lock conflicts even inside one process.
    const int reader = ::open((dir / "runtime.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(reader, LOCK_EX), 0);
    // Stays -1 when the case takes no migration lock, so the cleanup below knows there is nothing
    // to close.
    int migration = -1;
    if (c.hold_migration) {
      migration = ::open((dir / "runtime.migration.lock").c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_EQ(::flock(migration, LOCK_EX), 0);
    }
    auto store = open_workflow_store(path, current_host_epoch());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), c.expected);
    ::close(reader);
    if (migration >= 0) ::close(migration);
    // Closing the only descriptor releases each flock. The same path must then open, which shows
    // that the refused attempt left nothing behind that blocks a later one.
    EXPECT_TRUE(open_workflow_store(path, current_host_epoch())) << "released locks let it open";
  }
}

// The root is refused for want of a parent folder, and a path whose last part is ".." for want of
// a file name. Each has its own message.
TEST(WorkflowStoreOpen, PathsThatAreNotPlainFileNames) {
  testing::TempDir dir;
  auto root = open_workflow_store("/", current_host_epoch());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().text(), kNeedsParent);
  auto dots = open_workflow_store(dir / "sub" / "..", current_host_epoch());
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error().text(), kNeedsFilename);
}

TEST(WorkflowStoreOpen, UriLikeDataFolderIsAPlainPath) {
  testing::TempDir dir;
  // The path under test is relative, so the working directory moves into the temporary folder and
  // has to be restored afterwards.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  // Read as a URI this would name "home/orchestration/runtime.sqlite".
  const fs::path path = "file:home/orchestration/runtime.sqlite";
  auto store = open_workflow_store(path, current_host_epoch());
  // The result is kept in a variable instead of asserted, since a failing ASSERT would return with
  // the working directory still changed. The && keeps a failed open from being dereferenced.
  const bool inserted =
      store && insert_new_run(*store, {make_run("r1", "s1", "/w1"), std::nullopt});
  fs::current_path(cwd);
  ASSERT_TRUE(store) << store.error().chain();
  EXPECT_TRUE(inserted);
  // Read back by joining the folder and the literal path, so "file:home" must be a real directory
  // name on disk.
  EXPECT_EQ(query_int(dir.path() / path, "SELECT COUNT(*) FROM runs"), 1);
  EXPECT_FALSE(fs::exists(dir / "home"));
}

}  // namespace
}  // namespace quorvel::workflow::store
