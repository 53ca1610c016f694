// Pictures of agent events copied into a session's attachments folder: which
// links of a reply name a picture file, the folders a reply picture may come
// from, the checks a linked file passes before it is copied, and tool
// pictures given as data URLs or paths.
#include "session/reply_pictures.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/hash.h"
#include "testing/temp_dir.h"

namespace quorvel::session {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A real picture of the given size, encoded as "png" or "jpeg".
std::string picture(int width, int height, const char* type = "png") {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  // A new pixbuf's memory is uninitialised. Filling it makes two pictures of the same size and
  // type come out with the same bytes, and the tests on content-based names need predictable
  // content.
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  // The first null declines error details and the second ends the variable list of save options,
  // so both are required. The buffer is allocated by the library and must be released with g_free.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr));
  // Encoded pictures contain zero bytes, so the string is built from the explicit size; reading up
  // to a terminator would cut it short.
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

TEST(ReplyPictureLinks, OnlyFilePathsOutsideCodeCountOnceEach) {
  struct Case {
    const char* name;
    std::string text;
    Strings expected;
  } cases[] = {
      {"no image", "see /tmp/a/b.png", {}},
      {"plain path", "![shot](/tmp/a/b.png)", {"/tmp/a/b.png"}},
      {"title after the path", "![shot](/tmp/a/b.png \"A title\")", {"/tmp/a/b.png"}},
      {"twice", "![a](/tmp/a/b.png) and ![b](/tmp/a/b.png)", {"/tmp/a/b.png"}},
      {"in a fenced block", "```\n![a](/tmp/a/b.png)\n```\n", {}},
      {"in a tilde fence", "  ~~~md\n![a](/tmp/a/b.png)\n  ~~~\n", {}},
      {"in an unterminated fence", "text\n```\n![a](/tmp/a/b.png)", {}},
      {"in inline code", "`![a](/tmp/a/b.png)` but ![c](/tmp/a/c.png)", {"/tmp/a/c.png"}},
      {"file url, empty host, space", "![a](<file:///tmp/my dir/b.png>)", {"/tmp/my dir/b.png"}},
      {"file url, localhost", "![a](FILE://LocalHost/tmp/a/b.png?x=1#y)", {"/tmp/a/b.png"}},
      {"file url, other host", "![a](file://server/tmp/a/b.png)", {}},
      {"encoded space, query kept", "![a](/tmp/a%20b/c.png?v=2)", {"/tmp/a b/c.png?v=2"}},
      {"bad percent kept", "![a](/tmp/a%zz/c.png)", {"/tmp/a%zz/c.png"}},
      {"escaped punctuation", R"(![a](/tmp/a\_b/c.png))", {"/tmp/a_b/c.png"}},
      {"one component", "![a](/b.png)", {}},
      {"double slash", "![a](/tmp//b.png)", {}},
      {"relative", "![a](images/b.png)", {}},
      {"web link", "![a](https://example.com/a/b.png)", {}},
  };
  // Queries are treated differently by link form: a file URL loses "?x=1#y", while a plain path
  // keeps "?v=2" as part of the file name. Percent codes are decoded only when valid, so "%20"
  // becomes a space and "%zz" stays.
  for (const auto& c : cases) EXPECT_EQ(find_reply_picture_links(c.text), c.expected) << c.name;
}

class PictureArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Deep enough to be a root of its own; the home folder is elsewhere.
    tree_ = temp_.path() / "work" / "project" / "tree";
    fs::create_directories(tree_);
    folder_ = *task_attachments_dir(temp_.path() / "data", "s1");
    // Despite its name, this call returns the list of allowed roots: the working tree first, when
    // it is narrow enough, and the temp folder last.
    roots_ = refuse_broad_root(tree_);
  }
  fs::path put(const std::string& name, const std::string& bytes) {
    auto path = tree_ / name;
    testing::write_file(path, bytes);
    return path;
  }
  // Folds the result into one string so that success and each refusal compare alike. A call that
  // returns "archived" has really copied the file into the attachments folder.
  std::string refusal(const fs::path& path) {
    auto archived = archive_reply_picture(path.string(), folder_, roots_);
    return archived ? "archived" : archived.error().text();
  }

