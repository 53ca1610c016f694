// What a prompt's attached paths become: pictures sent as they are, fitted
// or converted, each saved as a copy; other files as "Attached file:" lines;
// folders, missing paths and broken links left out; and the failures that
// stop the prompt.
#include "attachments/prompt_attachments.h"

#include <gtest/gtest.h>

#include "attachments/picture_codec.h"
#include "attachments/picture_types.h"
#include "attachments/test_pictures.h"
#include "base/hash.h"
#include "testing/temp_dir.h"

namespace quorvel::attachments {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::picture;
using quorvel::testing::read_file;
using quorvel::testing::write_file;

// Writes pictures and other files into a temporary directory, passes their paths to
// prepare_prompt_attachments, and compares the resulting text, images and saved copies. The
// fixture supplies the callback that names the folder for the copies; its sandboxed form adds a
// second callback that receives the paths not sent as pictures and returns their lines. Local and
// sandboxed runs over the same paths show how limits differ between the two. The remaining tests
// cover typing by extension and the description of a single path, which need no prompt.
PictureSize size_of(const std::string& bytes) {
  auto size = probe_picture_size(bytes);
  EXPECT_TRUE(size) << size.error().chain();
  // A failed probe is already recorded above; the fallback lets the test go on to its own
  // comparisons.
  return size ? *size : PictureSize{};
}

// A file of `size` bytes that takes no room on disk.
void sparse_file(const fs::path& path, std::uintmax_t size) {
  // resize_file works on an existing file, so it is created empty first.
  write_file(path, "");
  // The added length reads back as zero bytes, so such a file has a size but no picture content,
  // whatever its extension.
  fs::resize_file(path, size);
}

// GoogleTest builds a new fixture object for each test, so directories, saved copies and handed_
// do not carry over between tests.
class PromptAttachmentsTest : public ::testing::Test {
 protected:
  Result<PreparedPrompt> prepare(const std::string& message,
                                 const std::vector<std::string>& paths) {
    return prepare_prompt_attachments(message, paths, [this]() -> Result<fs::path> {
      // The folder is created when the callback runs, not in advance, so a prompt that saves
      // nothing can leave no folder behind.
      fs::create_directories(saved_);
      return saved_;
    });
  }
  // As in a sandboxed session: what is not sent as a picture is handed over.
  Result<PreparedPrompt> prepare_sandboxed(const std::string& message,
                                           const std::vector<std::string>& paths) {
    return prepare_prompt_attachments(
        message, paths,
        [this]() -> Result<fs::path> {
          fs::create_directories(saved_);
          return saved_;
        },
        [this](const std::vector<fs::path>& handed) {
          // Kept so a test can check which paths were handed over, and in which order.
          handed_ = handed;
          std::vector<std::vector<std::string>> lines;
          // The answer has one inner list per handed path, in the same order; here each holds a
          // single line.
          for (const auto& path : handed) lines.push_back({"Sandbox: " + path.filename().string()});
          return lines;
        });
  }
  std::string put(const std::string& name, const std::string& bytes) {
    write_file(dir_ / name, bytes);
    return (dir_ / name).string();
  }
  std::size_t saved_count() {
    // Iterating a folder that does not exist would throw, and the folder is absent until a copy is
    // asked for.
    if (!fs::exists(saved_)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(saved_), {}));
  }

  quorvel::testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path saved_ = dir_ / "attachments" / "task-1";
  std::vector<fs::path> handed_;
};

// Limits and budgets count picture bytes, so sizes are compared after decoding; base64 text is
// about a third longer.
std::string decoded(const PromptImage& image) { return *hash::base64_decode(image.data); }

TEST(PictureTypes, TheTypeComesFromTheExtensionAlone) {
  struct Case {
    // These paths need not exist, as the answer rests on the name: "/a/.png" is a dot file without
    // an extension, and "/a/x.tar.gz" counts as gz.
    const char* path;
    std::optional<std::string_view> mime;
    bool converted;
  } cases[] = {
      {"/a/shot.JPG", "image/jpeg", false}, {"/a/shot.jpeg", "image/jpeg", false},
      {"/a/x.Png", "image/png", false},     {"/a/x.webp", "image/webp", false},
      {"/a/x.tar.gz", std::nullopt, false}, {"/a/.png", std::nullopt, false},
      {"/a/noext", std::nullopt, false},    {"/a/IMG.HEIC", std::nullopt, true},
      {"/a/x.heics", std::nullopt, false},  {"/a/x.tif", std::nullopt, true},
      {"/a/x.avif", std::nullopt, true},    {"/a/..", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(picture_mime_type(c.path), c.mime) << c.path;
    EXPECT_EQ(needs_sips_conversion(c.path), c.converted) << c.path;
  }
  // The root has no last component, so the whole path serves as its name.
  EXPECT_EQ(attachment_name("/"), "/");
  EXPECT_EQ(attachment_name("/a/b.png"), "b.png");
}

TEST_F(PromptAttachmentsTest, NoAttachmentsGiveTheMessageByteForByte) {
  // Blank messages are kept too when there are no attachments; they are dropped only once there
  // are lines to put in their place.
  for (std::string message : {"", "  \n", "Fix it.\n"}) {
    auto prepared = prepare(message, {});
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->text, message);
    EXPECT_TRUE(prepared->images.empty());
  }
  EXPECT_EQ(saved_count(), 0u);
}

