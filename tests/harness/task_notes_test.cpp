// The task notes store over real files: the one note-name rule, revision
// files and their checks, optimistic concurrency between real writers, the
// hard-linked aliases and ".meta" files, the limits, and paged listings.
#include "harness/task_notes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/hash.h"
#include "base/json_codec.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Counts pieces, not bytes: repeat(kAstral, 250) is 1000 bytes long, but 250 characters and 500
// UTF-16 units.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kAstral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

// Builds the exact text of a revision file, final newline included. Without a revision argument
// the id is computed and the record is sound; passing one makes a record whose id does not fit its
// content.
std::string record_json(std::string path, std::string content, std::uint64_t sequence,
                        std::optional<std::string> revision = std::nullopt) {
  // path and content are copied, not moved, because revision_id reads them again later in the same
  // initializer.
  NoteRecord record{path, content, sequence,
                    revision.value_or(revision_id(sequence, path, content))};
  return json::write(record) + "\n";
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type but keeps the set-id and sticky bits, so equality with 0700 also proves that those are
// clear.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sorted because directory_iterator gives no fixed order. Names starting with a dot are included,
// which lets the tests spot staged files left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(NoteNames, OneRuleForWritersAndReaders) {
  // The last three names sit exactly on the limit of 500 UTF-16 units. The two-byte letter
  // repeated 500 times is 1000 bytes and still passes, so bytes are not what is counted. "a..b"
  // passes because dots matter only when they make up a whole segment.
  const std::vector<std::string> accepted = {"a/b.md",
                                             "a..b",
                                             "plan/next-steps.md",
                                             repeat("x", 500),
                                             repeat(kAstral, 250),
                                             repeat("\xC3\xA9", 500)};
  const std::vector<std::string> refused = {
      "", "/a", "a//b", "a/", "a/./b", "../x", "a/../b", ".", "a\\b", "a\tb", "a\x01",
      repeat("x", 501),
      // 500 characters but 501 UTF-16 units: readers could never list it.
      repeat("x", 499) + kAstral, repeat(kAstral, 251), "bad\xFF"};
  for (const auto& name : accepted) EXPECT_TRUE(is_valid_note_name(name)) << name.size();
  for (const auto& name : refused) {
    EXPECT_FALSE(is_valid_note_name(name)) << name;
    // Whatever the reason for the refusal, the text is the same.
    EXPECT_EQ(check_note_name(name).error().text(), kInvalidNotePath);
  }
  // The id is the SHA-256 of sequence, path and content joined by newlines, with none at the end.
  // The same content under another sequence or name therefore gets a different id.
  EXPECT_EQ(revision_id(1, "a", "b"), hash::sha256_hex("1\na\nb"));
}

// Gives each test its own storage root. Nothing below it exists at first, so the first write has
// to create each level of scope() as well as the note's folder.
class NotesStore : public ::testing::Test {
 protected:
  fs::path scope() const { return dir_ / "scopes" / "task" / "notes"; }
  fs::path note_dir(std::string_view name) const { return scope() / note_dir_name(name); }
  TempDir dir_;
};

