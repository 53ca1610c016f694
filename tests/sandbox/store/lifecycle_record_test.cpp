/*
 * Tests the per-sandbox lifecycle record, a small JSON file named by the sandbox's UUID below the
 * test home. Loading a missing record gives a fresh one without writing it; the changing calls
 * load the record, alter it and store it when something differs. A manual clock makes the times
 * exact, and inode numbers show whether a file was replaced. Damaged records, ids that aren't
 * UUIDs and a linked folder must stop reads or changes without altering what is on disk.
 */
#include "sandbox/store/lifecycle_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/ids.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

constexpr std::uint64_t kStart = 1'700'000'000'123;

// Storing a record puts a new file in place of the old one, so an unchanged inode shows that
// nothing was written, which comparing the text could not. info starts zeroed, so a failed stat
// gives 0.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_home();
    // A new id per test gives each its own record file, so leftovers of other tests in the same
    // folder don't matter.
    id_ = uuid_v4();
    path_ = *sandbox_lifecycle_path(id_);
  }
  // The text of a record where only last_activity is set. The other times are written as null,
  // whereas started_with and unknown_to are left out when unset.
  std::string fresh_text(std::uint64_t at) const {
    return "{\"last_activity\":" + std::to_string(at) +
           ",\"stopped_at\":null,\"retired_at\":null,\"retiring_at\":null,"
           "\"export_failed_at\":null}";
  }

  // Time moves only through advance(), so expected values can be written as kStart plus the steps
  // taken.
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::milliseconds(kStart)),
                     std::chrono::steady_clock::now()};
  std::string id_;
  fs::path path_;
};

TEST_F(Lifecycle, AMissingRecordIsFreshAndTheFirstChangeCreatesIt) {
  EXPECT_EQ(path_, testing::test_home() / "sandbox-lifecycle" / (id_ + ".json"));
  auto fresh = load_sandbox_lifecycle(id_, clock_);
  ASSERT_TRUE(fresh) << fresh.error().chain();
  Record expected;
  expected.last_activity = kStart;
  EXPECT_EQ(*fresh, expected);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(sandbox_is_retiring_or_retired(id_), false);

  // Removes the whole folder, so the first change has to create it again as well as the file.
  fs::remove_all(path_.parent_path());
  clock_.advance(5ms);
  ASSERT_TRUE(update_sandbox_lifecycle(id_, clock_));
  EXPECT_EQ(read_file(path_), fresh_text(kStart + 5));
  EXPECT_EQ(testing::file_mode(path_), 0600u);

  // An unchanged record on disk is not written again.
  const ino_t before = inode_of(path_);
  // The clock hasn't moved since the last update, so last_activity would get the value it already
  // has.
  ASSERT_TRUE(update_sandbox_lifecycle(id_, clock_));
  EXPECT_EQ(inode_of(path_), before);
}