TEST_F(PromptAttachmentsTest, APictureWithinItsLimitsIsSentAsReadAndSaved) {
  auto png = picture(300, 200);
  auto path = put("shot.png", png);
  auto gif = put("anim.gif", picture(40, 30, ".gif"));
  fs::create_symlink(path, dir_ / "link.png");

  auto prepared = prepare("Look.", {path, gif, (dir_ / "link.png").string()});
  ASSERT_TRUE(prepared) << prepared.error().chain();
  EXPECT_EQ(prepared->text, "Look.");
  ASSERT_EQ(prepared->images.size(), 3u);
  EXPECT_EQ(prepared->images[0].mime_type, "image/png");
  EXPECT_EQ(prepared->images[0].data, hash::base64_encode(png));
  EXPECT_EQ(fs::path(prepared->images[0].path).parent_path(), saved_);
  EXPECT_EQ(fs::path(prepared->images[0].path).extension(), ".png");
  // The copy holds the same bytes as were sent, here the untouched source.
  EXPECT_EQ(read_file(prepared->images[0].path), png);
  EXPECT_EQ(prepared->images[1].mime_type, "image/gif");
  EXPECT_EQ(fs::path(prepared->images[1].path).extension(), ".gif");
  // A link to a picture is the picture; every copy has a name of its own.
  EXPECT_EQ(prepared->images[2].data, hash::base64_encode(png));
  EXPECT_NE(prepared->images[2].path, prepared->images[0].path);
  EXPECT_EQ(saved_count(), 3u);
}

TEST_F(PromptAttachmentsTest, FilesBecomeLinesAndWhatCannotBeDescribedLeavesNoTrace) {
  auto notes = put("notes.txt", "some text");
  // A picture extension on bytes that do not decode is not an error: the file falls back to a
  // line.
  auto fake = put("fake.png", "this is not a picture");
  fs::create_directories(dir_ / "folder.png");
  // Links are followed, so a link to a folder is left out like the folder, and one whose target is
  // gone like a missing path.
  fs::create_symlink(dir_ / "folder.png", dir_ / "folder-link");
  fs::create_symlink(dir_ / "gone.png", dir_ / "broken.png");
  auto big_gif = (dir_ / "big.gif").string();
  sparse_file(big_gif, 6'000'000);
  auto huge_png = (dir_ / "huge.png").string();
  sparse_file(huge_png, 40'000'000);

  // Eight paths go in and four lines come out: the missing file, the folder, the link to it and
  // the broken link add neither a line nor an error.
  auto prepared =
      prepare("Read these.",
              {notes, (dir_ / "missing.txt").string(), fake, (dir_ / "folder.png").string(),
               (dir_ / "folder-link").string(), (dir_ / "broken.png").string(), big_gif, huge_png});
  ASSERT_TRUE(prepared) << prepared.error().chain();
  EXPECT_EQ(prepared->text, "Read these.\nAttached file: " + notes + "\nAttached file: " + fake +
                                "\nAttached file: " + big_gif + "\nAttached file: " + huge_png);
  EXPECT_TRUE(prepared->images.empty());
  EXPECT_EQ(saved_count(), 0u);

  // A blank message gives the lines alone.
  auto lines_only = prepare(" \n", {notes});
  ASSERT_TRUE(lines_only);
  EXPECT_EQ(lines_only->text, "Attached file: " + notes);
}

