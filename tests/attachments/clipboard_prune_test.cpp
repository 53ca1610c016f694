// Pasted pictures older than 30 days leave together in one Trash item; a
// staging folder an earlier run left goes first; folders, links and newer
// pictures stay.
#include "attachments/clipboard_prune.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>

#include "testing/temp_dir.h"

namespace quorvel::attachments {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

void age(const fs::path& path, system_clock::time_point when) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  struct utimbuf times {
    static_cast<time_t>(seconds), static_cast<time_t>(seconds)
  };
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(ClipboardPrune, OldPicturesLeaveTogetherAndTheRestStays) {
  quorvel::testing::TempDir app;
  const fs::path clipboard = app / "attachments" / "clipboard";
  fs::create_directories(clipboard / "folder");
  const auto now = system_clock::now();
  for (auto [name, days] :
       {std::pair{"a.png", 31}, {"b.png", 40}, {"c.png", 45}, {"new.png", 29}}) {
    quorvel::testing::write_file(clipboard / name, "x");
    age(clipboard / name, now - std::chrono::hours(24 * days));
  }
  fs::create_symlink(clipboard / "a.png", clipboard / "link.png");
  age(clipboard / "folder", now - std::chrono::hours(24 * 90));
  fs::create_directories(app / "attachments" / "clipboard-expired-left");

  std::vector<fs::path> trashed;
  std::vector<std::vector<std::string>> contents;
  const TrashMove trash = [&](const fs::path& path) -> Result<void> {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path))
      names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    contents.push_back(names);
    trashed.push_back(path);
    fs::remove_all(path);
    return ok();
  };
  auto moved = prune_clipboard_pictures(app.path(), now, trash);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, 3u);
  ASSERT_EQ(trashed.size(), 2u);
  EXPECT_EQ(trashed[0].filename(), "clipboard-expired-left");
  EXPECT_TRUE(trashed[1].filename().string().starts_with("clipboard-expired-"));
  EXPECT_EQ(contents[1], (std::vector<std::string>{"a.png", "b.png", "c.png"}));
  for (auto kept : {"new.png", "folder", "link.png"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(clipboard / kept))) << kept;

  // A failed Trash move keeps the staging folder for the next run; no
  // attachments folder at all is nothing to do.
  quorvel::testing::write_file(clipboard / "d.png", "x");
  age(clipboard / "d.png", now - std::chrono::hours(24 * 60));
  auto refused = prune_clipboard_pictures(app.path(), now, [](const fs::path&) -> Result<void> {
    return fail(std::string("the Trash is full"));
  });
  ASSERT_FALSE(refused);
  bool staged = false;
  for (const auto& e : fs::directory_iterator(app / "attachments"))
    staged |= e.path().filename().string().starts_with("clipboard-expired-");
  EXPECT_TRUE(staged);
  quorvel::testing::TempDir empty;
  EXPECT_EQ(*prune_clipboard_pictures(empty.path(), now, trash), 0u);
  // A clipboard folder that cannot be listed is a failure, not an empty one.
  fs::create_directories(empty / "attachments");
  quorvel::testing::write_file(empty / "attachments" / "clipboard", "not a folder");
  auto unlisted = prune_clipboard_pictures(empty.path(), now, trash);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().chain(), Error::from_errno(ENOTDIR).chain());
}

}  // namespace
}  // namespace quorvel::attachments
