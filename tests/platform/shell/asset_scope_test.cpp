// The asset protocol's scope and file serving.
#include "platform/shell/asset_scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/shell/asset_protocol.h"
#include "testing/temp_dir.h"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;

// Every row is tried with the arguments in the order pattern, text, and the failure message prints
// both, so a broken row names itself without an index.
TEST(GlobTest, MatchesWholePathsWithTheScopesOptions) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  const Case cases[] = {
      {"/data/*.png", "/data/a.png", true},
      {"/data/*.png", "/data/sub/a.png", false},  // "*" stops at "/"
      {"/data/**", "/data/sub/deep/a.png", true},
      {"/data/**/a.png", "/data/a.png", true},  // "**/" may match no folder
      {"/data/**/a.png", "/data/x/y/a.png", true},
      {"/data/?.png", "/data/a.png", true},
      {"/data/?.png", "/data/ab.png", false},
      {"/data/[ab].png", "/data/b.png", true},
      {"/data/[!ab].png", "/data/b.png", false},
      {"/data/[a-c]x", "/data/cx", true},
      {"/data/\\*", "/data/*", true},
      {"/data/\\*", "/data/a", false},
      {"/data/.hidden", "/data/.hidden", true},
      {"/data/*", "/data/.hidden", true},  // a leading "." needs no literal match
      {"/Data/*", "/data/a", false},       // case-sensitive
      {"/data/a", "/data/a/b", false},     // the whole path
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  // Many stars stay fast on a long miss.
  std::string long_text(4000, 'a');
  // The text holds no "b", so the match has to fail. A matcher that retried every split of 4000
  // letters among the nine stars would practically never finish. No time is measured here, so such
  // a slowdown would show as a hanging test.
  EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*a*b", long_text));
}

TEST(GlobTest, RefusesMalformedPatterns) {
  AssetScope scope;
  // A class that is never closed is an error, not a literal "[". The next pattern fails because
  // its final backslash has nothing left to escape.
  EXPECT_FALSE(scope.allow("/data/[abc"));
  EXPECT_FALSE(scope.allow("/data/x\\"));
  // A "]" directly after the opening "[" is a member of the class, so this pattern is complete and
  // matches "/data/]".
  EXPECT_TRUE(scope.allow("/data/[]]"));
}

class AssetScopeTest : public ::testing::Test {
 protected:
  // Only the attachments folder is put in scope. The other files exist on disk, so a refusal in
  // the tests comes from the scope and not from a missing file.
  void SetUp() override {
    // The data folder's own name holds glob characters, as QUORVEL_HOME may.
    data = dir.path() / "da*ta[1]?";
    attachments = data / "attachments";
    fs::create_directories(attachments / "deep" / "er");
    fs::create_directories(data / "attachmentsX");
    testing::write_file(attachments / "deep" / "er" / "a.png", "png");
    testing::write_file(data / "secret.txt", "secret");
    testing::write_file(data / "attachmentsX" / "b.png", "png");
    fs::create_directories(dir.path() / "dataXtaY1Z" / "attachments");
    testing::write_file(dir.path() / "dataXtaY1Z" / "attachments" / "c.png", "png");
    scope.allow_directory(attachments, true);
  }
  testing::TempDir dir;
  fs::path data, attachments;
  AssetScope scope;
};

TEST_F(AssetScopeTest, AFolderEntryMeansExactlyThatFolder) {
  EXPECT_TRUE(scope.is_allowed(attachments / "deep" / "er" / "a.png"));
  // The entry covers the folder itself as well as what lies below it.
  EXPECT_TRUE(scope.is_allowed(attachments));
  EXPECT_FALSE(scope.is_allowed(data / "secret.txt"));
  EXPECT_FALSE(
      scope.is_allowed(data / "attachmentsX" / "b.png"));  // a sibling with the same prefix
  // The glob characters of the folder's name match nothing else.
  EXPECT_FALSE(scope.is_allowed(dir.path() / "dataXtaY1Z" / "attachments" / "c.png"));
  EXPECT_FALSE(scope.is_allowed(attachments / ".." / "secret.txt"));
  // The folder "missing" does not exist, so the path cannot be resolved on disk step by step. It
  // still has to be refused, since its two ".." steps lead from there to data/secret.txt.
  EXPECT_FALSE(scope.is_allowed(attachments / "missing" / ".." / ".." / "secret.txt"));
  // The path is joined as text because the "/" operator would take "//deep" for an absolute path
  // and drop the attachments part.
  EXPECT_TRUE(scope.is_allowed(fs::path(attachments.string() + "//deep/./er/a.png")));
}

