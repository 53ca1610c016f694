// Installing a release beside the running one and switching "current".
#include "updater/linux_install.h"

#include <gtest/gtest.h>

#include "release_fixture.h"

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;

// Members are built in the order they stand: the temporary folder first, then `root` as a path
// inside it, then `executable`, whose initialiser writes release 1.2.3 to disk. Moving
// `executable` above the others would build the install from unset paths.
class LinuxInstallTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path root = dir / "install";
  fs::path executable = testing::make_installed_release(root, "1.2.3");
};

TEST_F(LinuxInstallTest, FindsTheLayoutOnlyInsideAnInstall) {
  auto layout = find_install_layout(executable);
  ASSERT_TRUE(layout) << layout.error().text();
  EXPECT_EQ(layout->root, root);
  EXPECT_EQ(layout->running_release, root / "versions/1.2.3");
  // The first path lies outside `root` altogether. The second lies inside the version folder but
  // skips `bin`, so being somewhere below `root` is not enough.
  for (const fs::path& outside : {dir / "bin/quorvel", root / "versions/1.2.3/quorvel"}) {
    auto found = find_install_layout(outside);
    ASSERT_FALSE(found) << outside;
    EXPECT_EQ(found.error().text(), kOutsideInstallText);
  }
}

TEST_F(LinuxInstallTest, InstallsBesideTheRunningReleaseAndSwitchesCurrent) {
  auto archive = testing::read_file(testing::make_release_archive(dir.path(), "1.3.0"));
  auto layout = *find_install_layout(executable);
  auto relaunch = install_linux_release(layout, archive, "1.3.0");
  ASSERT_TRUE(relaunch) << relaunch.error().chain();
  EXPECT_EQ(*relaunch, root / "current/bin/quorvel");
  // read_symlink gives the text stored in the link, so this also holds the target to being
  // relative to `root`, not absolute.
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/1.3.0"));
  EXPECT_EQ(testing::read_file(root / "current/share/notes.txt"), "release 1.3.0\n");
  // The archive's leading `quorvel/` folder is dropped on unpacking: its entry `quorvel/notes.txt`
  // ends up as `versions/1.3.0/notes.txt`.
  EXPECT_EQ(fs::read_symlink(root / "versions/1.3.0/notes.txt"), fs::path("share/notes.txt"));
  EXPECT_EQ(fs::status(root / "versions/1.3.0").permissions(), fs::perms(0755));
  // The running release stays until the new one has started.
  EXPECT_TRUE(fs::exists(executable));
  // `layout` was read before the switch, so its running release is still 1.2.3 while `current`
  // already leads to 1.3.0. Neither may go, and nothing is pruned.
  EXPECT_TRUE(prune_previous_releases(layout).empty());

  // Resolving the link gives `versions/1.3.0/bin/quorvel`, the path the new release would have as
  // a running program. From that layout 1.2.3 is neither running nor current, so the next prune
  // removes it.
  auto started = *find_install_layout(fs::canonical(root / "current/bin/quorvel"));
  auto removed = prune_previous_releases(started);
  EXPECT_EQ(removed, std::vector<fs::path>{root / "versions/1.2.3"});
  EXPECT_FALSE(fs::exists(executable));
}

TEST_F(LinuxInstallTest, RefusedArchivesLeaveTheRunningReleaseCurrent) {
  auto traversal = testing::read_file(testing::make_traversal_archive(dir.path()));
  auto layout = *find_install_layout(executable);
  struct Case {
    std::string name;
    std::string archive;
    // Only the start of the message is compared, so its tail may vary.
    std::string error_start;
  };
  const Case cases[] = {
      {"traversal", traversal,
       "The update archive was refused: its entry `quorvel/../../escaped.txt`"},
      {"not an archive", "plain bytes", "Unrecognized archive format"},
      {"no program", testing::read_file([&] {
         // This archive is well formed but holds just `quorvel/share`, so the refusal comes from
         // the missing program and not from the unpacking.
         auto path = dir / "empty.tar.gz";
         fs::create_directories(dir / "e/quorvel/share");
         EXPECT_TRUE(testing::run_tool(
             {"tar", "-czf", path.string(), "-C", (dir / "e").string(), "quorvel"}));
         return path;
       }()),
       "The update archive holds no program at bin/quorvel"},
  };
  for (const auto& c : cases) {
    auto installed = install_linux_release(layout, c.archive, "1.3.0");
    ASSERT_FALSE(installed) << c.name;
    EXPECT_TRUE(installed.error().text().starts_with(c.error_start))
        << c.name << ": " << installed.error().text();
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/1.2.3")) << c.name;
    EXPECT_FALSE(fs::exists(root / "versions/1.3.0")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "escaped.txt")) << c.name;
    // With `quorvel` standing for `root/versions/1.3.0`, the entry `../../escaped.txt` would land
    // here.
    EXPECT_FALSE(fs::exists(root / "escaped.txt")) << c.name;
    // No unpacking folder is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "versions"), fs::directory_iterator()), 1)
        << c.name;
  }
}

TEST_F(LinuxInstallTest, LinksMayNotLeadOutOfTheRelease) {
  const std::string script =
      "import io, sys, tarfile\n"
      "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
      "    info = tarfile.TarInfo('quorvel/bin/quorvel'); info.size = 3; info.mode = 0o755\n"
      "    t.addfile(info, io.BytesIO(b'#!\\n'))\n"
      "    link = tarfile.TarInfo('quorvel/lib'); link.type = tarfile.SYMTYPE; link.linkname = "
      "sys.argv[2]\n"
      "    t.addfile(link)\n"
      "    info = tarfile.TarInfo('quorvel/lib/planted'); info.size = 1\n"
      "    t.addfile(info, io.BytesIO(b'x'))\n";
  auto layout = *find_install_layout(executable);
  // From `root/versions/1.3.0` the first target climbs to `dir`, and the second is absolute. `bin`
  // stays inside the release, yet the archive is refused too, because its last entry,
  // `quorvel/lib/planted`, would be written through the link.
  for (std::string target : {"../../..", "/tmp", "bin"}) {
    auto path = dir / "links.tar.gz";
    ASSERT_TRUE(testing::run_tool({"python3", "-c", script, path.string(), target}));
    auto installed = install_linux_release(layout, testing::read_file(path), "1.3.0");
    ASSERT_FALSE(installed) << target;
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/1.2.3"));
    EXPECT_FALSE(fs::exists(root / "versions/1.2.3/bin/planted")) << target;
  }
}

}  // namespace
}  // namespace quorvel::updater
