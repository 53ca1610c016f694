// A task's context notes as the interface reads them, over notes written by
// the task notes store: the checks of every level, chunks in UTF-16 units,
// the ".revision" aliases, and pages bounded by notes and by bytes read.
#include "harness/context_notes.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/hash.h"
#include "harness/task_notes.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// It is one character in four UTF-8 bytes, so offsets counted in bytes, UTF-16 units or characters
// all differ on it.
const std::string kAstral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

// Each test gets its own temporary folder, written through the notes store and read back through
// the interface, which is given only the root folder.
class ContextNotes : public ::testing::Test {
 protected:
  // Must match the path the readers build from the root and the task's identity. Nothing here
  // creates it; the first write does.
  fs::path notes_dir() const { return dir_ / "context" / kTask / "notes"; }
  // Passing no previous revision suits a new note only; an update passes the revision it replaces.
  // A failed write is reported without stopping the test and yields an empty record.
  NoteRecord write(const std::string& name, const std::string& content) {
    auto written = write_note(notes_dir(), name, content, std::nullopt);
    EXPECT_TRUE(written) << written.error().chain();
    return written ? *written : NoteRecord{};
  }
  // A successful read becomes the text "read", so a check that expects an error fails with a
  // readable value instead of asking a result for an error it does not hold.
  std::string read_error(std::string_view session, std::string_view name, std::string_view revision,
                         std::uint64_t offset = 0) {
    auto read = read_context_note(dir_.path(), session, name, revision, offset);
    return read ? "read" : read.error().text();
  }

  static constexpr const char* kTask = "task-1";
  TempDir dir_;
};

TEST_F(ContextNotes, ArgumentsAndLevelsAreCheckedBeforeAnythingIsRead) {
  // Well formed but held by no note, so any other error in this test comes from the argument being
  // bent.
  const std::string revision(64, 'a');
  for (const std::string& bad :
       {std::string(129, 'a'), std::string("a/b"), std::string("a.b"), std::string("")}) {
    EXPECT_EQ(read_error(bad, "n", revision), kInvalidTaskIdentity);
    EXPECT_EQ(list_context_notes(dir_.path(), bad, 0).error().text(), kInvalidTaskIdentity);
  }
  // 128 characters is the longest identity allowed: this one passes the format check and fails
  // later, on the missing notes, while 129 is refused above.
  EXPECT_EQ(read_error(std::string(128, 'a'), "n", revision), kTaskHasNoNotes);
  for (const std::string& bad : std::vector<std::string>{"", "/a", "a/", "a//b", "a/../b", "a\\b",
                                                         "a\tb", std::string(501, 'x')}) {
    // A well-formed name would give kTaskHasNoNotes here, so this error shows that the name is
    // judged before the folder is looked at.
    EXPECT_EQ(read_error(kTask, bad, revision), kInvalidNoteName) << bad;
  }
  // One is a digit short; the other has the right length but is not hexadecimal.
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'g')}) {
    EXPECT_EQ(read_error(kTask, "n", bad), kInvalidNoteRevision);
  }
  // No notes yet: reading fails, a listing is empty and complete.
  auto empty = list_context_notes(dir_.path(), kTask, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty,
            (command::Json{
                {"notes", command::Json::array()}, {"nextCursor", nullptr}, {"partial", false}}));

  // Each level that is a link to a real folder is refused.
  const fs::path real = dir_ / "real";
  // Every link below leads to a folder that exists, so a refusal is due to the link itself and not
  // to a missing target.
  fs::create_directories(real / kTask / "notes");
  for (const fs::path& level : {dir_ / "context", dir_ / "context" / kTask, notes_dir()}) {
    // Clears the link of the previous round. remove_all() does not follow links, so the tree under
    // "real" survives for the next level.
    fs::remove_all(dir_ / "context");
    fs::create_directories(level.parent_path());
    fs::create_directory_symlink(level.filename() == "context" ? real
                                 : level.filename() == kTask   ? real / kTask
                                                               : real / kTask / "notes",
                                 level);
    EXPECT_EQ(read_error(kTask, "n", revision), kUnsafeContextNoteDir) << level;
    EXPECT_EQ(list_context_notes(dir_.path(), kTask, 0).error().text(), kUnsafeContextNoteDir);
  }
}

