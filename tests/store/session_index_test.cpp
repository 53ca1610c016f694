/*
 * Drives the session index store through its calls and compares three things: the rows it returns,
 * the contents of index.json, and counters such as index_writes(). An insert is on disk when the
 * call returns, while a status or model change waits for kWriteBackDelay on the manual clock. A
 * test therefore advances the clock and then waits for the write, or calls settle() to show that
 * none came. The fixture gives each of its tests a new folder, clock, runtime and store; the last
 * test uses the process-wide index instead.
 */
#include "store/session_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "base/log.h"
#include "store/session_index_updates.h"
#include "store_fixture.h"
#include "testing/test_home.h"

namespace quorvel::store {
namespace {

using namespace std::chrono_literals;
using testing_support::make_row;
using testing_support::mode_of;
namespace fs = std::filesystem;

class SessionIndexTest : public testing_support::StoreTest {};

// Keeps order and duplicates, so comparing the result checks the positions of the rows as well as
// which ones are there.
std::vector<std::string> ids_of(const SessionRows& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.session_id);
  return ids;
}

// Finds files a save left behind. The iterator throws if the folder is missing, so call this only
// once something has created it.
std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

TEST_F(SessionIndexTest, WithoutAFileTheIndexIsEmptyUntilTheFirstInsertCreatesIt) {
  auto snapshot = store_->session_index_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE((*snapshot)->empty());
  EXPECT_FALSE(fs::exists(index_file()));
  // Two layers: the lookup itself succeeds, and the optional inside is empty because no row has
  // that id.
  EXPECT_EQ(store_->find_session_item("a").value(), std::nullopt);

  ASSERT_TRUE(insert_session_item(*store_, make_row("a")));
  const std::string stored = testing::read_file(index_file());
  // A byte-for-byte comparison: one row gives an array with no spaces and no final newline.
  EXPECT_EQ(stored, "[" + serialize_session_index_item(make_row("a")) + "]");
  EXPECT_EQ(mode_of(index_file()), 0600u);
  EXPECT_TRUE(temp_files_in(dir()).empty());
  EXPECT_EQ(store_->find_session_item("a").value(), make_row("a"));
}

TEST_F(SessionIndexTest, RowsSharingAnIdMergeIntoTheNewestAtTheFirstPosition) {
  struct Case {
    const char* name;
    std::string first_modified, second_modified;
    std::string expected_title;
  };
  // Times are compared as text. In the last case the first time is a proper prefix of the second,
  // and a shorter prefix sorts first, so the second row counts as newer.
  const Case cases[] = {
      {"first newer", "2024-05-01T10:00:00.000Z", "2024-04-01T10:00:00.000Z", "first"},
      {"second newer", "2024-04-01T10:00:00.000Z", "2024-05-01T10:00:00.000Z", "second"},
      {"equal: the later row wins", "2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00.000Z",
       "second"},
      {"a prefix is older", "2024-05-01T10:00:00", "2024-05-01T10:00:00.000Z", "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionIndexItem first = make_row("dup", c.first_modified),
                     second = make_row("dup", c.second_modified);
    first.title = "first";
    second.title = "second";
    // Rows around and between the duplicates make the position visible. Even when the second "dup"
    // supplies the content, it must appear at index 1, where the first one stood, and not between
    // y and z.
    SessionRows rows = {make_row("x"), first, make_row("y"), second, make_row("z")};
    auto merged = parse_session_index(serialize_session_index(rows));
    ASSERT_TRUE(merged);
    EXPECT_EQ(ids_of(*merged), (std::vector<std::string>{"x", "dup", "y", "z"}));
    EXPECT_EQ((*merged)[1].title, c.expected_title);
  }
}

TEST_F(SessionIndexTest, ADamagedFileFailsEveryOperationAndIsNeverOverwritten) {
  const std::string good = serialize_session_index_item(make_row("a"));
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  std::string unknown_status = good;
  // The 6 covers the word idle plus its two quotes. This relies on make_row leaving the status at
  // its default, which is written as "idle"; if the word were not found, replace would throw.
  unknown_status.replace(unknown_status.find("\"idle\""), 6, "\"paused\"");
  // Each error is a fragment to search for. Entries that end in "column" leave the exact column
  // open.
  const Case cases[] = {
      {"trailing comma", "[" + good + ",]", "at line 1 column"},
      {"unknown status word", "[" + good + "," + unknown_status + "]", "unknown variant `paused`"},
      {"object instead of array", good, "expected a sequence at line 1 column 1"},
      {"empty file", "", "at line 1 column 0"},
      {"text after the array", "[" + good + "] x", "at line 1 column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so that neither loaded rows nor the write count carry over from
    // the one before.
    auto store = make_store();
    fs::create_directories(dir());
    testing::write_file(index_file(), c.content);
    ASSERT_EQ(testing::read_file(index_file()), c.content);
    // Generic because the calls return different result types. A failed ASSERT_FALSE leaves only
    // this lambda, which keeps error() from being called on a success, and the remaining calls are
    // still checked.
    auto check = [&](const auto& result) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().text().find(c.error), std::string::npos) << result.error().text();
    };
    check(store->session_index_snapshot());
    check(store->find_session_item("a"));
    check(insert_session_item(*store, make_row("b")));
    check(set_session_status(*store, "a", SessionStatus::Failed));
    check(mark_worktree_removed(*store, "a"));
    // Besides the calls themselves, a write could come from the write-back timer or from the exit
    // flush. One second is well past the write-back delay, so both get their chance here.
    clock_->advance(1s);
    settle();
    store->flush_session_index_at_exit();
    EXPECT_EQ(testing::read_file(index_file()), c.content);
    // Equal bytes alone would not rule out a rewrite with the same content; the counter does.
    EXPECT_EQ(store->index_writes(), 0u);
  }
}

TEST_F(SessionIndexTest, AnIndexThatBreaksAfterLoadingKeepsItsFileAndTheRowsInMemory) {
  ASSERT_TRUE(insert_session_item(*store_, make_row("a")));
  // Another program leaves a torn file behind.
  testing::write_file(index_file(), "[{\"sessionId\":");
  // The insert was saved, so the index is clean and looks at the file again. The parse error is
  // passed on instead of the row still held in memory.
  EXPECT_FALSE(store_->session_index_snapshot());
  EXPECT_FALSE(insert_session_item(*store_, make_row("b")));
  // The refused insert must not leave anything unsaved, or this flush would write over the torn
  // file.
  store_->flush_session_index_at_exit();
  EXPECT_EQ(testing::read_file(index_file()), "[{\"sessionId\":");

  // Once it is mended, the index reads it again.
  testing::write_file(index_file(), serialize_session_index({make_row("c")}));
  // Just "c": neither the earlier "a" nor the refused "b" is mixed into what the file says.
  EXPECT_EQ(ids_of(*store_->session_index_snapshot().value()), std::vector<std::string>{"c"});
}

TEST_F(SessionIndexTest, AnUnreadableFileIsCouldNotOpenWithItsCause) {
  fs::create_directories(index_file());  // a folder where the file should be
  auto snapshot = store_->session_index_snapshot();
  ASSERT_FALSE(snapshot);
  // chain() joins the outer message with the system cause; 21 is EISDIR.
  EXPECT_EQ(snapshot.error().chain(), "could not open session file: Is a directory (os error 21)");
}

TEST_F(SessionIndexTest, ACleanIndexPicksUpOutsideChangesADirtyOneKeepsItsOwn) {
  ASSERT_TRUE(insert_session_item(*store_, make_row("a")));
  EXPECT_EQ(store_->index_writes(), 1u);

  // The insert above was written at once, so nothing is unsaved and the file may replace the rows
  // in memory.
  testing::write_file(index_file(), serialize_session_index({make_row("outside"), make_row("b")}));
  EXPECT_EQ(ids_of(*store_->session_index_snapshot().value()),
            (std::vector<std::string>{"outside", "b"}));

  // A deferred change makes memory authoritative until it is written.
  ASSERT_TRUE(set_session_status(*store_, "b", SessionStatus::InProgress));
  testing::write_file(index_file(), serialize_session_index({make_row("again")}));
  EXPECT_EQ(ids_of(*store_->session_index_snapshot().value()),
            (std::vector<std::string>{"outside", "b"}));
  // The write-back saves the list from memory, so the row "again" put in the file meanwhile is
  // replaced. Advancing the clock only makes the timer due; the write runs on the runtime's pool,
  // hence the wait.
  clock_->advance(kWriteBackDelay);
  ASSERT_TRUE(testing::wait_until([&] { return store_->index_writes() == 2; }));
  EXPECT_EQ(ids_of(rows_on_disk()), (std::vector<std::string>{"outside", "b"}));
  EXPECT_EQ(rows_on_disk()[1].status, SessionStatus::InProgress);
}

TEST_F(SessionIndexTest, ACleanLoadOfAnUnchangedFileDoesNotReadIt) {
  ASSERT_TRUE(insert_session_item(*store_, make_row("a")));
  auto first = store_->session_index_snapshot().value();
  // Same stamp: the very same list comes back.
  EXPECT_EQ(store_->session_index_snapshot().value().get(), first.get());
  // The same length but a new modification time reads the file again.
  std::string text = testing::read_file(index_file());
  // Both texts have nine characters, so the file size stays the same and cannot reveal the change.
  text.replace(text.find("Session a"), 9, "Session A");
  // The times must be taken before the file is rewritten, since the new modification time is
  // derived from them.
  struct stat before {};
  ASSERT_EQ(::stat(index_file().c_str(), &before), 0);
  testing::write_file(index_file(), text);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  // Moves the time by a single nanosecond. The remainder keeps tv_nsec in the range utimensat
  // accepts: 999,999,999 becomes 0 within the same second. That is an earlier time, yet still a
  // different one, so the index has to react to any difference and not just to a later time.
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, index_file().c_str(), times, 0), 0);
  EXPECT_EQ(store_->find_session_item("a").value()->title, "Session A");
}