TEST_F(NotesStore, RevisionsFollowTheExpectedRevisionAndLieBesideTheirAliases) {
  // No expected revision means that the note must not exist yet. The same call on an existing note
  // is refused below.
  auto first = write_note(scope(), "plan.md", "one", std::nullopt);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->sequence, 1u);
  // Each level the write had to create is private to the owner, not just the innermost one.
  EXPECT_EQ(mode_of(dir_ / "scopes"), 0700u);
  EXPECT_EQ(mode_of(scope()), 0700u);
  EXPECT_EQ(mode_of(note_dir("plan.md")), 0700u);

  struct Refusal {
    std::optional<std::string> expected;
    std::string_view text;
  } refusals[] = {{std::nullopt, kNoteRevisionMismatch},
                  {revision_id(9, "plan.md", "x"), kNoteRevisionMismatch}};
  for (const auto& r : refusals) {
    EXPECT_EQ(write_note(scope(), "plan.md", "two", r.expected).error().text(), r.text);
  }
  // The opposite mismatch: a revision is expected, but the note has none.
  EXPECT_EQ(write_note(scope(), "new.md", "x", first->revision).error().text(),
            kNoteRevisionMismatch);

  auto second = write_note(scope(), "plan.md", "two", first->revision);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(second->sequence, 2u);
  // The sequence is padded to twelve digits, so sorting the names as text also sorts them by
  // number.
  EXPECT_EQ(testing::read_file(note_dir("plan.md") / "000000000002.json"),
            record_json("plan.md", "two", 2));
  // Only the revision, its alias (the same file) and its ".meta" remain:
  // no staged name is left behind.
  std::vector<std::string> expected = {
      "000000000001.json",      "000000000001.json.meta",      "000000000002.json",
      "000000000002.json.meta", first->revision + ".revision", second->revision + ".revision"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(note_dir("plan.md")), expected);
  EXPECT_TRUE(fs::equivalent(note_dir("plan.md") / "000000000002.json",
                             note_dir("plan.md") / (second->revision + ".revision")));
  EXPECT_EQ(mode_of(note_dir("plan.md") / "000000000002.json"), 0600u);
  // The last two numbers are the sequence, 2, and the size of the content in bytes, 3 for "two".
  EXPECT_EQ(testing::read_file(note_dir("plan.md") / "000000000002.json.meta"),
            json::write(NoteMeta{"plan.md", second->revision, 2, 3}) + "\n");

  // The result has two layers: the outer one fails on an error, the inner one is empty when no
  // revision was found. Both are checked before the double dereference.
  auto newest = find_note_revisions(scope(), "plan.md", std::nullopt);
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ(**newest, *second);
  auto older = find_note_revisions(scope(), "plan.md", first->revision);
  ASSERT_TRUE(older && *older);
  EXPECT_EQ(**older, *first);
}

TEST_F(NotesStore, OfConcurrentWritersWithOneStaleRevisionExactlyOneWins) {
  auto first = write_note(scope(), "shared.md", "base", std::nullopt);
  ASSERT_TRUE(first);
  constexpr int kWriters = 8;
  // Works as a starting gate: each thread spins until all eight have arrived, so that the writes
  // overlap instead of running one after another.
  std::atomic<int> ready{0};
  // Filled with failures up front, so a slot that was never written cannot count as a win. Each
  // thread writes only its own slot, and the vector is read after the joins.
  std::vector<Result<NoteRecord>> results(kWriters, fail("not run"));
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value; by reference, the threads would see the loop variable change under
    // them.
    writers.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kWriters) std::this_thread::yield();
      results[i] = write_note(scope(), "shared.md", "writer " + std::to_string(i), first->revision);
    });
  }
  for (auto& writer : writers) writer.join();
  int won = 0;
  std::optional<NoteRecord> winner;
  for (const auto& result : results) {
    if (result) {
      ++won;
      winner = *result;
    } else {
      // Timing decides which of the two a loser gets, so both are accepted.
      EXPECT_TRUE(result.error().text() == kNoteChangedConcurrently ||
                  result.error().text() == kNoteRevisionMismatch)
          << result.error().text();
    }
  }
  ASSERT_EQ(won, 1);
  EXPECT_EQ(winner->sequence, 2u);
  auto newest = find_note_revisions(scope(), "shared.md", std::nullopt);
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ(**newest, *winner);
  // Staged files have names starting with a dot, and losing writers must remove theirs too.
  for (const auto& name : names_in(note_dir("shared.md"))) {
    EXPECT_FALSE(name.starts_with(".")) << "left behind: " << name;
  }
}

