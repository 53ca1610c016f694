/*
 * Compares a memo's answers with fresh reads of the same file while counting how often it has to
 * load. The fixture's `get` hands the memo a loader that bumps `reads` and returns `content_of`
 * the path, so a test sees both the value and whether the loader ran for it. Time comes from a
 * manual clock, which decides whether a file has been left alone long enough for its value to be
 * kept.
 */
#include "base/file_memo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The file as a fresh read finds it; "(none)" when nothing is there.
std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file counts as a successful read of "(none)", which lets the tests load a removed
  // path without an error.
  if (!in) return "(none)";
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

timespec modified_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mtim;
}

class FileMemoTest : public ::testing::Test {
 protected:
  // Far enough ahead of the files' times that every file counts as settled.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(
      std::chrono::system_clock::now() + 1h, std::chrono::steady_clock::now());
  // Members are built in the order they stand, so `clock` has to come before the memo that takes
  // it, and `dir` before `file`.
  FileMemo<std::string> memo{clock};
  testing::TempDir dir;
  fs::path file = dir.path() / "state.json";
  int reads = 0;

  std::string get(const fs::path& path) {
    auto value = memo.get(path, [&]() -> Result<std::string> {
      ++reads;
      return content_of(path);
    });
    EXPECT_TRUE(value);
    return value ? *value : std::string();
  }
};

TEST_F(FileMemoTest, AnswersAsAFreshReadAfterEveryKindOfChangeAndReadsOnlyChangedFiles) {
  const fs::path other = dir.path() / "other.json";
  testing::write_file(other, "other");
  struct Step {
    const char* what;
    std::function<void()> change;
    bool read;
  };
  // Order matters: a step starts from the file the step before left. `read` is true where the
  // loader must run; a removed file is loaded on both of its steps, so its absence is not kept.
  const std::vector<Step> steps = {
      {"the first read", [&] { testing::write_file(file, "alpha-1"); }, true},
      {"unchanged", [] {}, false},
      {"rewritten in place, same size and time",
       [&] { testing::rewrite_keeping_time(file, "alpha-2"); }, true},
      {"its time moved by one nanosecond alone",
       [&] {
         timespec when = modified_of(file);
         // The remainder keeps the field within 0 to 999,999,999: from 999,999,999 it goes to 0,
         // which still differs from the old time.
         when.tv_nsec = (when.tv_nsec + 1) % 1'000'000'000;
         const timespec times[2] = {when, when};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       true},
      {"replaced by rename, same size and time",
       [&] { testing::replace_keeping_time(file, "alpha-3"); }, true},
      {"unchanged again", [] {}, false},
      {"grown in place, same time", [&] { testing::rewrite_keeping_time(file, "alpha-four"); },
       true},
      {"removed", [&] { fs::remove(file); }, true},
      {"still removed", [] {}, true},
      {"written again", [&] { testing::write_file(file, "alpha-5"); }, true},
  };
  for (const auto& step : steps) {
    step.change();
    const int before = reads;
    EXPECT_EQ(get(file), content_of(file)) << step.what;
    EXPECT_EQ(reads - before, step.read ? 1 : 0) << step.what;
  }
  // One entry: another file takes its place.
  EXPECT_EQ(get(other), "other");
  const int before = reads;
  EXPECT_EQ(get(file), "alpha-5");
  // The file has not changed since its last read; it is loaded again because `other` took the
  // entry.
  EXPECT_EQ(reads - before, 1);
}

TEST_F(FileMemoTest, AFileChangedWithinTheLastSecondsIsReadEveryTimeUntilItSettles) {
  testing::write_file(file, "fresh");
  clock->set_wall(std::chrono::system_clock::now());
  EXPECT_EQ(get(file), "fresh");
  EXPECT_EQ(get(file), "fresh");
  // Both calls load while the file is fresh. After the clock moves on, the third call loads once
  // more and its result is kept, so the fourth adds nothing and `reads` stops at 3.
  EXPECT_EQ(reads, 2);
  clock->advance(kFileSettledAfter + 1s);
  EXPECT_EQ(get(file), "fresh");
  EXPECT_EQ(get(file), "fresh");
  EXPECT_EQ(reads, 3);
}

TEST_F(FileMemoTest, NeitherAFailedReadNorAFileChangedWhileItWasReadIsKept) {
  testing::write_file(file, "before");
  auto failed = memo.get(file, [&]() -> Result<std::string> {
    ++reads;
    return fail("unreadable");
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(get(file), "before");
  EXPECT_EQ(reads, 2);

  // A writer in place while the reader holds the old text.
  testing::write_file(file, "old-1");
  auto raced = memo.get(file, [&]() -> Result<std::string> {
    std::string text = content_of(file);
    // The rewrite keeps size and modification time, so those two alone could not show that the
    // text in hand is already stale. The caller still gets what was read, and the next `get` must
    // load again.
    testing::rewrite_keeping_time(file, "new-1");
    return text;
  });
  ASSERT_TRUE(raced);
  EXPECT_EQ(*raced, "old-1");
  EXPECT_EQ(get(file), "new-1");
}

}  // namespace
}  // namespace quorvel