TEST_F(AssetScopeTest, NonRecursiveFoldersAndForbiddenEntries) {
  // A fresh scope is needed, as the fixture's own already allows the whole tree recursively and
  // would hide the difference.
  AssetScope flat;
  flat.allow_directory(attachments / "deep", false);
  testing::write_file(attachments / "deep" / "top.png", "png");
  EXPECT_TRUE(flat.is_allowed(attachments / "deep" / "top.png"));
  EXPECT_FALSE(flat.is_allowed(attachments / "deep" / "er" / "a.png"));

  // The fixture has already allowed this file through its folder, so the refusal shows that a
  // forbidden pattern wins over an allowed folder.
  ASSERT_TRUE(scope.forbid("**/er/*.png"));
  EXPECT_FALSE(scope.is_allowed(attachments / "deep" / "er" / "a.png"));
}

TEST_F(AssetScopeTest, LinksAreJudgedByWhatTheyReach) {
  // A link inside the scope that leads out of it is refused.
  fs::create_symlink(data / "secret.txt", attachments / "leak.png");
  // The link's own path lies inside the scope, so only a check of its target can refuse it.
  EXPECT_FALSE(scope.is_allowed(attachments / "leak.png"));
  // A relative link resolves against its own folder, not the working folder.
  fs::create_symlink("../../secret.txt", attachments / "deep" / "rel.png");
  // From attachments/deep, the two ".." steps reach the data folder, and so its secret.txt.
  EXPECT_FALSE(scope.is_allowed(attachments / "deep" / "rel.png"));
  fs::create_symlink("er/a.png", attachments / "deep" / "in.png");
  EXPECT_TRUE(scope.is_allowed(attachments / "deep" / "in.png"));
  // A link outside that leads into the scope reaches an allowed file.
  fs::create_symlink(attachments / "deep" / "er" / "a.png", data / "outside.png");
  auto resolved = scope.resolve(data / "outside.png");
  ASSERT_TRUE(resolved);
  // The caller gets the real path of the target, not the link's. The expected side is made
  // canonical too, since the temporary folder may itself be reached through a link.
  EXPECT_EQ(*resolved, fs::canonical(attachments / "deep" / "er" / "a.png"));
  // The scope folder reached through a linked parent is the same folder.
  fs::create_symlink(data, dir.path() / "alias");
  EXPECT_TRUE(scope.is_allowed(dir.path() / "alias" / "attachments" / "deep" / "er" / "a.png"));
}

// The bytes an answer carries, read from its file part as a backend would.
std::string body_of(const AssetFileResponse& answer) {
  // Answers without a file part, such as refusals, carry their body inline.
  if (!answer.file) return answer.response.bytes;
  std::string bytes(answer.file->length, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto got = read_file_piece(*answer.file, done, bytes.data() + done, bytes.size() - done);
    // A piece may be shorter than asked for, hence the loop. An error or an early end must leave
    // it, or it would never finish, and the marker text then fails the caller's comparison.
    if (!got || *got == 0) return "(short)";
    done += *got;
  }
  return bytes;
}