TEST_F(NotesStore, TheReaderSkipsUnsoundFilesAndStopsAtUnsafeOnes) {
  // The folder is made by hand because this test plants its own revision files instead of going
  // through write_note.
  ASSERT_TRUE(ensure_storage_dir(note_dir("n")));
  const fs::path dir = note_dir("n");
  testing::write_file(dir / "000000000001.json", record_json("n", "one", 1));
  testing::write_file(dir / "000000000002.json", record_json("n", "two", 2));
  const std::string two = revision_id(2, "n", "two");
  // Folds the three outcomes into one string: the content found, "none" when nothing matches, or
  // the error's text after "error: ".
  auto newest = [&](std::optional<std::string> wanted = std::nullopt) -> std::string {
    auto found = find_note_revisions(scope(), "n", wanted);
    if (!found) return "error: " + found.error().text();
    return *found ? (*found)->content : "none";
  };
  EXPECT_EQ(newest(), "two");
  EXPECT_EQ(newest(revision_id(1, "n", "one")), "one");
  EXPECT_EQ(newest(revision_id(7, "n", "x")), "none");

  // Skipped: a wrong revision id, a name that disagrees with the sequence,
  // another note's record, sequence 0, a member given twice, and names that
  // are not revision names at all.
  testing::write_file(dir / "000000000003.json", record_json("n", "bad", 3, std::string(64, 'a')));
  // The record is sound for sequence 5; only the file name, which says 4, disagrees.
  testing::write_file(dir / "000000000004.json", record_json("n", "four", 5));
  testing::write_file(dir / "000000000006.json", record_json("other", "x", 6));
  testing::write_file(dir / "000000000007.json",
                      R"({"path":"n","path":"n","content":"","sequence":7,"revision":"x"})");
  // One digit, thirteen digits and a letter among the digits: a revision name has exactly twelve
  // decimal digits. The record inside is sound, so the name alone rules these files out.
  for (const char* junk : {"5.json", "0000000000009.json", "00000000000a.json"}) {
    testing::write_file(dir / junk, record_json("n", "junk", 9));
  }
  // The planted files carry higher numbers than the sound ones, yet the search passes over them
  // and falls back to revision 2.
  EXPECT_EQ(newest(), "two");
  // Only the first 24 characters are compared, enough to identify the duplicated field without
  // fixing the rest of the message.
  EXPECT_EQ(read_revision(R"({"path":"n","path":"n"})").error().text().substr(0, 24),
            "duplicate field `path` a");
  EXPECT_EQ(
      read_revision(R"({"path":"n","content":"","revision":"r"})").error().text().substr(0, 26),
      "missing field `sequence` a");
  // The id is computed correctly, which leaves the sequence 0 as the only reason for refusal.
  NoteRecord zero{"n", "", 0, revision_id(0, "n", "")};
  EXPECT_FALSE(is_whole_revision(zero));

  // A newest name that is a link stops the search, older revisions unread.
  fs::create_symlink(dir / "000000000001.json", dir / "000000000008.json");
  EXPECT_EQ(newest(), "error: Unsafe note revision");
  fs::remove(dir / "000000000008.json");
  // A directory under a revision name stops the search just as the link did.
  fs::create_directory(dir / "000000000008.json");
  EXPECT_EQ(newest(), "error: Unsafe note revision");
  fs::remove(dir / "000000000008.json");

  // The cap: a revision file of exactly 7,000,000 bytes is read, one byte
  // more is refused.
  const std::string frame = record_json("n", "", 8);
  // The frame is the same record with empty content. Each 'c' adds exactly one byte, as it needs
  // no escaping, and the id keeps its length, so the file lands on the cap to the byte.
  const std::string content(kMaxRevisionFileBytes - frame.size(), 'c');
  const std::string at_cap = record_json("n", content, 8);
  ASSERT_EQ(at_cap.size(), kMaxRevisionFileBytes);
  testing::write_file(dir / "000000000008.json", at_cap);
  EXPECT_EQ(newest().size(), content.size());
  // Trailing white space is valid after JSON, so only the size can cause this refusal.
  testing::write_file(dir / "000000000008.json", at_cap + " ");
  EXPECT_EQ(newest(), "error: Unsafe note revision");
  fs::remove(dir / "000000000008.json");
}