TEST_F(Lifecycle, StopKeepsTheFirstTimeAndExportFailuresComeAndGo) {
  auto first = record_sandbox_stop(id_, clock_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->stopped_at, kStart);
  const ino_t written = inode_of(path_);
  clock_.advance(1min);
  // A minute has passed, yet the first stop time stays and the file isn't rewritten. This also
  // shows that a stop doesn't count as activity, since a new last_activity would have forced a
  // write.
  auto second = record_sandbox_stop(id_, clock_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->stopped_at, kStart);
  EXPECT_EQ(inode_of(path_), written);

  ASSERT_TRUE(record_sandbox_export(id_, false, clock_));
  clock_.advance(1min);
  ASSERT_TRUE(record_sandbox_export(id_, false, clock_));
  // Unlike the stop time, the failure time follows the latest failure: two steps of one minute
  // after kStart make 120,000 ms.
  EXPECT_EQ(load_sandbox_lifecycle(id_)->export_failed_at, kStart + 120'000);
  // A successful export clears the failure time and leaves last_activity and stopped_at as they
  // were.
  ASSERT_TRUE(record_sandbox_export(id_, true, clock_));
  EXPECT_EQ(read_file(path_), "{\"last_activity\":" + std::to_string(kStart) +
                                  ",\"stopped_at\":" + std::to_string(kStart) +
                                  ",\"retired_at\":null,\"retiring_at\":null,"
                                  "\"export_failed_at\":null}");
}

TEST_F(Lifecycle, KeepsKnownMembersAcrossChangesAndDropsOthers) {
  fs::create_directories(path_.parent_path());
  // "note" is unknown and will be dropped at the next write. Missing members such as retired_at
  // are accepted as unset, and the order inside unknown_to differs from the one written later.
  write_file(path_,
             " {\"note\":\"x\",\"last_activity\":1,\"stopped_at\":null,\"retiring_at\":9,"
             "\"started_with\":\"key-1\",\"unknown_to\":{\"since\":3,\"key\":\"key-1\","
             "\"confirmed\":true}}\n");
  auto loaded = load_sandbox_lifecycle(id_);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_TRUE(is_retiring_or_retired(*loaded));
  EXPECT_TRUE(is_confirmed_unknown(*loaded));
  EXPECT_FALSE(is_untouched_by_stop_and_retirement(*loaded));

  // The retiring step of the Trash, as its owner makes it.
  auto retired = modify_sandbox_lifecycle(
      id_,
      [](Record& record) {
        // The order matters: retiring_at has to be copied before it is reset, or the time 9 would
        // be lost.
        record.retired_at = record.retiring_at;
        record.retiring_at.reset();
      },
      clock_);
  ASSERT_TRUE(retired);
  // An update moves last_activity from 1 to the clock's time but leaves the retirement in place,
  // so use doesn't bring a retired sandbox back.
  ASSERT_TRUE(update_sandbox_lifecycle(id_, clock_));
  EXPECT_EQ(read_file(path_), "{\"last_activity\":" + std::to_string(kStart) +
                                  ",\"stopped_at\":null,\"retired_at\":9,\"retiring_at\":null,"
                                  "\"export_failed_at\":null,\"started_with\":\"key-1\","
                                  "\"unknown_to\":{\"key\":\"key-1\",\"since\":3,"
                                  "\"confirmed\":true}}");
  EXPECT_EQ(sandbox_is_retiring_or_retired(id_), true);
}

TEST_F(Lifecycle, ConfirmedUnknownNeedsTheSameKeyItWasStartedWith) {
  // The members are key, since and confirmed. A true result needs started_with to be set, to equal
  // this key, and confirmed to be true; the cases below break one of these at a time.
  const Unknown confirmed{"k", 1, true};
  struct Case {
    std::optional<std::string> started_with;
    std::optional<Unknown> unknown_to;
    bool confirmed_unknown;
  } cases[] = {
      {"k", confirmed, true},           {"other", confirmed, false},
      {std::nullopt, confirmed, false}, {"k", Unknown{"k", 1, false}, false},
      {"k", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Record record;
    record.started_with = c.started_with;
    record.unknown_to = c.unknown_to;
    EXPECT_EQ(is_confirmed_unknown(record), c.confirmed_unknown);
  }
}

TEST_F(Lifecycle, ADamagedRecordFailsReadsAndChangesAndStaysAsItIs) {
  fs::create_directories(path_.parent_path());
  struct Case {
    std::string text;
    std::string error_start;
  } cases[] = {
      {"{\"last_activity\":-5}", "invalid value"},
      {"{\"last_activity\":1.5}", "invalid type"},
      {"{\"last_activity\":\"1\"}", "invalid type"},
      {"{\"last_activity\":1,\"stopped_at\":2,\"stopped_at\":3}", "duplicate field `stopped_at`"},
      {"{\"stopped_at\":2}", "missing field `last_activity`"},
      {"{\"last_activity\":1,\"unknown_to\":{\"key\":\"k\",\"since\":1}}",
       "missing field `confirmed`"},
      {"[1,null,null,null,null]", "invalid type"},
      {"{\"last_activity\":1}x", "trailing characters"},
  };
  for (const auto& c : cases) {
    write_file(path_, c.text);
    auto read = load_sandbox_lifecycle(id_);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().text().starts_with(c.error_start)) << read.error().text();
    // The change must fail as well. Treating a damaged record as missing would overwrite it with a
    // fresh one and lose its stop and retirement times.
    EXPECT_FALSE(update_sandbox_lifecycle(id_, clock_)) << c.text;
    EXPECT_EQ(read_file(path_), c.text);
  }
}

TEST_F(Lifecycle, RefusesIdsThatAreNoUuidAndLinkedFolders) {
  // Used as a file name, this id would point outside the lifecycle folder, which the check below
  // confirms was not written to.
  auto bad = update_sandbox_lifecycle("../state", clock_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("invalid UUID")) << bad.error().text();
  EXPECT_FALSE(fs::exists(path_.parent_path() / "../state.json"));

  ASSERT_TRUE(update_sandbox_lifecycle(id_, clock_));
  const fs::path folder = path_.parent_path();
  const fs::path aside = folder.parent_path() / "sandbox-lifecycle-aside";
  // Moves the real folder aside and puts a link to it in its place. The record can still be
  // reached through the link, so a refusal can only be due to the link itself.
  fs::rename(folder, aside);
  fs::create_directory_symlink(aside, folder);
  auto read = load_sandbox_lifecycle(id_);
  auto changed = record_sandbox_stop(id_, clock_);
  // The folder is restored before any ASSERT looks at the results. A failing ASSERT leaves the
  // test at once, and the link would then stay behind in the test home.
  fs::remove(folder);
  fs::rename(aside, folder);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), kLifecycleSymlink);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), kLifecycleSymlink);
  // Read through the real folder again, the record shows that the refused stop changed nothing.
  EXPECT_FALSE(load_sandbox_lifecycle(id_)->stopped_at);
}

TEST_F(Lifecycle, ConcurrentChangesOfOneRecordLoseNothing) {
  for (int round = 0; round < 20; ++round) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(update_sandbox_lifecycle(id, clock_));
    // Moves the time on after the first update, so the second one has a new last_activity to write
    // and both threads really change the record. The clock is advanced only while neither thread
    // runs.
    clock_.advance(1s);
    std::thread stop([&] { EXPECT_TRUE(record_sandbox_stop(id, clock_)); });
    std::thread use([&] { EXPECT_TRUE(update_sandbox_lifecycle(id, clock_)); });
    stop.join();
    use.join();
    auto record = load_sandbox_lifecycle(id);
    ASSERT_TRUE(record);
    // If both threads loaded the same record and stored it in turn, the later write would undo the
    // earlier: either stopped_at would be null or last_activity would be a second old. The two
    // checks together catch both orders.
    EXPECT_EQ(record->stopped_at, lifecycle_now(clock_));
    EXPECT_EQ(record->last_activity, lifecycle_now(clock_));
  }
}

}  // namespace
}  // namespace quorvel::sandbox