TEST_F(AssetScopeTest, ServesWholeFilesRangesAndRefusals) {
  std::string content(100, 'x');
  // One distinct byte at the range's start makes a shifted read visible: ten bytes from offset 9
  // would give "xA..." instead of "Ax...". With only "x" in the file, both would look alike.
  content[10] = 'A';
  testing::write_file(attachments / "clip.wav", content);
  // The folder's name holds "?" and "[", so the path has to be encoded to pass as a URL path.
  std::string url = percent_encode_path((attachments / "clip.wav").string());

  auto whole = serve_asset_file(scope, url, std::nullopt);
  EXPECT_EQ(whole.response.status, 200);
  EXPECT_EQ(whole.response.mime, "audio/wav");
  EXPECT_EQ(body_of(whole), content);

  auto part = serve_asset_file(scope, url, "bytes=10-19");
  EXPECT_EQ(part.response.status, 206);
  // Both ends of a range are inclusive, so 10-19 is ten bytes.
  EXPECT_EQ(body_of(part), content.substr(10, 10));
  bool has_range = false;
  for (auto& [name, value] : part.response.headers)
    has_range |= name == "Content-Range" && value == "bytes 10-19/100";
  EXPECT_TRUE(has_range);

  // The file has 100 bytes, so a start at 200 cannot be satisfied.
  EXPECT_EQ(serve_asset_file(scope, url, "bytes=200-").response.status, 416);
  EXPECT_EQ(
      serve_asset_file(scope, percent_encode_path((data / "secret.txt").string()), std::nullopt)
          .response.status,
      403);
  fs::create_symlink(data / "secret.txt", attachments / "leak.txt");
  EXPECT_EQ(serve_asset_file(scope, percent_encode_path((attachments / "leak.txt").string()),
                             std::nullopt)
                .response.status,
            403);
  // "%00" decodes to a NUL byte, at which C file calls would end the path, so the name checked and
  // the name opened could differ. The request counts as malformed, not as a missing file.
  EXPECT_EQ(serve_asset_file(scope, url + "%00", std::nullopt).response.status, 400);
  // The folder is within the scope, so the answer is 404 for something that is not a servable
  // file, rather than 403.
  EXPECT_EQ(serve_asset_file(scope, percent_encode_path(attachments.string()), std::nullopt)
                .response.status,
            404);
  // A FIFO is refused at once rather than waited on.
  ASSERT_EQ(::mkfifo((attachments / "pipe.wav").c_str(), 0600), 0);
  auto fifo = serve_asset_file(scope, percent_encode_path((attachments / "pipe.wav").string()),
                               std::nullopt);
  EXPECT_EQ(fifo.response.status, 404);
  EXPECT_EQ(fifo.response.bytes, "The file cannot be read.");
  EXPECT_FALSE(fifo.file);
}

TEST(ByteRangeTest, ReadsOneSatisfiableRange) {
  struct Case {
    std::string_view header;
    // The pair holds the first and last byte, both inclusive; an empty value means that no range
    // is returned.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  };
  // The size is 100 throughout. An end past the file is cut to 99, and "-10" means the last ten
  // bytes, 90 to 99. A suffix longer than the file gives all of it. Malformed, multiple and
  // unsatisfiable ranges all come back empty.
  const Case cases[] = {
      {"bytes=0-", std::pair{0, 99}},      {"bytes=10-19", std::pair{10, 19}},
      {"bytes=90-500", std::pair{90, 99}}, {"bytes=-10", std::pair{90, 99}},
      {"bytes=-500", std::pair{0, 99}},    {"bytes=100-", std::nullopt},
      {"bytes=20-10", std::nullopt},       {"bytes=0-1,5-6", std::nullopt},
      {"bytes=-0", std::nullopt},          {"bytes=x-", std::nullopt},
      {"items=0-1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto range = parse_byte_range(c.header, 100);
    // This has to stop the test on a mismatch, because the checks below read the expected pair
    // whenever a range was parsed.
    ASSERT_EQ(range.has_value(), c.range.has_value()) << c.header;
    if (range) {
      EXPECT_EQ(range->first, c.range->first) << c.header;
      EXPECT_EQ(range->last, c.range->second) << c.header;
    }
  }
}

}  // namespace
}  // namespace quorvel::shell
