// Documents on real files: read whole within 1 MiB, saved through a
// temporary sibling that never stays behind, refused as stale when the file
// moved on, kept in place when the folder refuses new files.
#include "projects/files/documents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_dir.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;
// Reports success without moving anything, for saves whose outcome should not depend on a trash.
const DocumentTrash kNoTrash = [](const fs::path&) -> Result<void> { return ok(); };

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A directory is iterated in no fixed order, so the names are sorted before they are compared.
  std::ranges::sort(out);
  return out;
}

TEST(Documents, ReadsAndRefusalsSayWhatTheyAre) {
  quorvel::testing::TempDir dir;
  quorvel::testing::write_file(dir / "empty.md", "");
  // The limit itself is still readable; one byte more, in the next file, is refused.
  quorvel::testing::write_file(dir / "limit.txt", std::string(kDocumentLimit, 'a'));
  quorvel::testing::write_file(dir / "over.txt", std::string(kDocumentLimit + 1, 'a'));
  // The length is given explicitly and covers all nine bytes. The first one, 0x89, cannot start a
  // UTF-8 sequence.
  quorvel::testing::write_file(dir / "picture.png", std::string("\x89PNG\r\n\x1a\n\xff", 9));
  fs::create_symlink(dir / "empty.md", dir / "link.md");
  EXPECT_EQ(*read_document(dir / "empty.md"), "");
  EXPECT_EQ(read_document(dir / "limit.txt")->size(), kDocumentLimit);
  const struct {
    fs::path path;
    std::string_view error;
  } refusals[] = {{dir / "over.txt", kDocumentTooLarge},
                  {dir / "picture.png", kNotUtf8},
                  {dir.path(), kNothingToShow},
                  {dir / "absent.md", kNoFileHere}};
  for (const auto& r : refusals) EXPECT_EQ(read_document(r.path).error().text(), r.error) << r.path;
  EXPECT_EQ(save_document(dir.path(), "x", std::nullopt, kNoTrash).error().text(),
            kNothingToSaveOver);
  // A save checks the new text against the same limit as a read. Without an expected text there is
  // no stale check that could answer first.
  EXPECT_EQ(
      save_document(dir / "empty.md", std::string(kDocumentLimit + 1, 'b'), std::nullopt, kNoTrash)
          .error()
          .text(),
      kDocumentTooLarge);
}

TEST(Documents, ASaveReplacesTheFileUnlessItMovedOn) {
  quorvel::testing::TempDir dir;
  quorvel::testing::write_file(dir / "notes.md", "first\n");
  ::chmod((dir / "notes.md").c_str(), 0640);
  fs::create_symlink(dir / "notes.md", dir / "link.md");

  // The save follows the link and replaces notes.md. Renaming the temporary file over link.md
  // would turn the link into a plain file.
  EXPECT_EQ(*save_document(dir / "link.md", "second\n", std::string("first\n"), kNoTrash), "saved");
  EXPECT_EQ(quorvel::testing::read_file(dir / "notes.md"), "second\n");
  EXPECT_TRUE(fs::is_symlink(dir / "link.md"));
  struct stat info {};
  ::stat((dir / "notes.md").c_str(), &info);
  // The mask drops the file type bits and leaves the permissions. A new sibling renamed into place
  // has a mode of its own, so 0640 has to be carried over.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // A temporary file left behind would show up as a third name.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link.md", "notes.md"}));

  // The page read "first", the file holds "second": nothing is written.
  EXPECT_EQ(*save_document(dir / "notes.md", "third\n", std::string("first\n"), kNoTrash), "stale");
  EXPECT_EQ(quorvel::testing::read_file(dir / "notes.md"), "second\n");
  // The text refused above goes through now, because nullopt asks for no comparison with the file.
  EXPECT_EQ(*save_document(dir / "notes.md", "third\n", std::nullopt, kNoTrash), "saved");
  EXPECT_EQ(quorvel::testing::read_file(dir / "notes.md"), "third\n");
}

TEST(Documents, AFolderThatRefusesNewFilesIsWrittenInPlace) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may create files in any folder";
  quorvel::testing::TempDir dir;
  fs::create_directories(dir / "locked");
  // Written while the folder is still open. Mode 0500 then forbids new entries but leaves the
  // existing file writable, so writing in place is the only way to save.
  quorvel::testing::write_file(dir / "locked" / "doc.md", "old");
  ::chmod((dir / "locked").c_str(), 0500);
  EXPECT_EQ(*save_document(dir / "locked" / "doc.md", "new", std::nullopt, kNoTrash), "saved");
  ::chmod((dir / "locked").c_str(), 0700);
  // The folder got its write permission back first, without which the TempDir could not delete the
  // file in it.
  EXPECT_EQ(quorvel::testing::read_file(dir / "locked" / "doc.md"), "new");
}

}  // namespace
}  // namespace quorvel::projects
