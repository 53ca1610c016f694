/*
 * Covers the snapshot store: a FileTree becomes a compact JSON manifest, the SHA-256 of that text
 * is its reference, and the manifest is stored as snapshots/<reference>.json. Because the name
 * comes from the content, equal trees must give byte-identical text, and a reader can detect a
 * changed file by hashing it again. Reading checks the form of the reference, then the checksum,
 * and then parses, so tests of a later step must satisfy the earlier ones. The last test compares
 * two trees path by path.
 */
#include "sandbox/store/file_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.h"
#include "sandbox/store/record_file.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Uses the error_code overloads, so a missing folder gives 0 instead of an exception, and a
// failure part way ends the loop with the count so far.
std::size_t files_in(const fs::path& dir) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
    ++count;
  return count;
}

TEST(SnapshotManifest, IsCompactDeterministicJsonInPathByteOrder) {
  struct Case {
    FileTree tree;
    std::string manifest;
  } cases[] = {
      {{}, "{}"},
      {{{"a.txt", {"aGk=", false}}}, R"({"a.txt":{"data":"aGk=","executable":false}})"},
      // Byte order puts upper case and "/" before lower case; non-ASCII last.
      {{{"b", {"", true}}, {"B/c", {"eA==", false}}, {"\xc3\xa9", {"", false}}},
       "{\"B/"
       "c\":{\"data\":\"eA==\",\"executable\":false},\"b\":{\"data\":\"\",\"executable\":true},"
       "\"\xc3\xa9\":{\"data\":\"\",\"executable\":false}}"},
      // Only what JSON requires is escaped; "/" and non-ASCII stay as they are.
      {{{"q\"b\\t\tn\n\x01/\xe2\x82\xac", {"", false}}},
       "{\"q\\\"b\\\\t\\tn\\n\\u0001/\xe2\x82\xac\":{\"data\":\"\",\"executable\":false}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snapshot_manifest(c.tree), c.manifest);
    EXPECT_EQ(snapshot_reference(c.manifest), hash::sha256_hex(c.manifest));
  }
  // The loop computes both sides with the same hash code, so this literal is what ties references
  // to a fixed value. A change here would mean that stored snapshots are no longer found by their
  // names.
  EXPECT_EQ(snapshot_reference("{}"),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(SnapshotManifest, WritesOnceAndReadsBackVerified) {
  TempDir dir;
  const FileTree tree{{"src/main.c", {"aW50IG1haW47", false}}, {"run.sh", {"ZWNobw==", true}}};
  auto reference = write_snapshot_manifest(dir.path(), tree);
  ASSERT_TRUE(reference) << reference.error().chain();
  const fs::path path = dir.path() / "snapshots" / (*reference + ".json");
  EXPECT_EQ(read_file(path), snapshot_manifest(tree));
  // Counting the folder's entries shows leftovers that a look at the expected path alone would
  // miss.
  EXPECT_EQ(files_in(dir.path() / "snapshots"), 1u);  // no temporary file left
  auto back = read_snapshot_manifest(dir.path(), *reference);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, tree);

  // A manifest is never rewritten: the second write finds the name and
  // returns at once, so a file edited by hand stays as it is, and is refused.
  write_file(path, "{\"src/main.c\":{\"data\":\"\",\"executable\":false}}");
  // The reference is computed from the tree, not from the file, so it is returned even though the
  // file no longer matches it.
  EXPECT_EQ(write_snapshot_manifest(dir.path(), tree), *reference);
  EXPECT_NE(read_file(path), snapshot_manifest(tree));
  auto tampered = read_snapshot_manifest(dir.path(), *reference);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().text(), kSnapshotChecksumMismatch);
}

TEST(SnapshotManifest, ReadsTheArrayFormOfAFile) {
  TempDir dir;
  // A file entry may be an array of data and executable, in that order. In the object form the
  // members may come in any order, and the unknown "extra" is ignored. The reference is the hash
  // of these exact bytes, outer spaces included, so the text has to be written unchanged.
  const std::string manifest =
      R"( {"a":["aGk=",true],"b":{"executable":false,"extra":1,"data":""}} )";
  const std::string reference = snapshot_reference(manifest);
  fs::create_directories(dir.path() / "snapshots");
  write_file(dir.path() / "snapshots" / (reference + ".json"), manifest);
  auto tree = read_snapshot_manifest(dir.path(), reference);
  ASSERT_TRUE(tree) << tree.error().chain();
  EXPECT_EQ(*tree, (FileTree{{"a", {"aGk=", true}}, {"b", {"", false}}}));
}

TEST(SnapshotManifest, RefusesBadReferencesAndBadManifests) {
  TempDir dir;
  // Well formed at 64 hex digits, but no such file is written, so further down it gives a
  // not-found error and not an invalid reference.
  const std::string good = std::string(64, 'a');
  struct Case {
    std::string reference;
    std::string_view error;
  } references[] = {
      {"", kInvalidSnapshotReference},
      {std::string(63, 'a'), kInvalidSnapshotReference},
      {std::string(65, 'a'), kInvalidSnapshotReference},
      {std::string(63, 'a') + "g", kInvalidSnapshotReference},
      {"../../../../" + std::string(52, 'a'), kInvalidSnapshotReference},
  };
  // The path case is built to be 64 characters long, 12 of "../" and 52 of "a", so a check of the
  // length alone would let it through to the file system.
  for (const auto& c : references) {
    auto result = read_snapshot_manifest(dir.path(), c.reference);
    ASSERT_FALSE(result) << c.reference;
    EXPECT_EQ(result.error().text(), c.error) << c.reference;
  }
  // Upper-case digits pass the form but never the checksum, which is lower case.
  auto reference = write_snapshot_manifest(dir.path(), {{"a", {"", false}}});
  ASSERT_TRUE(reference);
  std::string upper = *reference;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The copy makes the upper-case name exist, so the read gets past opening the file and fails on
  // the checksum.
  fs::copy_file(dir.path() / "snapshots" / (*reference + ".json"),
                dir.path() / "snapshots" / (upper + ".json"));
  auto upper_read = read_snapshot_manifest(dir.path(), upper);
  ASSERT_FALSE(upper_read);
  EXPECT_EQ(upper_read.error().text(), kSnapshotChecksumMismatch);

  auto missing = read_snapshot_manifest(dir.path(), good);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error())) << missing.error().chain();

  struct Body {
    std::string manifest;
    std::string error_start;
  } bodies[] = {
      {R"({"a":{"data":""}})", "missing field `executable`"},
      {R"({"a":{"data":"","data":"","executable":true}})", "duplicate field `data`"},
      {R"({"a":["",true,1]})", "invalid length 3"},
      {R"({"a":{"data":1,"executable":true}})", "invalid type: "},
      {R"({} x)", "trailing characters"},
  };
  for (const auto& b : bodies) {
    // Naming each bad body by its own hash lets it pass the checksum, so the error comes from the
    // parser.
    const std::string name = snapshot_reference(b.manifest);
    write_file(dir.path() / "snapshots" / (name + ".json"), b.manifest);
    auto result = read_snapshot_manifest(dir.path(), name);
    ASSERT_FALSE(result) << b.manifest;
    // Compares just the start, which leaves the parser free to add details such as a position.
    EXPECT_TRUE(result.error().text().starts_with(b.error_start)) << result.error().text();
  }
}

