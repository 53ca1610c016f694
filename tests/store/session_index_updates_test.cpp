/*
 * Checks the calls that change index rows: which fields each one touches, when the change reaches
 * the file, and what remains after a failure. Every test starts with rows a, b and c saved by
 * three inserts, so the write count begins at 3 and those rows sit at positions 0, 1 and 2.
 * Inserts and worktree removals write before they return. Other changes raise the dirty counter
 * and share one pending write-back, which runs when the manual clock reaches its delay.
 */
#include "store/session_index_updates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "store_fixture.h"

namespace quorvel::store {
namespace {

using namespace std::chrono_literals;
using testing_support::make_row;
namespace fs = std::filesystem;

class SessionIndexUpdatesTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    // The order fixes the positions the tests index by. A fatal failure in SetUp makes gtest skip
    // the test body, so no test runs on a partial list.
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(insert_session_item(*store_, make_row(id)));
    ASSERT_EQ(store_->index_writes(), 3u);
  }

  // Holds the lock for a single read and gives it back on return, so the write-back is not kept
  // waiting between checks.
  bool pending() {
    SessionIndexStore::Locked locked = store_->lock();
    return locked.write_back_pending();
  }
  std::uint64_t dirty() {
    SessionIndexStore::Locked locked = store_->lock();
    return locked.dirty_counter();
  }
  // Unwraps the result and then the optional, so use it only for ids that are in the index.
  SessionIndexItem row(std::string_view id) {
    return store_->find_session_item(id).value().value();
  }
};

TEST_F(SessionIndexUpdatesTest, InsertChecksTheIdAndReplacesARowInPlace) {
  // 129 characters is one over the limit; the 128 accepted below is the limit itself. The others
  // are an empty id and ids with a slash, a dot or a space.
  const std::string cases[] = {std::string(129, 'x'), "", "a/b", "a.b", "a b", ".."};
  for (const auto& id : cases) {
    auto inserted = insert_session_item(*store_, make_row(id));
    ASSERT_FALSE(inserted) << id;
    EXPECT_EQ(inserted.error().text(), "Invalid task identity");
  }
  EXPECT_EQ(store_->index_writes(), 3u);
  ASSERT_TRUE(insert_session_item(*store_, make_row(std::string(128, 'x'))));

  // The replacement is dated 2020 and the stored row 2024, yet the replacement wins. An insert
  // goes by id alone, unlike duplicates in a file, where the newest row wins.
  SessionIndexItem replacement = make_row("b", "2020-01-01T00:00:00.000Z");
  replacement.title = "Replaced";
  ASSERT_TRUE(insert_session_item(*store_, replacement));
  SessionRows on_disk = rows_on_disk();
  ASSERT_EQ(on_disk.size(), 4u);
  EXPECT_EQ(on_disk[1], replacement);  // the caller's times are kept
  EXPECT_EQ(on_disk[0].session_id, "a");
}

TEST_F(SessionIndexUpdatesTest, DeferredChangesWithin150MsShareOneWrite) {
  // The delay counts from this first change. With changes at 0, 50 and 100 ms, nothing may be
  // written at 149 ms and all three go out together at 150 ms. If each change restarted the delay,
  // the write would come at 250 ms instead.
  ASSERT_TRUE(set_session_status(*store_, "a", SessionStatus::InProgress));
  clock_->advance(50ms);
  ASSERT_TRUE(set_session_status(*store_, "b", SessionStatus::Failed));
  clock_->advance(50ms);
  ASSERT_TRUE(
      update_session_model(*store_, "c", "opus", Effort::kUltra, PermissionMode::kDontAsk, true));
  EXPECT_TRUE(pending());

  clock_->advance(49ms);
  settle();
  EXPECT_EQ(store_->index_writes(), 3u);
  EXPECT_EQ(rows_on_disk()[0].status, SessionStatus::Idle);

  clock_->advance(1ms);  // 150 ms after the first change
  ASSERT_TRUE(testing::wait_until([&] { return store_->index_writes() == 4; }));
  SessionRows on_disk = rows_on_disk();
  EXPECT_EQ(on_disk[0].status, SessionStatus::InProgress);
  EXPECT_EQ(on_disk[1].status, SessionStatus::Failed);
  EXPECT_EQ(on_disk[2].model, "opus");
  EXPECT_EQ(on_disk[2].effort, Effort::kUltra);
  // kUltra is stored as two fields, "max" plus the higher level beside it, and the check above
  // shows that reading them gives kUltra again.
  EXPECT_TRUE(testing::read_file(index_file()).find(R"("effort":"max","effortAbove":"ultra")") !=
              std::string::npos);
  EXPECT_FALSE(pending());

  clock_->advance(1s);
  // Shows that the second and third changes did not arm timers of their own.
  settle();
  EXPECT_EQ(store_->index_writes(), 4u);

  // A change after the task took the lock starts a new one.
  ASSERT_TRUE(set_session_status(*store_, "a", SessionStatus::Completed));
  EXPECT_TRUE(pending());
  clock_->advance(kWriteBackDelay);
  ASSERT_TRUE(testing::wait_until([&] { return store_->index_writes() == 5; }));
  EXPECT_EQ(rows_on_disk()[0].status, SessionStatus::Completed);
}

