/*
 * Checks how the app data folder is chosen, created and remembered. `app_home_dirs` is called
 * directly with plain arguments, while `app_data_dir` and `app_data_path` take their input from
 * environment variables, so those calls run inside `in_child`. There the child sets its
 * environment, turns results into text with `describe`, joins them with "|" and hands one string
 * back through a file. The parent then compares that string and looks at what is left on disk.
 */
#include "base/app_data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "testing/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The resolved folder is remembered for the life of the process, so each case
// runs in a child process of its own and reports through a file.
std::string in_child(const std::function<std::string()>& body) {
  TempDir out;
  pid_t child = ::fork();
  if (child == 0) {
    // After the fork the child has its own copy of memory, so a string built here would not reach
    // the parent; the file in the shared folder carries it across.
    write_file(out / "report", body());
    // Leaves without running destructors or exit handlers, so the child does not tear down its
    // copies of the parent's objects, `out` and the caller's `home` among them.
    _exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal has no exit status to read, so WIFEXITED is tested first. The check
  // does not stop the function, which still has a string to return.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return read_file(out / "report");
}

std::string describe(const Result<fs::path>& result) {
  return result ? "ok " + result->string() : "error " + result.error().chain();
}

TEST(AppDataDir, CandidatesFollowTheOverrideElseTheHome) {
  auto with_override = app_home_dirs(std::string("rel/dir"), fs::path("/home/u"));
  EXPECT_EQ(with_override.primary, fs::path("rel/dir"));
  EXPECT_FALSE(with_override.legacy);
  auto plain = app_home_dirs(std::nullopt, fs::path("/home/u"));
  EXPECT_EQ(plain.primary, fs::path("/home/u/.quorvel"));
  EXPECT_EQ(plain.legacy, fs::path("/home/u/.morvane"));
  auto homeless = app_home_dirs(std::nullopt, std::nullopt);
  EXPECT_EQ(homeless.primary, fs::path(".quorvel"));
  EXPECT_EQ(homeless.legacy, fs::path(".morvane"));
}

TEST(AppDataDir, RelativeOverrideIsCreatedCanonicalAndPrivateAndLegacyIsIgnored) {
  TempDir home;
  fs::create_directory(home / ".morvane");
  std::string report = in_child([&] {
    ::chdir(home.path().c_str());
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("QUORVEL_HOME", "a/b/c", 1);
    // Asked before anything is resolved, it gives the override as written, a/b/c; the last part of
    // the report shows the same call giving the canonical path afterwards.
    std::string before = app_data_path().string();
    auto first = app_data_dir();
    ::setenv("QUORVEL_HOME", "elsewhere", 1);
    auto second = app_data_dir();
    return before + "|" + describe(first) + "|" + describe(second) + "|" + app_data_path().string();
  });
  std::string canonical = fs::canonical(home / "a/b/c").string();
  EXPECT_EQ(report, "a/b/c|ok " + canonical + "|ok " + canonical + "|" + canonical);
  EXPECT_TRUE(fs::exists(home / ".morvane"));
  // The child works inside `home`, so a second call that read the changed variable afresh would
  // have made this folder.
  EXPECT_FALSE(fs::exists(home / "elsewhere"));
  struct stat info {};
  ::stat(canonical.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(AppDataDir, LegacyFolderMovesIntoPlaceOnlyWhenTheNewOneIsMissing) {
  TempDir home;
  fs::create_directories(home / ".morvane" / "sessions");
  write_file(home / ".morvane" / "sessions" / "index.json", "[]");
  std::string report = in_child([&] {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("QUORVEL_HOME");
    return describe(app_data_dir());
  });
  EXPECT_EQ(report, "ok " + fs::canonical(home / ".quorvel").string());
  EXPECT_FALSE(fs::exists(home / ".morvane"));
  EXPECT_EQ(read_file(home / ".quorvel" / "sessions" / "index.json"), "[]");

  // Puts an empty old folder beside the .quorvel left by the first child, so the second child
  // finds both.
  fs::create_directory(home / ".morvane");
  in_child([&] {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("QUORVEL_HOME");
    return describe(app_data_dir());
  });
  EXPECT_TRUE(fs::exists(home / ".morvane"));  // both present: nothing moved
}

TEST(AppDataDir, EmptyOverrideFailsAndSymlinkOverrideResolvesToItsTarget) {
  TempDir home;
  std::string empty = in_child([&] {
    ::setenv("QUORVEL_HOME", "", 1);
    return describe(app_data_dir()) + "|" + app_data_path().string();
  });
  EXPECT_TRUE(empty.starts_with("error could not resolve the app data directory: ")) << empty;
  // Nothing follows the bar because the path for an empty override is itself empty.
  EXPECT_TRUE(empty.ends_with("|")) << empty;

  fs::create_directory(home / "real");
  fs::create_directory_symlink(home / "real", home / "link");
  std::string linked = in_child([&] {
    ::setenv("QUORVEL_HOME", (home / "link").c_str(), 1);
    return describe(app_data_dir());
  });
  EXPECT_EQ(linked, "ok " + fs::canonical(home / "real").string());
}

TEST(AppDataDir, AFailureIsNotRememberedAndTheNextCallTriesAgain) {
  TempDir home;
  // A regular file as parent makes creating file/sub fail with ENOTDIR.
  write_file(home / "file", "x");
  std::string report = in_child([&] {
    ::setenv("QUORVEL_HOME", (home / "file" / "sub").c_str(), 1);
    std::string first = describe(app_data_dir());
    ::setenv("QUORVEL_HOME", (home / "ok").c_str(), 1);
    return first + "|" + describe(app_data_dir());
  });
  // A folder that cannot be made answers with the system's error alone.
  EXPECT_EQ(report, "error " + Error::from_errno(ENOTDIR).chain() + "|ok " +
                        fs::canonical(home / "ok").string());
}

}  // namespace
}  // namespace quorvel
