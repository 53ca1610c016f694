/*
 * Exercises file replacement and private folder creation on a real disk, then the log that writes
 * and rotates files in a folder. The replacement tests make the path check, the staging and the
 * final replace step fail in turn and look at what is left, such as the old content or a stray
 * temporary file listed by `names_in`. The log is process-wide state, so a log test calls
 * `init_logging` first and `shutdown` before it reads the files.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/atomic_file.h"
#include "base/log.h"
#include "testing/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // The mask keeps the set-user, set-group and sticky bits along with the permissions, so a stray
  // special bit also fails a comparison with 0600 or 0700.
  return info.st_mode & 07777;
}

TEST(AtomicFile, ReplacesContentWithMode0600AndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir / "settings.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(target, "new content"));
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  // An empty content is a valid file too.
  ASSERT_TRUE(write_file_atomic(target, ""));
  EXPECT_EQ(read_file(target), "");
}

TEST(AtomicFile, RefusesPathsWithoutParentOrName) {
  TempDir dir;
  // Each row pairs a path with the exact message. The path is not normalised first: dir/sub/.. is
  // refused for its last part, "..", rather than taken as dir.
  struct Case {
    fs::path path;
    const char* error;
  } cases[] = {
      {"/", "file has no parent"},
      {"", "file has no parent"},
      {dir.path() / "sub" / "..", "file has no name"},
      {"..", "file has no name"},
  };
  for (const auto& c : cases) {
    auto result = write_file_atomic(c.path, "x");
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(result.error().cause(), nullptr);
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicFile, StagingFailureKeepsOldFileAndNamesTarget) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  auto locked = dir / "locked";
  fs::create_directory(locked);
  write_file(locked / "a.json", "old");
  ::chmod(locked.c_str(), 0500);
  // Mode 0500 lets the folder be searched but not gain entries, so no temporary file can be made
  // in it. The mode is put back before the assertions, because a failed ASSERT returns at once and
  // would leave the folder locked.
  auto result = write_file_atomic(locked / "a.json", "new");
  ::chmod(locked.c_str(), 0700);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "could not stage " + (locked / "a.json").string());
  EXPECT_EQ(read_file(locked / "a.json"), "old");
}

TEST(AtomicFile, StagingFailureOnFullDiskRemovesTheTemporaryFile) {
  // A file size limit makes the write fail after the temporary file exists.
  TempDir dir;
  auto target = dir / "big.json";
  write_file(target, "old");
  // An unprivileged process cannot raise a lowered hard limit again, so the limit is set in a
  // child that ends after the one write.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The default action of SIGXFSZ ends the process; with the signal ignored, a write past the
    // limit fails with EFBIG and the error path runs.
    std::signal(SIGXFSZ, SIG_IGN);
    struct ::rlimit limit {};
    limit.rlim_cur = 4;
    limit.rlim_max = 4;
    setrlimit(RLIMIT_FSIZE, &limit);
    auto result = write_file_atomic(target, std::string(4096, 'x'));
    bool staged_error = !result && result.error().text().starts_with("could not stage ");
    // A failed expectation in the child would go unnoticed by the parent, so the exit code carries
    // the answer: 0 for the staging error, 1 for anything else.
    _exit(staged_error ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"big.json"});
}

TEST(AtomicFile, ReplaceFailureOnDirectoryTargetLeavesNoTemporaryFile) {
  TempDir dir;
  fs::create_directory(dir / "taken");
  write_file(dir / "taken" / "inner", "x");
  // Staging succeeds here, and then the replace step fails because a regular file cannot be
  // renamed over a directory.
  auto result = write_file_atomic(dir / "taken", "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "could not replace " + (dir / "taken").string());
  EXPECT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

TEST(AtomicFile, CreatesPrivateFolders) {
  TempDir dir;
  auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(create_private_dirs(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  // The outermost and the innermost folder are both checked, since a parent made along the way
  // must not be wider than the last one.
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  write_file(dir / "file", "x");
  EXPECT_FALSE(create_private_dirs(dir / "file" / "sub"));
  fs::create_directory_symlink(deep, dir / "link");
  EXPECT_TRUE(create_private_dirs(dir / "link"));
}

TEST(AtomicFile, CreatePrivateFoldersRefusesWhatIsNotAFolder) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_symlink(dir / "missing", dir / "dangling");
  for (const char* name : {"file", "dangling"}) {
    auto made = create_private_dirs(dir / name);
    ASSERT_FALSE(made) << name;
    EXPECT_NE(made.error().text().find(name), std::string::npos) << made.error().chain();
    EXPECT_EQ(made.error().os_error(), ENOTDIR);
  }
  EXPECT_EQ(read_file(dir / "file"), "x");
}

TEST(Log, WritesTheLineFormAtInfoAndAboveOnly) {
  TempDir dir;
  ASSERT_TRUE(log::init_logging(dir / "logs"));
  log::debug("qib_lib", "hidden {}", 1);
  log::write("qib_lib", log::Level::Trace, "hidden too");
  // In a format string {{}} stands for a literal {}, and 42 fills the first pair, which gives
  // "[pi] started 42 {}".
  log::info("qib_lib::session", "[pi] started {} {{}}", 42);
  log::warn("qib_lib", "careful");
  log::error("qib_lib", "broken");
  log::shutdown();
  std::string content = read_file(dir / "logs" / "quorvel.log");
  // Three groups are kept: target, level and message. Date and time are matched by shape alone
  // because their values change from run to run.
  std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[([a-z_:]+)\]\[([A-Z]+)\] (.*))");
  std::vector<std::string> bodies;
  std::istringstream lines(content);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    bodies.push_back(m[1].str() + "|" + m[2].str() + "|" + m[3].str());
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"qib_lib::session|INFO|[pi] started 42 {}",
                                              "qib_lib|WARN|careful", "qib_lib|ERROR|broken"}));
  log::info("qib_lib", "after shutdown: dropped");
}

TEST(Log, RotatesAtFiveMebibytesKeepingABoundedNumberOfFiles) {
  TempDir dir;
  ASSERT_TRUE(log::init_logging(dir.path()));
  const std::string chunk(64 * 1024, 'x');
  // Sixteen chunks make 1 MiB, so 8 * 5 * 16 + 10 = 650 lines write a little over 40 MiB, enough
  // to fill eight files of 5 MiB.
  for (int i = 0; i < 8 * 5 * 16 + 10; ++i) log::info("qib_lib", "{}", chunk);
  log::shutdown();
  std::size_t files = 0;
  for (auto& entry : fs::directory_iterator(dir.path())) {
    ++files;
    // A file may pass the limit by the one line that crosses it: the chunk plus up to 100 bytes
    // for the prefix and newline.
    EXPECT_LE(fs::file_size(entry.path()), log::kMaxFileBytes + chunk.size() + 100);
  }
  EXPECT_EQ(files, log::kRotatedFiles + 1);
}

// Under umask 0 and across rotation, every log file is private, and a log
// left with a wider mode by an earlier version is narrowed.
TEST(Log, EveryLogFileIsCreatedPrivate) {
  TempDir dir;
  write_file(dir / "quorvel.log", "old\n");
  fs::permissions(dir / "quorvel.log", fs::perms::all);
  const mode_t previous = ::umask(0);
  ASSERT_TRUE(log::init_logging(dir.path()));
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 2 * 5 * 16 + 10; ++i) log::info("qib_lib", "{}", chunk);
  log::shutdown();
  ::umask(previous);
  std::size_t files = 0;
  for (auto& entry : fs::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(fs::status(entry.path()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write)
        << entry.path();
  }
  // 170 chunks are about 10.6 MiB, which passes 5 MiB twice and so leaves the current file and at
  // least two rotated ones.
  EXPECT_GE(files, 3u);
}

}  // namespace
}  // namespace quorvel