TEST_F(PromptAttachmentsTest,
       WhereTheAgentRunsElsewhereFilesAndFoldersAreHandedOverAndTheirLinesTakeTheirPlaces) {
  auto notes = put("notes.txt", "some text");
  auto png = put("shot.png", picture(30, 20));
  fs::create_directories(dir_ / "docs");
  const std::string missing = (dir_ / "missing.txt").string();
  std::vector<fs::path> handed;
  // A callback of its own rather than prepare_sandboxed, because it gives the last path two lines
  // and so shows that one path may take up several.
  const ElsewhereFiles elsewhere = [&](const std::vector<fs::path>& paths) {
    handed = paths;
    std::vector<std::vector<std::string>> lines;
    for (const auto& path : paths) lines.push_back({"Sandbox: " + path.filename().string()});
    lines.back().push_back("  (one more line)");
    return lines;
  };
  auto prepared = prepare_prompt_attachments(
      "Read these.", {notes, png, (dir_ / "docs").string(), missing},
      [this]() -> Result<fs::path> {
        fs::create_directories(saved_);
        return saved_;
      },
      elsewhere);
  ASSERT_TRUE(prepared) << prepared.error().chain();
  // The picture is still sent as one; everything else went to the sandbox, in order.
  ASSERT_EQ(prepared->images.size(), 1U);
  // Unlike in a local session, the folder and even the missing path are handed over; what to say
  // of them is left to the callback.
  EXPECT_EQ(handed, (std::vector<fs::path>{notes, dir_ / "docs", missing}));
  EXPECT_EQ(
      prepared->text,
      "Read these.\nSandbox: notes.txt\nSandbox: docs\nSandbox: missing.txt\n  (one more line)");
}

TEST_F(PromptAttachmentsTest, APictureOverItsLimitsIsFittedOrReencoded) {
  // Too wide: fitted into 2000 pixels and sent as PNG.
  auto wide = put("wide.png", picture(2600, 1000));
  // Within 2000 pixels but over 4,718,592 bytes: JPEG.
  auto heavy_bytes = picture(1800, 1800, ".png", true);
  // Guards the premise: a picture within the byte limit would be sent as PNG and the JPEG check
  // below would test nothing.
  ASSERT_GT(heavy_bytes.size(), kPromptPictureMaxBytes);
  auto heavy = put("heavy.png", heavy_bytes);
  // Turned by its EXIF orientation (a quarter turn): stored 300 x 200.
  auto turned = put("turned.jpg", picture(300, 200, ".jpg", false, 6));

  auto prepared = prepare("", {wide, heavy, turned});
  ASSERT_TRUE(prepared) << prepared.error().chain();
  ASSERT_EQ(prepared->images.size(), 3u);
  EXPECT_EQ(prepared->text, "");

  auto first = *hash::base64_decode(prepared->images[0].data);
  EXPECT_EQ(prepared->images[0].mime_type, "image/png");
  EXPECT_EQ(size_of(first).width, 2000u);
  // The sides keep their ratio: 1000 * 2000 / 2600 is 769.2, which gives 769.
  EXPECT_EQ(size_of(first).height, 769u);
  // What is saved is the fitted picture that was sent, not the file the user attached.
  EXPECT_EQ(read_file(prepared->images[0].path), first);

  auto second = *hash::base64_decode(prepared->images[1].data);
  EXPECT_EQ(prepared->images[1].mime_type, "image/jpeg");
  // The extension follows the type sent, although the source was named heavy.png.
  EXPECT_EQ(fs::path(prepared->images[1].path).extension(), ".jpg");
  EXPECT_LE(second.size(), kPromptPictureMaxBytes);
  // Re-encoding alone met the limit, so the width is unchanged.
  EXPECT_EQ(size_of(second).width, 1800u);

  auto third = *hash::base64_decode(prepared->images[2].data);
  EXPECT_EQ(prepared->images[2].mime_type, "image/png");
  // The turn is applied to the pixels, so the stored 300 x 200 comes out as 200 x 300. The picture
  // is re-encoded for this although both its size and its bytes are within the limits.
  EXPECT_EQ(size_of(third).width, 200u);
  EXPECT_EQ(size_of(third).height, 300u);
}

