/*
 * Checks how a panic becomes a line in panic.log, from the formatting of the line up to a fault
 * that ends the process. The PanicLog tests hand write_panic_log a folder, a previous hook and a
 * clock directly, while the InstalledPanicLog tests go through the hook that install_panic_log
 * sets up. That hook is shared by the whole process, so the fixture saves and restores it. The
 * terminate handler is tried in a child process, whose file the test reads afterwards.
 */
#include "base/panic_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "testing/temp_dir.h"

namespace quorvel::app {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testing::read_file;
using testing::TempDir;

system_clock::time_point at(long long unix_seconds) {
  return system_clock::time_point(seconds(unix_seconds));
}

// The mask drops the file type bits that st_mode also carries and leaves the permissions of owner,
// group and others.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat status;
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 0777;
}

TEST(PanicLogLine, HasTheSecondsTheLocationAndTheMessage) {
  struct Case {
    long long seconds;
    PanicInfo info;
    std::string line;
  };
  // A missing message is replaced by a fixed text. The last case lies one day before the epoch,
  // -86400 seconds, and is written as 0 and not as a negative number.
  const std::vector<Case> cases = {
      {1'700'000'000,
       {"src/app/quit.cpp:12:5", "index out of range: 3"},
       "1700000000 panic at src/app/quit.cpp:12:5: index out of range: 3\n"},
      {1'700'000'000,
       {"src/x.cpp:1:1", std::nullopt},
       "1700000000 panic at src/x.cpp:1:1: panic with a non-string payload\n"},
      {-86'400, {"a.cpp:2:3", "before the epoch"}, "0 panic at a.cpp:2:3: before the epoch\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(panic_log_line(at(c.seconds), c.info), c.line);
}

TEST(PanicLog, CreatesAPrivateFolderAndFileAndAppendsEachPanic) {
  testing::LogCapture log;
  TempDir root;
  auto dir = root / "state/com.pelgra.quorvel/logs";
  // Optional entries keep a panic without a message apart from one whose message is the
  // replacement text.
  std::vector<std::optional<std::string>> seen_by_previous;
  PanicHook previous = [&](const PanicInfo& info) { seen_by_previous.push_back(info.message); };
  // A fixed clock gives both records the same known time, so the whole file can be compared.
  auto clock = [] { return at(1'700'000'123); };

  // The first call has to create three nested folders and the file; the second finds them there
  // and must add to the file without cutting it.
  write_panic_log(dir, {"src/a.cpp:10:2", "first"}, previous, clock);
  write_panic_log(dir, {"src/b.cpp:20:4", std::nullopt}, previous, clock);

  EXPECT_EQ(read_file(dir / "panic.log"),
            "1700000123 panic at src/a.cpp:10:2: first\n"
            "1700000123 panic at src/b.cpp:20:4: panic with a non-string payload\n");
  EXPECT_EQ(mode_of(dir), 0700u);
  // The topmost created folder is checked too, because creating a path can easily give the private
  // mode to its last folder alone.
  EXPECT_EQ(mode_of(root / "state"), 0700u);
  EXPECT_EQ(mode_of(dir / "panic.log"), 0600u);
  EXPECT_TRUE(log.contains("[qib_lib][ERROR] panic at src/a.cpp:10:2: first"));
  // The previous hook gets the panic as it was, not the text written for it.
  EXPECT_EQ(seen_by_previous, (std::vector<std::optional<std::string>>{"first", std::nullopt}));
}

TEST(PanicLog, UnwritableFolderLosesTheRecordButStillLogsAndCallsThePreviousHook) {
  testing::LogCapture log;
  TempDir root;
  testing::write_file(root / "not-a-folder", "x");
  // A regular file stands where a parent folder is needed, so creating the folder fails whoever
  // runs the test. Removed write permission would not stop root.
  auto dir = root / "not-a-folder/logs";
  int previous_calls = 0;
  write_panic_log(
      dir, {"src/c.cpp:3:1", "lost"}, [&](const PanicInfo&) { ++previous_calls; },
      [] { return system_clock::now(); });
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(previous_calls, 1);
  EXPECT_TRUE(log.contains("panic at src/c.cpp:3:1: lost"));
}

class InstalledPanicLog : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = current_panic_hook();
    // The recording hook has to be in place before install_panic_log runs, so that it becomes the
    // previous hook which the installed one calls.
    set_panic_hook([this](const PanicInfo& info) { previous_seen_.push_back(info); });
    install_panic_log(dir_.path());
  }
  // The recording hook captures this fixture by its address, so it must not stay installed once
  // the fixture is destroyed.
  void TearDown() override { set_panic_hook(saved_); }
  std::string panic_log() { return read_file(dir_ / "panic.log"); }

  TempDir dir_;
  PanicHook saved_;
  std::vector<PanicInfo> previous_seen_;
};

TEST_F(InstalledPanicLog, PanicRecordsTheCallersLocationOnceAndThrows) {
  int line = 0;
  try {
    // The expected line is this one plus one, so the call to panic must stay directly below it,
    // with nothing inserted between them.
    line = __LINE__ + 1;
    panic("session registry poisoned");
  } catch (const Panic& fault) {
    EXPECT_STREQ(fault.what(), "session registry poisoned");
    record_fault(std::current_exception());  // already recorded: not again
  }
  std::string text = panic_log();
  std::string where = std::string(__FILE__) + ":" + std::to_string(line) + ":";
  EXPECT_NE(text.find(" panic at " + where), std::string::npos) << text;
  EXPECT_NE(text.find(": session registry poisoned\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  ASSERT_EQ(previous_seen_.size(), 1u);
  EXPECT_EQ(previous_seen_[0].message, "session registry poisoned");
}

TEST_F(InstalledPanicLog, FaultsCaughtAtTheEdgeAreRecordedAtAnUnknownLocation) {
  // The second fault is a plain int, which has no what() to read, so its record gets the text for
  // a missing message.
  for (auto fault : {std::make_exception_ptr(std::runtime_error("index.json is truncated")),
                     std::make_exception_ptr(42)}) {
    record_fault(fault);
  }
  std::string text = panic_log();
  EXPECT_NE(text.find(" panic at unknown:0:0: index.json is truncated\n"), std::string::npos);
  EXPECT_NE(text.find(" panic at unknown:0:0: panic with a non-string payload\n"),
            std::string::npos);
  EXPECT_EQ(previous_seen_.size(), 2u);
}

TEST(TerminateHandler, AFaultEscapingAThreadIsRecordedBeforeTheProcessEnds) {
  TempDir dir;
  // The statement runs in a child process, so neither the handlers nor the abort touch this one.
  // The folder is made beforehand in the parent, so panic.log outlives the child. The last
  // argument is a pattern looked for in the child's error output.
  EXPECT_DEATH(
      {
        install_panic_log(dir.path());
        install_terminate_handler();
        std::thread([] { throw std::runtime_error("reader thread fault"); }).join();
      },
      "reader thread fault");
  EXPECT_NE(read_file(dir / "panic.log").find(" panic at unknown:0:0: reader thread fault\n"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::app
