/*
 * Moves real files to the trash and checks what arrives there, what is refused and what stays put.
 * main builds a throwaway home, points HOME and XDG_DATA_HOME at it and has GLib read them before
 * the tests run, so the trash they fill lies in that home. Some tests then change HOME, TMPDIR or
 * the working directory through scope guards, which put the old value back at the end of the
 * scope. The expect_protected and expect_moved helpers carry the two outcomes; the latter really
 * moves the item, so it has to follow the checks that still need it.
 */
#include "platform/desktop/trash.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_data_dir.h"
#include "testing/temp_dir.h"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Set by main before any test (and so before GIO's first look at them).
TempDir* fake_home = nullptr;

// Matches the XDG_DATA_HOME that main sets, under which the home trash is the "Trash" folder. It
// may be called only while main's tests run, as fake_home is null before and its folder is gone
// afterwards.
fs::path trash_dir() { return fake_home->path() / "data" / "Trash"; }

TEST(MoveToTrash, MovesFilesFoldersAndLinksIntoTheHomeTrashWithTheirInfo) {
  TempDir work;
  write_file(work / "notes.txt", "keep me");
  fs::create_directories(work / "folder" / "inner");
  write_file(work / "folder" / "inner" / "data.json", "{}");
  write_file(work / "target.txt", "target");
  fs::create_symlink(work / "target.txt", work / "link");

  for (const char* name : {"notes.txt", "folder", "link"}) {
    SCOPED_TRACE(name);
    auto moved = move_to_trash(work / name);
    ASSERT_TRUE(moved.has_value()) << moved.error().chain();
    // symlink_status looks at the link itself. A plain exists(path) would follow "link" to
    // target.txt, which is still there, and report that the moved link remains.
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / name)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(trash_dir() / "files" / name)));
    auto info = read_file(trash_dir() / "info" / (std::string(name) + ".trashinfo"));
    EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
    // The newline closes the path, so a longer path that merely starts with this one does not
    // pass.
    EXPECT_NE(info.find("Path=" + (work / name).string() + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
  }
  EXPECT_EQ(read_file(trash_dir() / "files" / "notes.txt"), "keep me");
  EXPECT_EQ(read_file(trash_dir() / "files" / "folder" / "inner" / "data.json"), "{}");
  EXPECT_TRUE(fs::is_symlink(trash_dir() / "files" / "link"));
  EXPECT_EQ(read_file(work / "target.txt"), "target");  // a link's target stays
}

TEST(MoveToTrash, AMissingPathFailsWithTheSystemsErrorAndAnUnresolvableParentToo) {
  TempDir work;
  // In the first path only the item is missing; in the second its parent is missing too, so
  // resolving the parent already fails. Both must give the same ENOENT.
  for (const auto& missing : {work / "gone.txt", work / "no-folder" / "gone.txt"}) {
    SCOPED_TRACE(missing.string());
    auto moved = move_to_trash(missing);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().text(), Error::from_errno(ENOENT).text());
    EXPECT_EQ(moved.error().os_error(), ENOENT);
  }
}

TEST(MoveToTrash, AMountWithoutATrashFailsAndLeavesTheItem) {
  // /proc has no Trash and none can be made there; /proc/self resolves to
  // the process's own folder, which the message names.
  auto moved = move_to_trash("/proc/self/comm");
  ASSERT_FALSE(moved.has_value());
  // Only the parent is resolved, to the numbered folder of this process; the item's own name is
  // then put back behind it.
  const std::string real = (fs::canonical("/proc/self") / "comm").string();
  EXPECT_TRUE(moved.error().text().starts_with("could not move " + real + " to Trash: "))
      << moved.error().text();
  // Some reason has to follow the prefix, but its wording is left open because it comes from the
  // system.
  EXPECT_GT(moved.error().text().size(), ("could not move " + real + " to Trash: ").size());
  EXPECT_TRUE(fs::exists("/proc/self/comm"));
}

