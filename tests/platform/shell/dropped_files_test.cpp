// Files dropped onto the page: which addresses name a file here, and that
// only the drop, not a drag over the window, lets the page read them.
#include "platform/shell/dropped_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;

TEST(DroppedFiles, OnlyAFileAddressOfThisComputerNamesALocalPath) {
  struct Case {
    std::string_view uri;
    std::optional<fs::path> path;
  };
  const Case cases[] = {
      {"file:///home/me/notes.md", fs::path("/home/me/notes.md")},
      {"file://localhost/home/me/a.txt", fs::path("/home/me/a.txt")},
      {"FILE:///tmp/x", fs::path("/tmp/x")},
      {"file:///home/me/My%20Report%231.pdf", fs::path("/home/me/My Report#1.pdf")},
      {"file:///home/me/%C3%A9t%C3%A9", fs::path("/home/me/\xC3\xA9t\xC3\xA9")},
      {"file://otherhost/home/me/a.txt", std::nullopt},
      {"https://example.com/a.txt", std::nullopt},
      {"smb://server/share/a.txt", std::nullopt},
      {"/home/me/a.txt", std::nullopt},
      {"file:home/me/a.txt", std::nullopt},
      {"file:///home/me/../../etc/shadow", std::nullopt},
      {"file:///home/me/%2E%2E/x", std::nullopt},
      {"file:///home/me/a%00b", std::nullopt},
      {"file:///home/me/a%2", std::nullopt},
      {"file:///home/me/a%zz", std::nullopt},
      {"file:///home/me/a.txt?x=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_file_path(c.uri), c.path) << c.uri;
}

TEST(DroppedFiles, TheDropAloneLetsThePageReadWhatWasDragged) {
  testing::TempDir dir;
  const fs::path report = dir.path() / "report.txt";
  const fs::path folder = dir.path() / "photos";
  const fs::path other = dir.path() / "other.txt";
  fs::create_directories(folder / "2026");
  for (const auto& file : {report, folder / "2026" / "a.png", other})
    testing::write_file(file, "x");
  const auto uri = [](const fs::path& path) { return "file://" + path.string(); };

  AssetScope scope;
  DroppedFiles drops(scope);
  int first = 0, second = 0, third = 0;
  // Dragged over the window and away: nothing becomes readable.
  drops.offered(&first, {uri(other)});
  EXPECT_FALSE(scope.is_allowed(other));
  // Dragged over and dropped: a file and everything in a folder.
  drops.offered(&second, {uri(report), "https://example.com/x", uri(folder)});
  EXPECT_FALSE(scope.is_allowed(report));
  drops.dropped(&second);
  EXPECT_TRUE(scope.is_allowed(report));
  EXPECT_TRUE(scope.is_allowed(folder / "2026" / "a.png"));
  EXPECT_FALSE(scope.is_allowed(other));
  // A drop whose data comes after it lets that data in, and nothing held
  // from an earlier drag.
  drops.offered(&first, {uri(other)});
  drops.dropped(&third);
  EXPECT_FALSE(scope.is_allowed(other));
  const fs::path late = dir.path() / "late.txt";
  testing::write_file(late, "x");
  drops.offered(&third, {uri(late)});
  EXPECT_TRUE(scope.is_allowed(late));
  EXPECT_FALSE(scope.is_allowed(other));
  // Once let in, the next drag over the window starts from nothing.
  drops.offered(&third, {uri(other)});
  EXPECT_FALSE(scope.is_allowed(other));
}

}  // namespace
}  // namespace quorvel::shell