TEST_F(SessionIndexUpdatesTest, StatusChangesTouchStopAndModifiedAsEachStatusSays) {
  TurnStop stop{TurnStopStatus::Error, "tool", "boom", StopTool{"bash", ToolKind::Shell},
                std::nullopt};
  struct Case {
    SessionStatus status;
    bool modified_now;
    bool stop_kept;
  };
  // Only Completed sets the modified time, and only InProgress drops the stop left by the previous
  // turn.
  const Case cases[] = {{SessionStatus::Completed, true, true},
                        {SessionStatus::Idle, false, true},
                        {SessionStatus::Failed, false, true},
                        {SessionStatus::InProgress, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(session_status_name(c.status));
    // Inserting "s" again replaces the row from the previous case, so each case starts with the
    // same times, the default status and a stop.
    SessionIndexItem item = make_row("s");
    item.stop = stop;
    ASSERT_TRUE(insert_session_item(*store_, item));
    clock_->advance(3s);
    auto changed = set_session_status(*store_, "s", c.status);
    ASSERT_TRUE(changed);
    ASSERT_TRUE(changed->has_value());
    // The returned row must match the stored one, so a caller can use it without a second lookup.
    EXPECT_EQ(**changed, row("s"));
    EXPECT_EQ((*changed)->status, c.status);
    EXPECT_EQ((*changed)->modified,
              c.modified_now ? format_iso8601(clock_->wall_now()) : item.modified);
    EXPECT_EQ((*changed)->stop.has_value(), c.stop_kept);
  }
}

TEST_F(SessionIndexUpdatesTest, ChangesThatFindNothingToCountScheduleNothing) {
  const std::uint64_t before = dirty();
  // An unknown id is not an error: the call succeeds and returns no row.
  EXPECT_EQ(set_session_status(*store_, "missing", SessionStatus::Failed).value(), std::nullopt);
  ASSERT_TRUE(
      update_session_model(*store_, "missing", "m", Effort::kLow, PermissionMode::kPlan, false));
  ASSERT_TRUE(clear_session_fast(*store_, "a"));  // already false
  ASSERT_TRUE(clear_session_fast(*store_, "missing"));
  EXPECT_EQ(mark_worktree_removed(*store_, "missing").value(), std::nullopt);
  // The counter shows more than the write count could, since a needless deferred change would not
  // have been written yet.
  EXPECT_EQ(dirty(), before);
  EXPECT_FALSE(pending());
  EXPECT_EQ(store_->index_writes(), 3u);

  ASSERT_TRUE(update_session_model(*store_, "a", "m", Effort::kLow, PermissionMode::kPlan, true));
  clock_->advance(kWriteBackDelay);
  ASSERT_TRUE(testing::wait_until([&] { return store_->index_writes() == 4; }));
  ASSERT_TRUE(clear_session_fast(*store_, "a"));
  // One step for the model update and one for the clear, which this time had a true flag to
  // change. The write in between does not alter the counter.
  EXPECT_EQ(dirty(), before + 2);
  EXPECT_TRUE(pending());
  EXPECT_FALSE(row("a").fast);
}

TEST_F(SessionIndexUpdatesTest, ModelChangesStampModifiedWithTheClock) {
  clock_->advance(90min);
  ASSERT_TRUE(update_session_model(*store_, "b", "sonnet", Effort::kXhigh,
                                   PermissionMode::kBypassPermissions, true));
  SessionIndexItem changed = row("b");
  // The row was made with a fixed time in 2024 and the manual clock runs in 2026, so a match can
  // only come from the clock.
  EXPECT_EQ(changed.modified, format_iso8601(clock_->wall_now()));
  EXPECT_EQ(changed.model, "sonnet");
  EXPECT_EQ(changed.effort, Effort::kXhigh);
  EXPECT_EQ(changed.permission_mode, PermissionMode::kBypassPermissions);
  EXPECT_TRUE(changed.fast);
}

TEST_F(SessionIndexUpdatesTest, WorktreeRemovalMovesTheSessionHomeAndSavesAtOnce) {
  const SessionIndexItem before = row("b");
  // Moves the clock so that a wrongly updated modified time would differ from the one saved in
  // before.
  clock_->advance(1h);
  auto changed = mark_worktree_removed(*store_, "b");
  ASSERT_TRUE(changed);
  ASSERT_TRUE(changed->has_value());
  // The working folder was /work/project/.trees/b and becomes the row's project_path.
  EXPECT_EQ((*changed)->cwd, "/work/project");
  EXPECT_EQ((*changed)->worktree_name, std::nullopt);
  EXPECT_TRUE((*changed)->worktree_removed);
  EXPECT_EQ((*changed)->modified, before.modified);
  // Counted without advancing the clock after the call, so the removal did not wait for a
  // write-back.
  EXPECT_EQ(store_->index_writes(), 4u);
  EXPECT_EQ(rows_on_disk()[1], **changed);
  // The search names b's worktree because rows a and c still have theirs in the file.
  EXPECT_EQ(testing::read_file(index_file()).find("worktreeName\":\"b"), std::string::npos);
}

TEST_F(SessionIndexUpdatesTest, AFailedSaveKeepsTheChangeForTheNextWrite) {
  ASSERT_TRUE(set_session_status(*store_, "a", SessionStatus::Failed));
  // The folder vanishes while the change waits to be written.
  const fs::path aside = temp_.path() / "aside";
  fs::rename(dir(), aside);
  auto inserted = insert_session_item(*store_, make_row("d"));
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().text(), "failed to write session index");
  // The insert reported a failure, but "d" stays in memory next to a, b and c. With unsaved
  // changes the index answers from memory, so the missing folder is not taken for an empty index.
  EXPECT_EQ(store_->session_index_snapshot().value()->size(), 4u);

  // The folder has to be back before the clock moves, or the pending write-back would fail as
  // well.
  fs::rename(aside, dir());
  clock_->advance(kWriteBackDelay);
  // A single write carries both the waiting status change and the row whose own save failed.
  ASSERT_TRUE(testing::wait_until([&] { return store_->index_writes() == 4; }));
  SessionRows on_disk = rows_on_disk();
  ASSERT_EQ(on_disk.size(), 4u);
  EXPECT_EQ(on_disk[0].status, SessionStatus::Failed);
  EXPECT_EQ(on_disk[3].session_id, "d");
}

TEST_F(SessionIndexUpdatesTest, AfterTheRuntimeStopsDeferredChangesAreSavedAtOnce) {
  // With the runtime stopped no timer can run a write-back later, so the call has to save by
  // itself and leave nothing pending.
  runtime_.shutdown();
  ASSERT_TRUE(set_session_status(*store_, "c", SessionStatus::Completed));
  EXPECT_EQ(store_->index_writes(), 4u);
  EXPECT_EQ(rows_on_disk()[2].status, SessionStatus::Completed);
  EXPECT_FALSE(pending());
}

}  // namespace
}  // namespace quorvel::store