TEST_F(SessionIndexTest, ASnapshotKeepsItsRowsWhenTheIndexChanges) {
  ASSERT_TRUE(insert_session_item(*store_, make_row("a")));
  SharedSessionRows before = store_->session_index_snapshot().value();
  // One deferred change and one immediate insert, so both ways of changing the index are tried
  // against the list already handed out. Neither may edit that list in place.
  ASSERT_TRUE(set_session_status(*store_, "a", SessionStatus::Completed));
  ASSERT_TRUE(insert_session_item(*store_, make_row("b")));
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0], make_row("a"));
  EXPECT_EQ(store_->session_index_snapshot().value()->size(), 2u);
}

TEST_F(SessionIndexTest, AnOlderSaveNeverReplacesANewerList) {
  const fs::path path = index_file();
  fs::create_directories(dir());
  auto list5 = std::make_shared<const SessionRows>(SessionRows{make_row("five")});
  auto list6 = std::make_shared<const SessionRows>(SessionRows{make_row("six")});

  // In order: both are written.
  ASSERT_TRUE(store_->save_session_index(path, list5, 5));
  EXPECT_EQ(ids_of(rows_on_disk()), std::vector<std::string>{"five"});
  ASSERT_TRUE(store_->save_session_index(path, list6, 6));
  EXPECT_EQ(ids_of(rows_on_disk()), std::vector<std::string>{"six"});
  EXPECT_EQ(store_->index_writes(), 2u);

  // Out of order: the older one is skipped.
  auto other = make_store();
  ASSERT_TRUE(other->save_session_index(path, list6, 6));
  // The skipped save still reports success, since the file already holds a newer list. Only the
  // write count below shows that nothing was written.
  ASSERT_TRUE(other->save_session_index(path, list5, 5));
  EXPECT_EQ(ids_of(rows_on_disk()), std::vector<std::string>{"six"});
  EXPECT_EQ(other->index_writes(), 1u);

  // Racing: whatever the order, the file ends with list 6.
  for (int round = 0; round < 20; ++round) {
    auto racing = make_store();
    std::thread a([&] { ASSERT_TRUE(racing->save_session_index(path, list5, 5)); });
    std::thread b([&] { ASSERT_TRUE(racing->save_session_index(path, list6, 6)); });
    a.join();
    b.join();
    EXPECT_EQ(ids_of(rows_on_disk()), std::vector<std::string>{"six"});
  }
}

