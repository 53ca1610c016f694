// The slash-command cache on a manual clock: when a lookup checks the stamp
// or fetches again, the shared fetch, the file of at most 64 folders, and
// the agent's rows as saved commands.
#include "harness/slash_command_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Fills in the name alone; the other members stay empty or false. Comparing with it therefore pins
// a whole row, not just its name.
SavedCommand command(std::string name) { return SavedCommand{std::move(name), "", "", {}, false}; }

// Runs one cache against hooks and a fetcher that count their calls. The hooks capture the fixture
// and may run off the test's thread, so the counters and switches they touch are guarded by
// mutex_.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override { make(); }
  // Members die in reverse order, so mutex_ and the counters would go before runtime_. Shutting
  // the runtime down here ends its work while everything a late fetch touches still exists.
  void TearDown() override { runtime_.shutdown(); }

  // Puts a new cache with nothing in memory over whatever file_ names now. Calling it again in the
  // middle of a test plays the part of a restarted process.
  void make() {
    SlashCommandHooks hooks;
    // Every folder gets the same stamp. An empty optional means the folder has none, which selects
    // the shorter refetch age.
    hooks.stamp = [this](const std::string&) -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      ++stamps_;
      return stamp_;
    };
    // Reads file_ when called, not when the hook is made, so a test can point file_ elsewhere
    // before calling make().
    hooks.cache_path = [this]() -> Result<fs::path> { return file_; };
    cache_ = SlashCommandCache::create(runtime_, std::move(hooks));
  }
  // Names its row after the folder and the running fetch count, so "/w-2" can only come from the
  // second fetch. That is how the tests tell a served old row from a fresh one.
  Result<std::vector<SavedCommand>> fetch_rows(const std::string& cwd) {
    std::unique_lock lock(mutex_);
    // Counted before the wait and before the failure, so a held fetch can be seen to have started
    // and a failed one still counts.
    ++fetches_;
    // The wait gives up mutex_ while it is held, which lets the test read fetches_ and clear
    // hold_.
    released_.wait(lock, [this] { return !hold_; });
    if (fail_)
      return fail(Error::with_cause("couldn't start pi to ask for its commands",
                                    Error::message("No such file or directory")));
    return std::vector<SavedCommand>{command(cwd + "-" + std::to_string(fetches_))};
  }
  std::vector<SavedCommand> lookup(const std::string& cwd = "/w") {
    return cache_->lookup(cwd, [this](const std::string& folder) { return fetch_rows(folder); });
  }
  // Waits for background work before taking the lock. Locking first would block a running fetch,
  // which needs the same mutex, and the wait could not succeed.
  int fetches() {
    EXPECT_TRUE(cache_->wait_idle(std::chrono::seconds(10)));
    std::lock_guard lock(mutex_);
    return fetches_;
  }
  void set_stamp(std::optional<std::string> stamp) {
    std::lock_guard lock(mutex_);
    stamp_ = std::move(stamp);
  }

  // Must stay above runtime_, whose initializer uses it; dir_ must likewise stay above file_.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  runtime::Runtime runtime_{{.clock = clock_}};
  testing::TempDir dir_;
  fs::path file_ = dir_ / "slash-commands.json";
  std::mutex mutex_;
  std::condition_variable released_;
  std::optional<std::string> stamp_ = std::string(64, 'a');
  bool hold_ = false;
  bool fail_ = false;
  int fetches_ = 0;
  int stamps_ = 0;
  std::shared_ptr<SlashCommandCache> cache_;
};

