#include "platform/desktop/trash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/temp_dir.h"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Set by main before any test (and so before GIO's first look at them).
TempDir* fake_home = nullptr;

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
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / name)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(trash_dir() / "files" / name)));
    auto info = read_file(trash_dir() / "info" / (std::string(name) + ".trashinfo"));
    EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
    EXPECT_NE(info.find("Path=" + (work / name).string() + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
  }
  EXPECT_EQ(read_file(trash_dir() / "files" / "notes.txt"), "keep me");
  EXPECT_EQ(read_file(trash_dir() / "files" / "folder" / "inner" / "data.json"), "{}");
  EXPECT_TRUE(fs::is_symlink(trash_dir() / "files" / "link"));
  EXPECT_EQ(read_file(work / "target.txt"), "target");  // a link's target stays
}

TEST(MoveToTrash, AMissingPathFailsWithASentenceNamingIt) {
  TempDir work;
  auto missing = work / "gone.txt";
  auto moved = move_to_trash(missing);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(),
            "could not move " + missing.string() + " to the Trash because it does not exist");
  EXPECT_EQ(moved.error().os_error(), ENOENT);
}

TEST(MoveToTrash, AMountWithoutATrashFailsAndLeavesTheItem) {
  // /proc has no Trash and none can be made there.
  auto moved = move_to_trash("/proc/self/comm");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(), "could not move /proc/self/comm to the Trash");
  ASSERT_NE(moved.error().cause(), nullptr);
  EXPECT_FALSE(moved.error().cause()->text().empty());
  EXPECT_TRUE(fs::exists("/proc/self/comm"));
}

}  // namespace
}  // namespace quorvel::desktop

int main(int argc, char** argv) {
  auto home = std::make_unique<quorvel::testing::TempDir>();
  quorvel::desktop::fake_home = home.get();
  ::setenv("HOME", home->path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home->path() / "data").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
