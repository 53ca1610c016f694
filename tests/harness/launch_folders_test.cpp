// The start-up sweep of launch folders against real processes: the folder
// of a process that was killed goes with the secret it still holds; those
// of this process and of a live one stay whatever their age; an earlier
// build's folder goes only when empty, and what is not a launch folder stays.
#include "harness/launch_folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "harness/launch_arguments.h"
#include "platform/process/child.h"
#include "platform/process/command.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;

ProcessIdentity identity_of(pid_t pid) {
  auto found = inspect_process(pid);
  EXPECT_TRUE(found && *found) << pid;
  return found && *found ? **found : ProcessIdentity{};
}

TEST(LaunchFolderSweep, OnlyTheFoldersOfProcessesThatAreGoneGo) {
  testing::TempDir dir;
  const auto root = dir.path() / kLaunchFolder;

  auto own = new_launch_folder(dir.path(), "task-own");
  ASSERT_TRUE(own) << own.error().chain();
  EXPECT_EQ(own->parent_path(), root);
  EXPECT_TRUE(own->filename().string().starts_with("task-own-"));

  auto live = process::spawn(process::Command("sleep").arg("120"));
  ASSERT_TRUE(live) << live.error().chain();
  const auto live_folder = root / launch_folder_name("task-live", identity_of(live->pid()));

  auto killed = process::spawn(process::Command("sleep").arg("120"));
  ASSERT_TRUE(killed) << killed.error().chain();
  const auto killed_folder = root / launch_folder_name("task-killed", identity_of(killed->pid()));
  ASSERT_TRUE(killed->kill_group(SIGKILL));
  ASSERT_TRUE(killed->wait());

  // The same pid with another start time is another process.
  auto reused = identity_of(::getpid());
  reused.started_usec += 1;
  const auto reused_folder = root / launch_folder_name("probe", reused);

  const auto empty_legacy = root / "task-old-0190a1b2-0000-4000-8000-000000000001";
  const auto kept_legacy = root / "title-0190a1b2-0000-4000-8000-000000000002";
  const auto not_ours = root / "notes.v2";
  for (const auto& folder :
       {live_folder, killed_folder, reused_folder, empty_legacy, kept_legacy, not_ours})
    fs::create_directories(folder);
  testing::write_file(killed_folder / "providers.json", "[\"key\"]");
  testing::write_file(kept_legacy / "providers.json", "[]");

  EXPECT_EQ(sweep_stale_launch_folders(dir.path()), 3u);
  EXPECT_TRUE(fs::exists(*own));
  EXPECT_TRUE(fs::exists(live_folder));
  EXPECT_FALSE(fs::exists(killed_folder));
  EXPECT_FALSE(fs::exists(reused_folder));
  EXPECT_FALSE(fs::exists(empty_legacy));
  EXPECT_TRUE(fs::exists(kept_legacy));
  EXPECT_TRUE(fs::exists(not_ours));

  ASSERT_TRUE(live->kill_group(SIGKILL));
  ASSERT_TRUE(live->wait());
  EXPECT_EQ(sweep_stale_launch_folders(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(live_folder));
  EXPECT_EQ(sweep_stale_launch_folders(dir.path() / "nowhere"), 0u);
}

}  // namespace
}  // namespace quorvel::harness