// The second lookup returns the first row even when the entry is due, because the refetch runs
// behind it. At 1,800 s the lookup still gives "/w-1", then fetches() waits for the refetch and
// reads 2; at 1,799 s it stays 1.
TEST_F(Commands, StampChecksAndRefetchesFollowTheEntrysAge) {
  struct Case {
    const char* name;
    bool stamped;
    seconds age;
    int fetches_after;  // including the first
  };
  const Case cases[] = {
      {"stamped, checked 1 s ago", true, seconds(1), 1},
      {"stamped, 1,799 s old, same stamp", true, seconds(1799), 1},
      {"stamped, 1,800 s old", true, seconds(1800), 2},
      {"unstamped, 119 s old", false, seconds(119), 1},
      {"unstamped, 120 s old", false, seconds(120), 2},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Starts the numbering again, so each case's first row is "/w-1".
    fetches_ = 0;
    // Each case has its own file. With a shared one, the new cache would load the entry of the
    // case before and skip its first fetch.
    file_ = dir_ / ("cache-" + std::to_string(index++) + ".json");
    set_stamp(c.stamped ? std::optional(std::string(64, 'a')) : std::nullopt);
    make();
    EXPECT_EQ(lookup("/w"), std::vector<SavedCommand>{command("/w-1")}) << c.name;
    clock_->advance(c.age);
    EXPECT_EQ(lookup("/w"), std::vector<SavedCommand>{command("/w-1")}) << c.name;
    EXPECT_EQ(fetches(), c.fetches_after) << c.name;
  }
}

TEST_F(Commands, ACheckRunsOncePerFolderAndAChangedStampFetchesAgain) {
  lookup();
  // A baseline, so the test does not depend on how many stamps the first lookup takes.
  const int after_fetch = stamps_;
  clock_->advance(seconds(2));
  lookup();
  // Comes before stamps_ is read because it waits for the check to finish.
  EXPECT_EQ(fetches(), 1);
  EXPECT_EQ(stamps_, after_fetch + 1);  // one check, stamp unchanged
  auto checked = cache_->entry("/w");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->checked_at, clock_->wall_now());
  // An unchanged stamp moves checked_at alone. If it moved fetched_at too, a folder looked up
  // often would never reach the 30-minute refetch.
  EXPECT_LT(checked->fetched_at, checked->checked_at);  // the 30-minute refresh still comes
  lookup();                                             // checked just now: nothing
  EXPECT_EQ(stamps_, after_fetch + 1);

  set_stamp(std::string(64, 'b'));
  clock_->advance(seconds(2));
  EXPECT_EQ(lookup(), std::vector<SavedCommand>{command("/w-1")});  // served while it refetches
  EXPECT_EQ(fetches(), 2);
  EXPECT_EQ(lookup(), std::vector<SavedCommand>{command("/w-2")});

  // The entry's times now lie ahead of the clock. A plain age would be negative and pass for fresh
  // for nearly an hour, so such an entry has to count as due.
  clock_->set_wall(clock_->wall_now() - std::chrono::hours(1));  // clock set back
  lookup();
  EXPECT_EQ(fetches(), 3);
}

TEST_F(Commands, ConcurrentFirstLookupsShareOneFetchAndAFailureStoresNothing) {
  {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  std::vector<SavedCommand> first, second;
  std::thread a([&] { first = lookup(); });
  std::thread b([&] { second = lookup(); });
  // Returns once one thread is inside the held fetch, so the other lookup meets a fetch already
  // under way or about to be shared.
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(mutex_);
    return fetches_ == 1;
  }));
  // Gives the second thread time to reach the cache. A second fetch, if sharing broke, would start
  // here and show in the final count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mutex_);
    hold_ = false;
  }
  released_.notify_all();
  a.join();
  b.join();
  EXPECT_EQ(first, std::vector<SavedCommand>{command("/w-1")});
  EXPECT_EQ(second, first);
  EXPECT_EQ(fetches(), 1);

  // Set without the lock, which works because fetches() has just waited until nothing was running.
  fail_ = true;
  EXPECT_TRUE(lookup("/other").empty());
  EXPECT_FALSE(cache_->entry("/other"));
  const auto before = cache_->entry("/w");
  clock_->advance(seconds(1800));
  lookup("/w");
  // One shared fetch, the failed one for "/other" and the failed refetch of "/w" make 3.
  EXPECT_EQ(fetches(), 3);
  EXPECT_EQ(cache_->entry("/w")->fetched_at, before->fetched_at);  // left exactly as it was
}