TEST(MoveToTrash, PathsThatAreNotPlainOrNameATopLevelFolderAreRefusedUntouched) {
  struct Case {
    std::string path;
    std::string_view message;
  };
  // Doubled slashes and "." are tolerated, so "//home" is judged as "/home", but any ".." is
  // turned away first: "/tmp/.." gets the message about the path's form and not the one for the
  // root. The rows one or two levels deep are refused by their place in the tree, whether or not
  // the folder exists on this machine.
  const std::vector<Case> cases = {
      {"", kTrashNeedsNormalizedPath},
      {"docs/old", kTrashNeedsNormalizedPath},
      {"/a/../b", kTrashNeedsNormalizedPath},
      {"/tmp/..", kTrashNeedsNormalizedPath},
      {"/", kTrashRefusesRoot},
      {"//", kTrashRefusesRoot},
      {"/./", kTrashRefusesRoot},
      {"/tmp", kTrashRefusesBroadRoot},
      {"/usr/", kTrashRefusesBroadRoot},
      {"//home", kTrashRefusesBroadRoot},
      {"/var/tmp", kTrashRefusesBroadRoot},
      {"/var/./cache", kTrashRefusesBroadRoot},
      {"/usr/local", kTrashRefusesBroadRoot},
      {"/home/someone-else", kTrashRefusesBroadRoot},
      {"/mnt/disk", kTrashRefusesBroadRoot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    auto moved = move_to_trash(c.path);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().text(), c.message);
  }
  EXPECT_TRUE(fs::is_directory("/tmp"));
  EXPECT_TRUE(fs::is_directory("/var/tmp"));
}

TEST(NormalizeTrashPath, ResolvesTheParentButNeverTheItemItself) {
  TempDir work;
  // The temporary folder may itself lie behind a link, so the expected paths start from its
  // resolved form.
  const fs::path real = fs::canonical(work.path());
  fs::create_directories(work / "real" / "inner");
  fs::create_directory_symlink(work / "real", work / "via");
  fs::create_symlink(work / "real" / "inner", work / "real" / "item-link");

  struct Case {
    std::string given;
    fs::path expected;
  };
  // "via" in the middle of a path is resolved to "real", but as the last part it stays "via". In
  // the same way "item-link" keeps its name and does not become "inner". Trashing a link must take
  // the link, not what it points to.
  const std::vector<Case> cases = {
      {(work / "real").string() + "//inner/./", real / "real" / "inner"},
      {(work / "via" / "inner").string(), real / "real" / "inner"},
      {(work / "via" / "item-link").string(), real / "real" / "item-link"},
      {(work / "via").string(), real / "via"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto normalized = normalize_trash_path(c.given);
    ASSERT_TRUE(normalized.has_value()) << normalized.error().chain();
    EXPECT_EQ(*normalized, c.expected);
  }
}

// Sets an environment variable (or the working directory) for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const fs::path& value) : name_(name) {
    // The old value is copied into a string, because the setenv below may invalidate the pointer
    // getenv gave.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    // A variable that was absent is removed again, since setting it to an empty text would leave a
    // different environment behind.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, at the end of another scope.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the guard.
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedWorkingDirectory {
 public:
  // old_ is initialized before the body runs, so it holds the folder from before the change.
  explicit ScopedWorkingDirectory(const fs::path& path) : old_(fs::current_path()) {
    fs::current_path(path);
  }
  ~ScopedWorkingDirectory() { fs::current_path(old_); }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  fs::path old_;
};

// A failed ASSERT leaves only this helper, and the calling test goes on. The trace names the path,
// as one test calls this several times.
void expect_protected(const fs::path& path) {
  SCOPED_TRACE(path.string());
  auto moved = move_to_trash(path);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(), kTrashRefusesProtected);
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
}