TEST_F(SessionIndexTest, TheExitFlushWaitsABoundedTimeForAHeldLock) {
  // Never used: nothing is resolved, nothing written.
  make_store()->flush_session_index_at_exit();
  EXPECT_FALSE(fs::exists(dir()));

  ASSERT_TRUE(insert_session_item(*store_, make_row("a")));
  ASSERT_TRUE(set_session_status(*store_, "a", SessionStatus::InProgress));
  // Runs while_held while another thread owns the index lock. The locked promise guarantees that
  // the lock is taken before while_held starts; otherwise the flush could get in first and the
  // test would prove nothing. The changer gives up the lock when release is set, or after 10 s so
  // that a failing test does not hang.
  auto hold_index_lock = [&](auto while_held) {
    std::promise<void> locked, release;
    std::thread changer([&] {
      SessionIndexStore::Locked held = store_->lock();
      locked.set_value();
      release.get_future().wait_for(10s);
    });
    ASSERT_EQ(locked.get_future().wait_for(10s), std::future_status::ready);
    while_held(release);
    changer.join();
  };
  // Held past the limit: the flush gives up and writes nothing.
  hold_index_lock([&](std::promise<void>& release) {
    // Nobody advances the manual clock during this call, so the 50 ms have to pass in real time.
    // The lock is released only after the flush has returned.
    store_->flush_session_index_at_exit(50ms);
    release.set_value();
  });
  EXPECT_EQ(rows_on_disk()[0].status, SessionStatus::Idle);

  // Released within the limit: the change made meanwhile is written.
  hold_index_lock([&](std::promise<void>& release) {
    // The flush needs its own thread, because this one must release the lock the flush may be
    // waiting for. Whether the release comes before or after the flush starts to wait, the change
    // must be written.
    std::thread flusher([&] { store_->flush_session_index_at_exit(10s); });
    release.set_value();
    flusher.join();
  });
  EXPECT_EQ(rows_on_disk()[0].status, SessionStatus::InProgress);
  EXPECT_EQ(mode_of(index_file()), 0600u);
  EXPECT_TRUE(temp_files_in(dir()).empty());
  // One write for the insert and one for the second flush; the flush that gave up added none.
  EXPECT_EQ(store_->index_writes(), 2u);
  {
    // Equal counters mean that nothing is unsaved. The inner block gives the lock back before the
    // timer and the flush below need it.
    SessionIndexStore::Locked locked = store_->lock();
    EXPECT_EQ(locked.saved_counter(), locked.dirty_counter());
  }
  // Clean now: the pending write-back and a second flush write nothing.
  clock_->advance(kWriteBackDelay);
  settle();
  store_->flush_session_index_at_exit();
  EXPECT_EQ(store_->index_writes(), 2u);
}

