// Project folders on a temporary home: the generated names for a clock
// reading, what counts as taken, and the refusals of a typed name.
#include "projects/project_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

// The names seed 0 gives, in order of the try number. The first test indexes this list up to
// kQuickStartTries, so it needs at least that many entries, and the test where every name is taken
// counts on exactly twelve.
const std::vector<std::string> kSeedZeroNames = {
    "amber-brook", "tide-ledge",  "ridge-shift",  "pebble-grove", "meadow-point", "kelp-vale",
    "flint-islet", "cedar-shift", "willow-grove", "spruce-point", "quiet-vale",   "north-islet"};

TEST(QuickStartFolder, SeedZeroTriesTheNamesInOrder) {
  for (unsigned i = 0; i < kQuickStartTries; ++i)
    EXPECT_EQ(quick_start_name(0, i), kSeedZeroNames[i]);
  // The epoch itself gives seed 0, and so does a reading five seconds before it: a negative count
  // must not wrap round to a huge unsigned seed.
  EXPECT_EQ(folder_seed(std::chrono::system_clock::time_point{}), 0u);
  EXPECT_EQ(folder_seed(std::chrono::system_clock::time_point{} - std::chrono::seconds(5)), 0u);
  // A present-day reading needs more than 64 bits of room after the steps.
  const FolderSeed big = ~FolderSeed{0} - 5;
  // The seed lies five below the largest value of its type, so adding try number 11 to it would
  // run past the end. Only the presence of a name is checked, not which one.
  EXPECT_FALSE(quick_start_name(big, 11).empty());
}

TEST(QuickStartFolder, CreatesTheRootAndSkipsTakenNames) {
  TempDir home;
  auto first = quick_start_folder_in(home.path(), 0);
  ASSERT_TRUE(first) << first.error().chain();
  // Resolved only after the first call, since canonical throws while the folder does not exist.
  const fs::path root = fs::canonical(home / "Documents/quorvel");
  EXPECT_EQ(*first, (root / "amber-brook").string());

  // A file named like the next candidate counts as taken too.
  write_file(root / "tide-ledge", "");
  // The same seed starts again at the first name: amber-brook is taken by the folder from the
  // first call and tide-ledge by the file, so the third name wins.
  auto third = quick_start_folder_in(home.path(), 0);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, (root / "ridge-shift").string());
}

TEST(QuickStartFolder, AllNamesTakenFailsWithoutCreatingAnything) {
  TempDir home;
  const fs::path root = home / "Documents/quorvel";
  for (const auto& name : kSeedZeroNames) fs::create_directories(root / name);
  auto result = quick_start_folder_in(home.path(), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "could not pick an unused folder name");
  // Still the twelve folders made above, so no thirteenth was created under some other name.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 12);
}

TEST(QuickStartFolder, AnUncreatableRootIsNamed) {
  TempDir home;
  write_file(home / "Documents", "a file where the folder should be");
  auto result = quick_start_folder_in(home.path(), 0);
  ASSERT_FALSE(result);
  // The sentence names the whole root, although the component that blocks it is Documents.
  EXPECT_EQ(result.error().text(), "could not create " + (home / "Documents/quorvel").string());
}

TEST(CreateProjectFolder, RefusesBadNamesBeforeCreatingAnything) {
  TempDir root;
  // Neither "not" nor "not/yet" exists, so the check after the loop shows that a refusal comes
  // before any part of the parent is created.
  const std::string parent = (root / "not/yet").string();
  struct Case {
    std::string name;
    const char* message;
  };
  // Names are judged after trimming, Unicode spaces included: a tab with U+3000 counts as empty
  // and " .. " as "..". The last name is built with its length of 3, because a plain literal would
  // end at the null byte and leave the acceptable name "a".
  const Case cases[] = {
      {"", "Give the folder a name."},
      {" \t\u3000", "Give the folder a name."},
      {".", "That name is not a folder name."},
      {" .. ", "That name is not a folder name."},
      {"/", "A folder name cannot contain a path."},
      {"a/b", "A folder name cannot contain a path."},
      {"a\\b", "A folder name cannot contain a path."},
      {std::string("a\0b", 3), "A folder name cannot contain a path."},
  };
  for (const auto& c : cases) {
    auto result = create_project_folder(parent, c.name);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.message) << c.name;
  }
  EXPECT_FALSE(fs::exists(root / "not"));
}

TEST(CreateProjectFolder, CreatesTheParentChainAndRefusesAnExistingName) {
  TempDir root;
  // The no-break space in front and the space behind are trimmed, so the folder is called "app".
  auto created = create_project_folder((root / "a/b/c").string(), "\u00a0app ");
  ASSERT_TRUE(created) << created.error().chain();
  EXPECT_EQ(*created, fs::canonical(root / "a/b/c/app").string());

  write_file(root / "a/b/c/app/keep", "x");
  auto again = create_project_folder((root / "a/b/c").string(), "app");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "A folder named app already exists there.");
  EXPECT_TRUE(fs::exists(root / "a/b/c/app/keep"));

  write_file(root / "plain", "x");
  auto under_file = create_project_folder((root / "plain").string(), "x");
  ASSERT_FALSE(under_file);
  // The parent is a plain file, so creating it is what fails and the sentence names the parent,
  // not the new folder below it.
  EXPECT_EQ(under_file.error().text(), "could not create " + (root / "plain").string());
}

}  // namespace
}  // namespace quorvel::projects