TEST_F(PromptAttachmentsTest, OtherPictureFormatsAreConvertedWithALineSayingSo) {
  auto tiff = put("scan.tiff", picture(3000, 1500, ".tif"));
  auto png = put("shot.png", picture(100, 100));
  auto broken = put("photo.heic", "not a picture at all");
  auto huge = (dir_ / "IMG_7.HEIC").string();
  // Forty mebibytes of zeros under a HEIC name; like the broken one, it ends up as a file line.
  sparse_file(huge, 41'943'040);

  auto prepared = prepare("Compare.", {tiff, png, broken, huge});
  ASSERT_TRUE(prepared) << prepared.error().chain();
  ASSERT_EQ(prepared->images.size(), 2u);
  // The ordinal counts pictures sent, not paths: four paths give "1 of 2". The PNG went unchanged
  // and so has no line, and the two that did not convert are listed as files.
  EXPECT_EQ(
      prepared->text,
      "Compare.\nAttached image 1 of 2: scan.tiff, a TIFF converted to PNG so it can be seen.\n"
      "Attached file: " +
          broken + "\nAttached file: " + huge);
  auto converted = *hash::base64_decode(prepared->images[0].data);
  EXPECT_EQ(prepared->images[0].mime_type, "image/png");
  EXPECT_EQ(size_of(converted).width, 2000u);
  EXPECT_EQ(size_of(converted).height, 1000u);
  EXPECT_EQ(read_file(prepared->images[0].path), converted);

  // Alone, the converted picture has no ordinal.
  auto alone = prepare("", {tiff});
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->text, "Attached image: scan.tiff, a TIFF converted to PNG so it can be seen.");
}

TEST_F(PromptAttachmentsTest, ASandboxedPromptsPicturesShareOneBudgetInEqualPartsOfWhatIsLeft) {
  // 716,800 bytes for four pictures: the first may have 179,200; what it
  // leaves is shared by the three after it.
  const std::string small = picture(200, 180, ".png", true);
  const std::string middle = picture(250, 250, ".png", true);
  const std::string large = picture(1200, 1200, ".png", true);
  // The share after the first picture is worked out from what is left: had it used 100,000 bytes,
  // the next three could have 616,800 / 3 = 205,600 each.
  const std::uint64_t second_share = (kSandboxPicturesBudget - small.size()) / 3;
  ASSERT_LE(small.size(), kSandboxPicturesBudget / 4);
  // Larger than a fixed quarter but within the second share, so middle goes unchanged only if the
  // unused part of the first share is passed on.
  ASSERT_GT(middle.size(), kSandboxPicturesBudget / 4);
  ASSERT_LE(middle.size(), second_share);
  // Keeps large within the fixed byte limit, so that the local run below can send it unchanged.
  ASSERT_LT(large.size(), kPromptPictureMaxBytes);
  const std::vector<std::string> paths = {put("small.png", small), put("middle.png", middle),
                                          put("fake.png", "not a picture"),
                                          put("large.png", large)};

  auto prepared = prepare_sandboxed("Look.", paths);
  ASSERT_TRUE(prepared) << prepared.error().chain();
  ASSERT_EQ(prepared->images.size(), 3u);
  // Charged what it used, the first leaves enough for the second as it is.
  EXPECT_EQ(decoded(prepared->images[0]), small);
  EXPECT_EQ(decoded(prepared->images[1]), middle);
  // The picture that could not be sent charged nothing and went over as a file.
  EXPECT_EQ(handed_, (std::vector<fs::path>{paths[2]}));
  EXPECT_EQ(prepared->files, (std::vector<std::string>{paths[2]}));
  EXPECT_EQ(prepared->text, "Look.\nSandbox: fake.png");
  const auto last = decoded(prepared->images[2]);
  // As the last picture it may use the whole remainder, including the share the fake one did not
  // need.
  EXPECT_LE(last.size(), kSandboxPicturesBudget - small.size() - middle.size());
  EXPECT_EQ(prepared->images[2].mime_type, "image/jpeg");
  // The budget binds the sum, so the pictures are added up as well as checked one by one.
  std::uint64_t carried = 0;
  for (const auto& image : prepared->images) carried += decoded(image).size();
  EXPECT_LE(carried, kSandboxPicturesBudget);

  // In a local session each picture has the fixed limits: the large one goes as it is.
  auto local = prepare("Look.", paths);
  ASSERT_TRUE(local) << local.error().chain();
  ASSERT_EQ(local->images.size(), 3u);
  EXPECT_EQ(decoded(local->images[2]), large);
  EXPECT_EQ(local->files, (std::vector<std::string>{paths[2]}));
}