TEST_F(Commands, TheFileKeepsTheNewest64FoldersAndIsReadOncePerProcess) {
  // 65 folders are one more than the file holds. The 1.5 s steps give each its own time, which
  // makes "/f0" the single oldest and the one dropped.
  for (int i = 0; i < 65; ++i) {
    lookup("/f" + std::to_string(i));
    clock_->advance(std::chrono::milliseconds(1500));
  }
  EXPECT_EQ(fetches(), 65);
  auto records = read_commands_cache(file_);
  EXPECT_EQ(records.size(), 64u);
  EXPECT_FALSE(records.contains("/f0"));
  EXPECT_TRUE(records.contains("/f64"));
  EXPECT_EQ(lookup("/f0"), std::vector<SavedCommand>{command("/f0-1")});  // still in memory
  EXPECT_EQ(records["/f64"].stamp, std::string(64, 'a'));
  // A new process finds the folders in the file and serves them at once.
  make();
  // The suffix 65 is the number of the fetch that made the row, so it came from the file; the
  // count staying at 65 confirms it.
  EXPECT_EQ(lookup("/f64"), std::vector<SavedCommand>{command("/f64-65")});
  EXPECT_EQ(fetches(), 65);
}

TEST(CommandsFile, AnyUnreadablePartEmptiesTheWholeFile) {
  testing::TempDir dir;
  const fs::path file = dir / "slash-commands.json";
  const std::string good_row =
      R"({"name":"r","description":"","argumentHint":"","aliases":[],"localOnly":false})";
  testing::write_file(file, R"({"/a":{"at":5,"commands":[)" + good_row +
                                R"(]},"/a/":{"at":6,"stamp":null,"commands":[]}})");
  auto records = read_commands_cache(file);
  ASSERT_EQ(records.size(), 2u);  // a trailing slash is another folder
  // "/a" has no stamp member and "/a/" has a null one; both are accepted and the first reads as no
  // stamp.
  EXPECT_EQ(records["/a"].stamp, std::nullopt);
  EXPECT_EQ(records["/a"].commands.size(), 1u);

  // In order: no "at", a negative "at", a row without localOnly, a repeated key, and text after
  // the object. Each alone is enough to give an empty result.
  const std::string bad[] = {
      R"({"/a":{"commands":[]}})",
      R"({"/a":{"at":-1,"commands":[]}})",
      R"({"/a":{"at":1,"commands":[{"name":"r","description":"","argumentHint":"","aliases":[]}]}})",
      R"({"/a":{"at":1,"at":2,"commands":[]}})",
      R"({"/a":{"at":1,"commands":[]}} x)",
  };
  for (const auto& text : bad) {
    testing::write_file(file, text);
    EXPECT_TRUE(read_commands_cache(file).empty()) << text;
  }
  // An "at" beyond what a time point holds drops that record, not the program.
  testing::write_file(
      file, R"({"/a":{"at":18446744073709551615,"commands":[]},"/b":{"at":1,"commands":[]}})");
  // The value is the largest unsigned 64-bit number: readable, but too large for a time point.
  // Unlike the cases above it costs its own record alone, so "/b" survives.
  records = read_commands_cache(file);
  EXPECT_EQ(records.size(), 1u);
  EXPECT_TRUE(records.contains("/b"));
}

TEST(CommandsFromPi, RowsBecomeSavedCommands) {
  auto rows = commands_from_pi(pi::JsonValue::parse(R"({"commands":[
      {"name":"plain"},
      {"name":"ext","description":"From an extension","source":"extension","extra":1},
      {"name":"shout","description":null,"source":"Extension"}],"more":true})"));
  // Unknown members and a null description do not cost a row. The source must be exactly
  // "extension" to make a command local only, so "Extension" does not.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], command("plain"));
  EXPECT_EQ(rows[1], (SavedCommand{"ext", "From an extension", "", {}, true}));
  EXPECT_FALSE(rows[2].local_only);
  for (const char* unreadable : {R"({})", R"({"commands":[{"description":"x"}]})",
                                 R"({"commands":[{"name":1}]})", R"([])"}) {
    EXPECT_TRUE(commands_from_pi(pi::JsonValue::parse(unreadable)).empty()) << unreadable;
  }
}

}  // namespace
}  // namespace quorvel::harness