  testing::TempDir temp_;
  fs::path tree_;
  fs::path folder_;
  std::vector<fs::path> roots_;
};

TEST_F(PictureArchiveTest, RootsAreTheWorkingTreeAndTheTempFoldersButNeverABroadFolder) {
  ASSERT_FALSE(roots_.empty());
  EXPECT_EQ(roots_.front(), fs::canonical(tree_));
  EXPECT_EQ(roots_.back(), fs::canonical(fs::temp_directory_path()));
  // Only the broad folder itself must be missing from the list; other roots, such as the temp
  // folder, may still be in it.
  for (const char* broad : {"/", "/usr", "/usr/share"}) {
    auto roots = refuse_broad_root(broad);
    EXPECT_TRUE(std::find(roots.begin(), roots.end(), fs::path(broad)) == roots.end()) << broad;
  }
  // The home folder and its ancestors give no root of their own.
  const char* old_home = getenv("HOME");
  // The value is copied before setenv runs, because changing the variable can invalidate the
  // pointer that getenv returned.
  std::string saved = old_home ? old_home : "";
  setenv("HOME", tree_.c_str(), 1);
  auto home_roots = refuse_broad_root(tree_);
  auto parent_roots = refuse_broad_root(tree_.parent_path());
  // HOME belongs to the whole process, so it is put back before the checks. The null test keeps a
  // variable that was unset apart from one that was empty.
  if (old_home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  for (const auto& roots : {home_roots, parent_roots}) {
    for (const auto& root : roots)
      EXPECT_FALSE(root.string().starts_with(temp_.path().string()) &&
                   root != fs::canonical(fs::temp_directory_path()))
          << root;
  }
}

TEST_F(PictureArchiveTest, ALinkedFileIsCopiedOnlyWhenItIsASmallPictureInsideARoot) {
  auto png = put("shot.png", picture(4, 3));
  auto jpeg = put("photo.jpeg", picture(5, 5, "jpeg"));
  auto gif = put("anim.gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;");
  // Sixty bytes keep the PNG signature but not the whole image. The file therefore passes the type
  // check and is refused at decoding, with a different message from the GIF's.
  auto torn = put("torn.png", picture(40, 40).substr(0, 60));
  auto torn_jpeg = put("torn.jpg", picture(64, 64, "jpeg").substr(0, 400));
  auto big = tree_ / "big.png";
  {
    std::string bytes = picture(2, 2);
    // Padding a valid picture to one byte over the limit of 20971520 leaves its size as the reason
    // for refusal, since its leading bytes are still those of a PNG.
    bytes.resize(kReplyPictureMaxBytes + 1, '\0');
    testing::write_file(big, bytes);
  }
  fs::create_directories(tree_ / "folder.png");
  auto outside_dir = temp_.path() / "elsewhere";  // under the temp root too, so use a link out
  fs::create_directories(outside_dir);
  // The link's own path lies in the tree but its target does not. The expected refusal shows that
  // the root check looks at where the link leads.
  fs::create_symlink("/etc/hostname", tree_ / "escape.png");

  EXPECT_EQ(refusal(png), "archived");
  EXPECT_EQ(refusal(jpeg), "archived");
  EXPECT_EQ(refusal(gif), "not a PNG or JPEG");
  EXPECT_EQ(refusal(torn), "does not decode");
  EXPECT_EQ(refusal(torn_jpeg), "does not decode");
  EXPECT_EQ(refusal(big), "larger than 20971520 bytes");
  EXPECT_EQ(refusal(tree_ / "folder.png"), "not a regular file");
  EXPECT_EQ(refusal(tree_ / "missing.png"), "not found");
  EXPECT_EQ(refusal(tree_ / "escape.png"), "outside the session's tree and the temp directories");

  // The copy is named for its content; the same picture again maps to it.
  auto first = *archive_reply_picture(png.string(), folder_, roots_);
  auto again = put("copy-of-shot.png", testing::read_file(png));
  auto second = *archive_reply_picture(again.string(), folder_, roots_);
  EXPECT_EQ(first.source, png.string());
  EXPECT_EQ(first.path, second.path);
  // The name uses the first 16 of the digest's 32 bytes, which gives 32 hex digits between
  // "reply-" and the extension.
  const auto digest = hash::sha256(testing::read_file(png));
  EXPECT_EQ(fs::path(first.path).filename().string(),
            "reply-" + hash::to_hex(std::span<const std::uint8_t>(digest.data(), 16)) + ".png");
  EXPECT_EQ(testing::read_file(first.path), testing::read_file(png));
  // A name starting with a dot would be a temporary left over from copying.
  for (const auto& entry : fs::directory_iterator(folder_))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST_F(PictureArchiveTest, AReplyArchivesAtMostEightPicturesInLinkOrder) {
  std::string text;
  for (int i = 1; i <= 9; ++i) {
    // Each picture has its own size, from 1x1 to 9x9, so no two share content and none can
    // collapse into another's copy. The ninth is the one beyond the limit.
    auto path = put("p" + std::to_string(i) + ".png", picture(i, i));
    text += "![p](" + path.string() + ") ";
  }
  auto archived = archive_reply_pictures(text, folder_, tree_);
  ASSERT_EQ(archived.size(), 8u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(archived[i].source, (tree_ / ("p" + std::to_string(i + 1) + ".png")).string());
  // Without a folder nothing is archived.
  EXPECT_TRUE(archive_reply_pictures(text, fail("no data folder"), tree_).empty());
}

TEST_F(PictureArchiveTest, ToolPicturesAreWrittenOrCopiedIntoTheFolder) {
  const std::string bytes = picture(3, 3);
  auto elsewhere = put("tool.png", bytes);
  auto already = folder_ / "kept.png";
  testing::write_file(already, bytes);
  // The entries cover, in order, a data URL with a known type, one whose type falls back to .png,
  // a file outside the folder, a file already in it, a web link and broken base64.
  std::vector<events::ImageRef> pictures = {
      {std::nullopt, "data:image/webp;base64," + hash::base64_encode(bytes), "image/webp"},
      {std::nullopt, "data:image/svg+xml;base64," + hash::base64_encode("<svg/>"), std::nullopt},
      {elsewhere.string(), std::nullopt, "image/png"},
      {already.string(), std::nullopt, "image/png"},
      {std::nullopt, "https://example.com/a.png", std::nullopt},
      {std::nullopt, "data:image/png;base64,@@not base64@@", std::nullopt},
  };
  // The archive call rewrites the list in place, so this copy is what the untouched entries are
  // compared with.
  auto original = pictures;
  archive_tool_pictures(folder_, pictures);
  ASSERT_TRUE(pictures[0].path);
  EXPECT_FALSE(pictures[0].url);
  // The extension follows the declared type, not the content: these bytes are a PNG, yet the file
  // ends in .webp.
  EXPECT_EQ(fs::path(*pictures[0].path).extension(), ".webp");
  EXPECT_EQ(fs::path(*pictures[0].path).parent_path(), folder_);
  EXPECT_EQ(testing::read_file(*pictures[0].path), bytes);
  EXPECT_EQ(fs::path(*pictures[1].path).extension(), ".png");
  EXPECT_EQ(testing::read_file(*pictures[1].path), "<svg/>");
  EXPECT_EQ(fs::path(*pictures[2].path).parent_path(), folder_);
  EXPECT_EQ(testing::read_file(*pictures[2].path), bytes);
  EXPECT_EQ(pictures[3], original[3]);  // already archived
  EXPECT_EQ(pictures[4], original[4]);  // not a data URL
  EXPECT_EQ(pictures[5], original[5]);  // undecodable

  // No folder: every picture stays as it was.
  auto unchanged = original;
  archive_tool_pictures(fail("no data folder"), unchanged);
  EXPECT_EQ(unchanged, original);
  EXPECT_FALSE(task_attachments_dir(temp_.path(), "../escape"));
}

}  // namespace
}  // namespace quorvel::session