TEST_F(SessionIndexTest, AFailedWriteBackIsTriedAgainWithLongerPauses) {
  ASSERT_TRUE(insert_session_item(*store_, make_row("a")));
  ASSERT_TRUE(set_session_status(*store_, "a", SessionStatus::InProgress));
  // A folder in the file's place makes every rename onto it fail.
  fs::remove(index_file());
  fs::create_directory(index_file());
  fs::create_directory(index_file() / "keep");
  const auto writes = store_->index_writes();
  // Checks that the next attempt comes exactly at the end of its pause. A pause of 150 ms is split
  // into 149 ms, where the failure count must not have moved, and 1 ms, after which it must rise.
  // Waiting for the failure before returning matters, since the next pause is counted from this
  // clock time.
  auto fire_after = [&](std::chrono::milliseconds pause, std::size_t failures) {
    clock_->advance(pause - 1ms);
    settle();
    EXPECT_EQ(store_->write_back_failures(), failures - 1) << "not before its pause";
    clock_->advance(1ms);
    ASSERT_TRUE(testing::wait_until([&] { return store_->write_back_failures() == failures; }));
  };
  fire_after(kWriteBackDelay, 1);
  fire_after(kWriteBackRetryDelays[0], 2);
  fire_after(kWriteBackRetryDelays[1], 3);
  fire_after(kWriteBackRetryDelays[2], 4);
  // Failed attempts are not counted as writes, and each one cleans up its temporary file.
  EXPECT_EQ(store_->index_writes(), writes);
  EXPECT_TRUE(temp_files_in(dir()).empty());

  fs::remove_all(index_file());
  // The last pause in the list is used again for the fifth attempt, so the retries go on at that
  // interval instead of ending. A success then sets the failure count back to 0.
  clock_->advance(kWriteBackRetryDelays[2]);
  ASSERT_TRUE(testing::wait_until([&] { return store_->write_back_failures() == 0; }));
  EXPECT_EQ(store_->index_writes(), writes + 1);
  EXPECT_EQ(rows_on_disk()[0].status, SessionStatus::InProgress);
  // Saved: no more retries are armed.
  clock_->advance(kWriteBackRetryDelays[2] * 3);
  settle();
  EXPECT_EQ(store_->index_writes(), writes + 1);
}