void expect_moved(const fs::path& path) {
  SCOPED_TRACE(path.string());
  auto moved = move_to_trash(path);
  ASSERT_TRUE(moved.has_value()) << moved.error().chain();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(MoveToTrash, AHomeNamedThroughALinkIsProtectedAtBothPlacesButAnotherLinkToItIsNot) {
  TempDir work;
  fs::create_directories(work / "volume" / "me" / "project" / "old");
  fs::create_directory_symlink(work / "volume" / "me", work / "home-link");
  fs::create_directory_symlink(work / "volume" / "me", work / "other-link");
  ScopedVariable home("HOME", work / "home-link");

  // HOME is spelled through home-link but lies at volume/me, so both are protected, along with the
  // folders above them. The folder "old" lies below the home and may go. other-link is just a link
  // to the home: moving it takes the link and leaves its target.
  expect_protected(work / "home-link");
  expect_protected(work / "volume" / "me");
  expect_protected(work / "volume");
  expect_protected(work.path());
  expect_moved(work / "volume" / "me" / "project" / "old");
  expect_moved(work / "other-link");
  EXPECT_TRUE(fs::is_directory(work / "volume" / "me" / "project"));
}

TEST(MoveToTrash, TheWorkingTemporaryAndAppDataDirectoriesAndTheirAncestorsAreProtected) {
  TempDir work;
  fs::create_directories(work / "cwd" / "here");
  fs::create_directories(work / "tmp" / "inner");
  fs::create_directories(work / "app" / "data" / "sandboxes" / "one");
  {
    // Declared after the TempDir, so the old working directory is back before the folder is
    // deleted.
    ScopedWorkingDirectory cwd(work / "cwd" / "here");
    expect_protected(work / "cwd" / "here");
    expect_protected(work / "cwd");
  }
  {
    ScopedVariable tmpdir("TMPDIR", work / "tmp" / "inner");
    expect_protected(work / "tmp" / "inner");
    expect_protected(work / "tmp");
  }
  {
    ScopedVariable app_home(kAppHomeVariable.data(), work / "app" / "data");
    expect_protected(work / "app" / "data");
    expect_protected(work / "app");
    // Protection reaches the directory and its ancestors, not what lies inside it.
    expect_moved(work / "app" / "data" / "sandboxes" / "one");
  }
  // Outside those scopes nothing of them is protected any more.
  expect_moved(work / "cwd");
  expect_moved(work / "tmp");
}

// A protected directory spelled with ".." keeps every folder of its spelling
// and of its real location protected; a folder it only passes through with
// ".." is protected too, as the walk over its spelling names it.
TEST(MoveToTrash, ProtectedDirectoriesSpelledWithDotDotStayProtected) {
  struct Case {
    const char* variable;
    std::string spelled;               // below the work folder
    std::vector<std::string> guarded;  // below the work folder
    std::string movable;               // below the work folder
  };
  // In the first row HOME is "a/b/../c": walking the spelling names a and a/b, and the real place
  // is a/c, so these three are guarded. a/c/project lies below the home and is free.
  const std::vector<Case> cases = {
      {"HOME", "a/b/../c", {"a/b", "a/c", "a"}, "a/c/project"},
      {"TMPDIR", "t/x/../y/inner", {"t/x", "t/y/inner", "t/y", "t"}, "t/other"},
      // Not created yet: the folder it would land in is protected still.
      {kAppHomeVariable.data(), "q/x/../y/not-yet", {"q/x", "q/y", "q"}, "q/z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    TempDir work;
    // The folders have to exist before the variable names them, as ".." can only be followed
    // through a real folder. In the last row "not-yet" is deliberately left out.
    for (const auto& folder : c.guarded) fs::create_directories(work / folder);
    fs::create_directories(work / c.movable);
    ScopedVariable variable(c.variable, work.path().string() + "/" + c.spelled);
    for (const auto& folder : c.guarded) expect_protected(work / folder);
    expect_protected(work.path());
    expect_moved(work / c.movable);
  }
}

TEST(MoveToTrash, ANameThatIsNotUtf8IsRefusedAndStays) {
  TempDir work;
  // The byte 0xff occurs in no valid UTF-8 text, though Linux file systems commonly accept it in a
  // name.
  const fs::path odd = work.path() / std::string("report-\xff.txt");
  write_file(odd, "bytes");
  auto moved = move_to_trash(odd);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(), kTrashPathNotUtf8);
  EXPECT_EQ(read_file(odd), "bytes");
}

}  // namespace
}  // namespace quorvel::desktop

int main(int argc, char** argv) {
  auto home = std::make_unique<quorvel::testing::TempDir>();
  // A borrowed pointer: the unique_ptr keeps the folder until main returns, which is after the
  // last test.
  quorvel::desktop::fake_home = home.get();
  ::setenv("HOME", home->path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home->path() / "data").c_str(), 1);
  // GLib reads them once, at its first look: make that now, so a test that
  // changes HOME or TMPDIR for a while is not what GIO keeps.
  (void)g_get_home_dir();
  (void)g_get_user_data_dir();
  (void)g_get_tmp_dir();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