TEST_F(ContextNotes, ChunksCountUtf16UnitsAndNeverSplitACharacter) {
  // In ASCII one byte is one UTF-16 unit, so the size of the returned text can be compared with
  // the chunk length directly.
  const NoteRecord ascii = write("long.md", std::string(40'000, 'a'));
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    std::optional<std::uint64_t> next;
  } cases[] = {{0, 16'000, 16'000}, {32'000, 8'000, std::nullopt}, {40'000, 0, std::nullopt}};
  // A chunk holds at most 16,000 units. From 32,000 only 8,000 remain, so there is no next offset;
  // an offset equal to the length, 40,000, gives an empty last chunk, and 40,001 is an error.
  for (const auto& c : cases) {
    auto read = read_context_note(dir_.path(), kTask, "long.md", ascii.revision, c.offset);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ((*read)["content"].get<std::string>().size(), c.length);
    EXPECT_EQ((*read)["path"], "long.md");
    if (c.next) {
      EXPECT_EQ((*read)["nextOffset"], *c.next);
    } else {
      EXPECT_TRUE((*read)["nextOffset"].is_null());
    }
  }
  EXPECT_EQ(read_error(kTask, "long.md", ascii.revision, 40'001), kOffsetBeyondNote);

  const NoteRecord astral = write("astral.md", "a" + kAstral);
  // The units are "a" at 0 and the pair at 1 and 2. Offset 2 falls inside the pair and is refused,
  // while offset 1 starts on it.
  EXPECT_EQ(read_error(kTask, "astral.md", astral.revision, 2), kOffsetSplitsCharacter);
  auto second = read_context_note(dir_.path(), kTask, "astral.md", astral.revision, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["content"], kAstral);
  EXPECT_TRUE((*second)["nextOffset"].is_null());

  // The character that would cross the bound is left for the next chunk.
  const NoteRecord edge = write("edge.md", std::string(15'999, 'a') + kAstral + "b");
  // The pair takes units 15,999 and 16,000, so including it would make 16,001 units. The chunk
  // stops one short and the next one starts at 15,999.
  auto first = read_context_note(dir_.path(), kTask, "edge.md", edge.revision, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["content"].get<std::string>().size(), 15'999u);
  EXPECT_EQ((*first)["nextOffset"], 15'999);

  // Upper-case hexadecimal passes the format check but names nothing.
  std::string upper = ascii.revision;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(read_error(kTask, "long.md", upper), kNoteRevisionUnavailable);
}

TEST_F(ContextNotes, ACorruptNewestRevisionIsPassedOverAndItsAliasCanStillServeIt) {
  const NoteRecord one = write("n.md", "one");
  // Naming the first revision as the one replaced makes this sequence 2, stored as
  // 000000000002.json.
  auto two = write_note(notes_dir(), "n.md", "two", one.revision);
  ASSERT_TRUE(two);
  const fs::path dir = notes_dir() / note_dir_name("n.md");
  // The newest file is replaced by a copy whose content no longer matches;
  // its alias still links the sound file.
  fs::remove(dir / "000000000002.json");
  // The old name is removed first because the alias shares its file: writing in place would change
  // the alias too. Path, sequence and revision stay right, so only the content gives the copy
  // away.
  testing::write_file(
      dir / "000000000002.json",
      R"({"path":"n.md","content":"tampered","sequence":2,"revision":")" + two->revision + "\"}\n");
  auto page = list_context_notes(dir_.path(), kTask, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ((*page)["notes"].size(), 1u);
  EXPECT_EQ((*page)["notes"][0]["revision"], one.revision);
  // The note is still listed, at its older revision, but the page admits that something was passed
  // over.
  EXPECT_EQ((*page)["partial"], true);
  auto by_alias = read_context_note(dir_.path(), kTask, "n.md", two->revision, 0);
  ASSERT_TRUE(by_alias) << by_alias.error().text();
  EXPECT_EQ((*by_alias)["content"], "two");

  // With the alias gone and the numbered file corrupt, nothing sound is left to serve this
  // revision.
  fs::remove(dir / (two->revision + ".revision"));
  EXPECT_EQ(read_error(kTask, "n.md", two->revision), kNoteRevisionUnavailable);
  // The link leads to an intact revision file, yet it is refused for being a symbolic link, with
  // an error distinct from a missing revision.
  fs::create_symlink(dir / "000000000001.json", dir / (two->revision + ".revision"));
  EXPECT_EQ(read_error(kTask, "n.md", two->revision), kUnsafeNoteRevision);
}

TEST_F(ContextNotes, PagesHoldFiftyNotesAndStopBeforeTheNoteThatExceedsTheBudget) {
  for (int i = 0; i < 120; ++i) write("note-" + std::to_string(i), "x");
  struct Case {
    // Counts notes from the start of the listing, so 100 of 120 leaves 20. A cursor past the end
    // gives an empty, complete page, not an error.
    std::uint64_t cursor;
    std::size_t notes;
    std::optional<std::uint64_t> next;
    bool partial;
  } cases[] = {{0, 50, 50, true}, {100, 20, std::nullopt, false}, {1000, 0, std::nullopt, false}};
  for (const auto& c : cases) {
    auto page = list_context_notes(dir_.path(), kTask, c.cursor);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ((*page)["notes"].size(), c.notes) << c.cursor;
    if (c.next) {
      EXPECT_EQ((*page)["nextCursor"], *c.next);
    } else {
      EXPECT_TRUE((*page)["nextCursor"].is_null());
    }
    EXPECT_EQ((*page)["partial"], c.partial);
  }
}

TEST_F(ContextNotes, AListingEndsWhereTheByteBudgetRunsOut) {
  // Nine notes of 1 MB: eight fit in 8 MiB of revision files, the ninth not.
  std::vector<std::pair<std::string, std::string>> written;
  for (int i = 0; i < 9; ++i) {
    const NoteRecord note =
        write("big-" + std::to_string(i), std::string(kMaxNoteContentBytes, 'z'));
    // The listing follows the order of the notes' folder names, not of the notes' own names, so
    // the folder name comes first in the pair and decides the sort.
    written.emplace_back(note_dir_name(note.path), note.path);
  }
  std::sort(written.begin(), written.end());
  // A clock that stands still: only the byte budget may end this listing,
  // never the time limit on a loaded machine.
  const ManualClock clock;
  auto page = list_context_notes(dir_.path(), kTask, 0, clock);
  ASSERT_TRUE(page);
  ASSERT_EQ((*page)["notes"].size(), 8u);
  EXPECT_EQ((*page)["notes"][7]["path"], written[7].second);
  EXPECT_EQ((*page)["nextCursor"], 8);
  EXPECT_EQ((*page)["partial"], true);
  // The budget starts anew with each call, so the ninth note, left out before, is now read.
  auto rest = list_context_notes(dir_.path(), kTask, 8, clock);
  ASSERT_TRUE(rest);
  ASSERT_EQ((*rest)["notes"].size(), 1u);
  EXPECT_EQ((*rest)["notes"][0]["path"], written[8].second);
}

}  // namespace
}  // namespace quorvel::harness
