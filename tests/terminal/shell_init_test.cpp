/*
 * Checks how the shell integration scripts are put on disk for zsh, bash and fish, and how
 * failures are worded. Each prepare function creates its folders, writes only what differs and
 * returns an error that names the path. A new file is written under a temporary name and renamed
 * into place. The last test runs a real fish to show that its script acts only inside the
 * application's terminals.
 */
#include "terminal/shell_init.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace quorvel::terminal {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

TEST(ShellInitTest, FilesAreWrittenOnlyWhenTheyDiffer) {
  TempDir dir;
  auto folder = prepare_zsh_integration(dir.path());
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(*folder, dir / "zsh");
  for (const auto& [name, role] : {std::pair{".zshenv", "zshenv"},
                                   {".zprofile", "zprofile"},
                                   {".zshrc", "zshrc"},
                                   {".zlogin", "zlogin"}}) {
    // `rfind` from position 0 matches at the very start or not at all, so this tests for the first
    // line.
    std::string text = read_file(*folder / name);
    EXPECT_EQ(text.rfind(std::string("# quorvel-shell-integration (") + role + ")\n", 0), 0u)
        << name;
  }
  // Unchanged files keep their times; one edited by hand is put back.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // Times are set a day back so that any rewrite shows as a newer time, however coarse the file
  // system's clock is.
  for (const auto& script : zsh_scripts())
    fs::last_write_time(*folder / script.file_name, old_time);
  write_file(*folder / ".zshrc", "edited\n");
  // Editing the file renewed its time, so it is set back again; a change seen below can then only
  // come from the second prepare call.
  fs::last_write_time(*folder / ".zshrc", old_time);
  ASSERT_TRUE(prepare_zsh_integration(dir.path()));
  EXPECT_EQ(fs::last_write_time(*folder / ".zshenv"), old_time);
  EXPECT_NE(fs::last_write_time(*folder / ".zshrc"), old_time);
  // Index 2 is the `.zshrc` entry, so the order of `zsh_scripts()` matters here.
  EXPECT_EQ(read_file(*folder / ".zshrc"), std::string(zsh_scripts()[2].contents));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(*folder), fs::directory_iterator()), 4);

  auto rc = prepare_bash_integration(dir.path());
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, dir / "bash" / "bashrc");
  EXPECT_EQ(read_file(*rc), std::string(bash_script()));

  // Neither the home folder given here nor the levels below it exist yet; the call creates them
  // all.
  ASSERT_TRUE(prepare_fish_integration(dir / "home"));
  EXPECT_EQ(read_file(dir / "home" / ".config" / "fish" / "conf.d" / "quorvel.fish"),
            std::string(fish_script()));
}

TEST(ShellInitTest, FailuresNameThePathAndTheSystemsReason) {
  TempDir dir;
  // A plain file stands where the parent folder should be, so creating "bash" below it fails with
  // ENOTDIR, number 20 on Linux.
  write_file(dir / "file", "x");
  auto under_file = prepare_bash_integration(dir / "file");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().text(),
            "create " + (dir / "file" / "bash").string() + ": Not a directory (os error 20)");

  // A folder in the file's place: the rename cannot replace it.
  fs::create_directories(dir / "zsh" / ".zshenv" / "inside");
  auto blocked = prepare_zsh_integration(dir.path());
  ASSERT_FALSE(blocked);
  const std::string text = blocked.error().text();
  // The temporary name is the target's name, a dot, a part that is not checked here, and ".tmp".
  // Only the fixed pieces on either side are compared.
  EXPECT_EQ(text.rfind("rename " + (dir / "zsh" / ".zshenv").string() + ".", 0), 0u) << text;
  EXPECT_NE(text.find(".tmp -> " + (dir / "zsh" / ".zshenv").string() + ": "), std::string::npos)
      << text;
  // The temporary file was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "zsh"), fs::directory_iterator()), 1);
}

TEST(ShellInitTest, TheFishFileLeavesAFishOutsideTheApplicationAlone) {
  if (::access("/usr/bin/fish", X_OK) != 0) GTEST_SKIP() << "fish is not installed";
  TempDir dir;
  write_file(dir / "quorvel.fish", std::string(fish_script()));
  // The probe sources the script in a fish without any configuration and asks whether the prompt
  // function is now defined. Its answer goes to a file, as `std::system` returns only the status.
  const std::string probe = "fish --no-config -c 'source " + (dir / "quorvel.fish").string() +
                            "; functions -q __quorvel_install_prompt; and echo installed; or echo "
                            "untouched' > " +
                            (dir / "out").string();
  // The variable is removed explicitly, so the result is the same when the tests themselves run in
  // one of the application's terminals.
  ASSERT_EQ(std::system(("env -u QUORVEL_TERMINAL " + probe).c_str()), 0);
  EXPECT_EQ(read_file(dir / "out"), "untouched\n");
  ASSERT_EQ(std::system(("env QUORVEL_TERMINAL=1 " + probe).c_str()), 0);
  EXPECT_EQ(read_file(dir / "out"), "installed\n");
}

}  // namespace
}  // namespace quorvel::terminal