TEST_F(NotesStore, LinkedStorageAndNoteDirectoriesAreRefused) {
  ASSERT_TRUE(write_note(scope(), "kept.md", "x", std::nullopt));
  // A note directory replaced by a link to another folder.
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The real folder is moved aside and a link takes its name, so following the link would reach a
  // folder outside the scope.
  fs::rename(note_dir("kept.md"), dir_ / "moved");
  fs::create_directory_symlink(elsewhere, note_dir("kept.md"));
  EXPECT_EQ(write_note(scope(), "kept.md", "y", std::nullopt).error().text(), kUnsafeNoteEntry);
  EXPECT_EQ(find_note_revisions(scope(), "kept.md", std::nullopt).error().text(), kUnsafeNoteEntry);
  // The refusal has to come before anything is written through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A level of the storage directory that is a link.
  fs::create_directory_symlink(elsewhere, dir_ / "linked");
  EXPECT_EQ(write_note(dir_ / "linked" / "notes", "a", "x", std::nullopt).error().text(),
            kUnsafeContextStorage);
  // An ordinary file in the middle of the path is refused with the same text as a link.
  testing::write_file(dir_ / "plain", "");
  EXPECT_EQ(ensure_storage_dir(dir_ / "plain" / "notes").error().text(), kUnsafeContextStorage);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(NotesStore, LimitsOfContentSequencesAndNotesPerScope) {
  EXPECT_TRUE(write_note(scope(), "big", std::string(kMaxNoteContentBytes, 'b'), std::nullopt));
  EXPECT_EQ(write_note(scope(), "bigger", std::string(kMaxNoteContentBytes + 1, 'b'), std::nullopt)
                .error()
                .text(),
            kNoteTooLarge);

  // The highest name counts even when its file does not parse.
  auto first = write_note(scope(), "seq", "1", std::nullopt);
  ASSERT_TRUE(first);
  testing::write_file(note_dir("seq") / "000000000009.json", "{not json");
  // first->revision is still the current one, because the unreadable file 9 is not a revision. The
  // new sequence follows the highest name, though: 9 + 1 = 10, not 2.
  auto next = write_note(scope(), "seq", "2", first->revision);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->sequence, 10u);
  // The highest number twelve digits can hold, so no name is left for a next revision.
  testing::write_file(note_dir("seq") / "999999999999.json", "{not json");
  EXPECT_EQ(write_note(scope(), "seq", "3", next->revision).error().text(), kNoteSequenceExhausted);

  // 1000 entries of 64 bytes fill the scope for new notes only.
  auto entries = static_cast<std::size_t>(
      std::distance(fs::directory_iterator(scope()), fs::directory_iterator()));
  // Starts from the number of entries really present, so the scope ends up exactly full whatever
  // the writes above left in it.
  for (int i = 0; entries < kMaxNotesPerScope; ++i, ++entries) {
    fs::create_directory(scope() / hash::sha256_hex("filler " + std::to_string(i)));
  }
  EXPECT_EQ(write_note(scope(), "one too many", "x", std::nullopt).error().text(), kScopeFull);
  auto big = find_note_revisions(scope(), "big", std::nullopt);
  ASSERT_TRUE(big && *big);
  // Updating a note adds no entry to the scope, so it still works when the scope is full.
  EXPECT_TRUE(write_note(scope(), "big", "smaller", (*big)->revision));
}

TEST_F(NotesStore, ListingsPageByEntriesAndReadMetaFilesFirst) {
  auto a = write_note(scope(), "a.md", "alpha", std::nullopt);
  auto b = write_note(scope(), "b.md", "bravo!", std::nullopt);
  ASSERT_TRUE(a && b);
  // b's newest ".meta" is gone: listed from its revision file, same size.
  fs::remove(note_dir("b.md") / "000000000001.json.meta");
  // A plain file with a note directory's name is skipped and counted.
  testing::write_file(scope() / hash::sha256_hex("not a dir"), "");

  auto page = list_notes(scope(), 0, true);
  ASSERT_TRUE(page) << page.error().chain();
  // Only the plain file is skipped. Note b lost its ".meta" but is still listed, with its size
  // taken from the revision file.
  EXPECT_EQ(page->skipped, 1u);
  // One skipped entry is enough to mark the listing as incomplete, even though no further page
  // follows.
  EXPECT_TRUE(page->incomplete);
  EXPECT_FALSE(page->next_offset);
  ASSERT_EQ(page->entries.size(), 2u);
  for (const auto& entry : page->entries) {
    const auto& expected = entry.path == "a.md" ? *a : *b;
    EXPECT_EQ(entry.revision, expected.revision);
    EXPECT_EQ(entry.bytes, expected.content.size());
    EXPECT_EQ(entry.content, expected.content);
    EXPECT_TRUE(entry.modified);
  }

  // 250 entries: 100 per page, by name.
  for (int i = 0; i < 247; ++i) fs::create_directory(scope() / hash::sha256_hex(std::to_string(i)));
  auto head = list_notes(scope(), 0, false);
  ASSERT_TRUE(head);
  // A page is measured by the entries examined, so listed and skipped ones add up to 100 even
  // though the scope holds just two notes.
  EXPECT_EQ(head->entries.size() + head->skipped, 100u);
  EXPECT_EQ(head->next_offset, 100u);
  auto tail = list_notes(scope(), 200, false);
  ASSERT_TRUE(tail);
  // From offset 200, 250 - 200 = 50 entries remain. The page reaches the end, so it offers no next
  // offset.
  EXPECT_EQ(tail->entries.size() + tail->skipped, 50u);
  EXPECT_FALSE(tail->next_offset);
  // An offset beyond the last entry is not an error; it gives an empty page that ends the paging.
  auto past = list_notes(scope(), 400, false);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->entries.empty());
  EXPECT_FALSE(past->next_offset);
}

}  // namespace
}  // namespace quorvel::harness
