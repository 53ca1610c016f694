// The checks of a pasted picture, in their order, and where it is kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "attachments/commands.h"
#include "testing/temp_dir.h"

namespace quorvel::attachments {
namespace {

// Covers three steps of handling attachments: judging a pasted picture's header and size, writing
// it to disk, and describing paths handed over by the user. The first is checked with plain values
// alone, the other two against a temporary directory. The error rows that break two rules at once
// fix which check comes first: an oversized "tiff" is answered with the size sentence, not the
// extension one.
TEST(ClipboardPicture, ChecksTheHeaderThenTheSizeThenTheExtension) {
  const struct {
    // No header and an empty one get different answers: nullopt counts as missing, "" as an
    // unsupported extension.
    std::optional<std::string> header;
    std::uint64_t size;
    std::string answer;  // the extension, or the sentence
    bool ok;
  } cases[] = {
      {"PNG", 10, "png", true},
      {"jpeg", 10, "jpeg", true},
      {"TIFF", 10, "unsupported image extension: TIFF", false},
      {"", 10, "unsupported image extension: ", false},
      {std::nullopt, 10, std::string(kMissingExtensionHeader), false},
      {"p\x01g", 10, std::string(kMissingExtensionHeader), false},
      {"png", kClipboardPictureMaxBytes, "png", true},
      {"png", kClipboardPictureMaxBytes + 1,
       "This image is 32.0 MB; pasted images are limited to 32 MB.", false},
      {"tiff", kClipboardPictureMaxBytes + 1,
       "This image is 32.0 MB; pasted images are limited to 32 MB.", false},
  };
  for (const auto& c : cases) {
    auto checked = check_clipboard_image(c.header, c.size);
    // Stops here on a mismatch, since the next line reads either the value or the error depending
    // on c.ok.
    ASSERT_EQ(checked.has_value(), c.ok) << c.answer;
    EXPECT_EQ(c.ok ? *checked : checked.error().text(), c.answer);
  }
}

TEST(ClipboardPicture, EveryPasteIsANewPrivateFile) {
  testing::TempDir dir;
  const auto folder = dir.path() / "attachments" / "clipboard";
  auto first = save_clipboard_picture(folder, "png", "same bytes");
  auto second = save_clipboard_picture(folder, "png", "same bytes");
  ASSERT_TRUE(first && second);
  // Extension and bytes are equal in both calls, so the names cannot come from the content alone.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(testing::read_file(*first), "same bytes");
  struct stat status {};
  ASSERT_EQ(::stat(first->c_str(), &status), 0);
  // st_mode also holds the file type; the mask leaves just the permission bits.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(AttachmentList, DescribesHandedOverPathsInOrderAndLeavesOutTheRest) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "notes.txt", "hello");
  std::filesystem::create_directory(dir.path() / "folder");
  const auto list = read_attachment_list(
      {(dir.path() / "folder").string(), (dir.path() / "missing").string(), "/etc/hostname",
       (dir.path() / "notes.txt").string()},
      [&](const std::filesystem::path& path) { return path_inside_folder(path, dir.path()); });
  // Of four paths, the missing one and /etc/hostname, which the predicate rejects, are gone.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["isFolder"], true);
  EXPECT_EQ(list[0]["size"], 0u);
  EXPECT_EQ(list[1]["name"], "notes.txt");
  EXPECT_EQ(list[1]["size"], 5u);
  EXPECT_EQ(list[1]["mimeType"], nullptr);
  EXPECT_TRUE(read_attachment_list({}, {}).empty());

  // A link inside the folder to a file outside it is judged by its target.
  std::filesystem::create_symlink("/etc/hostname", dir.path() / "escape");
  EXPECT_FALSE(path_inside_folder(dir.path() / "escape", dir.path()));
}

}  // namespace
}  // namespace quorvel::attachments