TEST_F(PromptAttachmentsTest, ASandboxedGifOrWebpThatDoesNotFitAsItIsIsConvertedAndSaysSo) {
  const std::string small_gif = picture(40, 30, ".gif");
  const std::string heavy_gif = picture(600, 600, ".gif", true);
  // Two pictures are left after the small one, so heavy.gif may have half the remainder; it must
  // exceed that to be converted.
  ASSERT_GT(heavy_gif.size(), (kSandboxPicturesBudget - small_gif.size()) / 2);
  const std::vector<std::string> paths = {put("small.gif", small_gif), put("heavy.gif", heavy_gif),
                                          put("banner.webp", picture(2400, 100, ".webp"))};
  auto prepared = prepare_sandboxed("", paths);
  ASSERT_TRUE(prepared) << prepared.error().chain();
  ASSERT_EQ(prepared->images.size(), 3u);
  EXPECT_EQ(prepared->images[0].mime_type, "image/gif");
  EXPECT_EQ(decoded(prepared->images[0]), small_gif);
  // The small GIF was sent as it is and has no line, so the first line of the text belongs to
  // heavy.gif.
  const std::string heavy_line = prepared->text.substr(0, prepared->text.find('\n'));
  // The check stops before the target format, so either PNG or JPEG would pass.
  EXPECT_TRUE(heavy_line.starts_with("Attached image 2 of 3: heavy.gif, a GIF converted to "))
      << prepared->text;
  EXPECT_TRUE(heavy_line.ends_with(" so it can be seen; the original is not in the workspace."))
      << prepared->text;
  // The converted bytes must fit the same half share that the original exceeded.
  EXPECT_LE(decoded(prepared->images[1]).size(), (kSandboxPicturesBudget - small_gif.size()) / 2);
  // Small in bytes but wider than 2000 pixels: converted and fitted.
  EXPECT_EQ(prepared->text.substr(prepared->text.find('\n') + 1),
            "Attached image 3 of 3: banner.webp, a WEBP converted to PNG so it can be seen; the "
            "original is not in the workspace.");
  EXPECT_EQ(size_of(decoded(prepared->images[2])).width, 2000u);

  // A local session sends both GIFs as they are and the WebP unchanged.
  auto local = prepare("", paths);
  ASSERT_TRUE(local) << local.error().chain();
  // Nothing was converted, so there is no line at all.
  EXPECT_EQ(local->text, "");
  EXPECT_EQ(decoded(local->images[1]), heavy_gif);
  EXPECT_EQ(local->images[2].mime_type, "image/webp");
}

TEST_F(PromptAttachmentsTest, APictureWhoseCopyCannotBeSavedStopsThePrompt) {
  auto png = put("shot.png", picture(20, 20));
  auto notes = put("notes.txt", "text");
  // The callback's error comes back unchanged, and the prompt fails as a whole instead of going
  // out without its picture.
  auto refused = prepare_prompt_attachments(
      "Look.", {png}, []() -> Result<fs::path> { return fail("Invalid task identity"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Invalid task identity");
  // Without a picture the folder is never asked for.
  auto lines = prepare_prompt_attachments(
      "Look.", {notes}, []() -> Result<fs::path> { return fail("Invalid task identity"); });
  // Success here shows the callback was not run, since it can only fail.
  EXPECT_TRUE(lines);
}

TEST(AttachmentDescription, PicturesUpToFiveMebibytesCarryAPreview) {
  quorvel::testing::TempDir dir;
  auto exact = dir / "exact.png";
  // Exactly at the limit still counts as within it; the second file is one byte over.
  sparse_file(exact, kPreviewMaxBytes);
  auto over = dir / "over.png";
  sparse_file(over, kPreviewMaxBytes + 1);
  auto info = describe_attachment(exact.string());
  ASSERT_TRUE(info);
  // The content is all zeros, so the extension and the size decide this, not a decode.
  EXPECT_TRUE(info->is_image);
  ASSERT_TRUE(info->preview);
  // Three zero bytes encode to "AAAA", so this also shows that the preview starts with the file's
  // own bytes.
  EXPECT_TRUE(info->preview->starts_with("data:image/png;base64,AAAA"));
  info = describe_attachment(over.string());
  ASSERT_TRUE(info);
  // Past the limit the path no longer counts as an image, yet it keeps the type its extension
  // gives.
  EXPECT_FALSE(info->is_image);
  EXPECT_EQ(info->mime_type, "image/png");
  EXPECT_FALSE(info->preview);
  fs::create_directories(dir / "pics.png");
  info = describe_attachment((dir / "pics.png").string());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_folder);
  // A folder gets no type even when its name ends in .png, and its size is reported as 0.
  EXPECT_FALSE(info->mime_type);
  EXPECT_EQ(info->size, 0u);
  auto missing = describe_attachment((dir / "none").string());
  // Asked about a single path, a missing one is an error, whereas a local prompt silently leaves
  // it out.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "could not stat path");
}

}  // namespace
}  // namespace quorvel::attachments