TEST_F(SessionIndexTest, ConcurrentChangersAndReadersLoseNothing) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<bool> failed = false;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads are starting. It also
    // keeps the ids of different threads apart, as in "t3-7".
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!insert_session_item(*store_, make_row(id))) failed = true;
        if (!set_session_status(*store_, id, SessionStatus::Completed)) failed = true;
        auto snapshot = store_->session_index_snapshot();
        // A snapshot handed out is never changed under its holder.
        if (!snapshot) {
          failed = true;
          continue;
        }
        // Taken before the update below, while other threads keep inserting, and compared again
        // afterwards. With this thread's row inserted and no call removing rows, the list is not
        // empty and back() is valid.
        const std::size_t size = (*snapshot)->size();
        const std::string last = (*snapshot)->back().session_id;
        if (!update_session_model(*store_, id, "model-" + id, Effort::kHigh, PermissionMode::kPlan,
                                  true)) {
          failed = true;
        }
        if ((*snapshot)->size() != size || (*snapshot)->back().session_id != last) failed = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(failed);
  clock_->advance(kWriteBackDelay);
  // Each poll holds the lock just long enough to compare the counters, so the write-back can take
  // it between polls.
  ASSERT_TRUE(testing::wait_until([&] {
    SessionIndexStore::Locked locked = store_->lock();
    return locked.saved_counter() == locked.dirty_counter();
  }));
  SessionRows on_disk = rows_on_disk();
  // 8 threads with 25 rows each make 200; a lost insert would show up here, and a lost status or
  // model change in the loop below.
  ASSERT_EQ(on_disk.size(), std::size_t{kThreads * kEach});
  for (const auto& row : on_disk) {
    EXPECT_EQ(row.status, SessionStatus::Completed) << row.session_id;
    EXPECT_EQ(row.model, "model-" + row.session_id);
  }
  EXPECT_EQ(on_disk, *store_->session_index_snapshot().value());
}

// The process-wide index lives in the data directory: the test home.
TEST(ProcessSessionIndex, LivesInTheSessionsFolderOfTheDataDirectory) {
  const fs::path file = testing::test_home() / "sessions" / "index.json";
  // Stops the test before any row is written if the data directory is not the test home, so a real
  // index is never touched.
  ASSERT_EQ(testing::test_home(), fs::canonical(std::getenv("QUORVEL_HOME")));
  SessionIndexStore& store = session_index();
  EXPECT_EQ(store.session_index_path(), file);
  ASSERT_TRUE(insert_session_item(store, make_row("global")));
  // Expects this to be the only row, so no other test in the same process may insert into the
  // process-wide index.
  EXPECT_EQ(testing::read_file(file), "[" + serialize_session_index_item(make_row("global")) + "]");
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  // No runtime attached: a deferred change is saved before the call returns.
  ASSERT_TRUE(set_session_status(store, "global", SessionStatus::Failed));
  // Read straight after the call, with no clock to advance and no wait, which is what shows that
  // the save was immediate.
  auto on_disk = parse_session_index(testing::read_file(file));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ((*on_disk)[0].status, SessionStatus::Failed);
}

}  // namespace
}  // namespace quorvel::store