TEST(SnapshotDiff, ListsEachChangedPathOnceInByteOrder) {
  const File a{"QQ==", false};
  // Same data as a with the other executable flag, since a change of that flag alone must count as
  // a change.
  const File a_exec{"QQ==", true};
  const File b{"Qg==", false};
  struct Case {
    FileTree left;
    FileTree right;
    std::vector<std::string> changed;
  } cases[] = {
      {{{"x", a}, {"y", b}}, {{"x", a}, {"y", b}}, {}},
      {{{"x", a}}, {{"x", a_exec}}, {"x"}},
      {{{"x", a}}, {{"x", b}}, {"x"}},
      {{{"x", a}}, {{"y", a}}, {"x", "y"}},
      {{}, {{"b", a}, {"a", a}}, {"a", "b"}},
      {{{"m", a}, {"z", a}, {"a", a}}, {{"a", b}, {"m", a}, {"q", a}}, {"a", "q", "z"}},
  };
  // Swapping the sides must give the same list. In the last case "a" differs, "m" is equal, "q" is
  // on the right only and "z" on the left only, which gives a, q, z both ways.
  for (const auto& c : cases) {
    EXPECT_EQ(diff_snapshot_trees(c.left, c.right), c.changed);
    EXPECT_EQ(diff_snapshot_trees(c.right, c.left), c.changed);
  }
}

}  // namespace
}  // namespace quorvel::sandbox
