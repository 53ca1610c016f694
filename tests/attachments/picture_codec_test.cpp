// How a PNG or JPEG is fitted to its limits: sent as it is, re-encoded as
// PNG or JPEG, or scaled down by quarters when it may shrink; a transparent
// picture that may shrink stays PNG.
#include "attachments/picture_codec.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "attachments/test_pictures.h"

namespace quorvel::attachments {
namespace {

using quorvel::testing::picture;

// Whether a picture has a pixel that is not fully opaque.
bool see_through(const std::string& bytes) {
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  EXPECT_NE(image, nullptr);
  if (!image) return false;
  double least = 255;
  if (vips_image_hasalpha(image)) {
    VipsImage* alpha = nullptr;
    EXPECT_EQ(vips_extract_band(image, &alpha, vips_image_get_bands(image) - 1, nullptr), 0);
    EXPECT_EQ(vips_min(alpha, &least, nullptr), 0);
    g_object_unref(alpha);
  }
  g_object_unref(image);
  return least < 255;
}

// A one-band 8-bit PNG of `values`, row by row.
std::string grey_png(int width, int height, const std::vector<std::uint8_t>& values) {
  EXPECT_EQ(VIPS_INIT("quorvel-test"), 0);
  VipsImage* raw = vips_image_new_from_memory_copy(values.data(), values.size(), width, height, 1,
                                                   VIPS_FORMAT_UCHAR);
  void* buffer = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(vips_pngsave_buffer(raw, &buffer, &size, nullptr), 0) << vips_error_buffer();
  g_object_unref(raw);
  std::string bytes(static_cast<char*>(buffer), size);
  g_free(buffer);
  return bytes;
}

// The first band of every pixel of a picture, row by row.
std::vector<int> first_band(const std::string& bytes) {
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  EXPECT_NE(image, nullptr);
  if (!image) return {};
  std::size_t length = 0;
  auto* pixels = static_cast<std::uint8_t*>(vips_image_write_to_memory(image, &length));
  const int bands = vips_image_get_bands(image);
  std::vector<int> values;
  for (std::size_t i = 0; i < length; i += bands) values.push_back(pixels[i]);
  g_free(pixels);
  g_object_unref(image);
  return values;
}

std::uint32_t longer_side(const std::string& bytes) {
  auto size = probe_picture_size(bytes);
  EXPECT_TRUE(size) << size.error().chain();
  return size ? std::max(size->width, size->height) : 0;
}

TEST(PictureFitting, ShrinkingFollowsTheLeaveToShrinkAndTheTransparency) {
  const std::string photo = picture(1200, 800, ".jpg", true);
  const std::string clear = picture(400, 400, ".png", true, 1, 128);
  const std::string opaque_alpha = picture(400, 400, ".png", true, 1, 255);
  const std::string tiny = picture(120, 100, ".png", true);
  // The sides the shrinking tries, each a quarter less than the one before.
  const std::set<std::uint32_t> photo_sides = {900, 675, 506, 379, 284, 213, 159, 119};
  const std::set<std::uint32_t> clear_sides = {300, 225, 168, 126};
  const struct Case {
    const char* what;
    const std::string& bytes;
    PictureLimits limits;
    std::optional<std::string> mime;  // none: sent unchanged
    std::string failure;              // the sentence when it fails
    const std::set<std::uint32_t>* sides = nullptr;
    bool keeps_transparency = false;
  } cases[] = {
      {"within its limits", photo, {4'718'592, 2000, false}, std::nullopt, ""},
      {"over the bytes, may shrink", photo, {40'000, 2000, true}, "image/jpeg", "", &photo_sides},
      {"over the bytes, may not shrink",
       photo,
       {40'000, 2000, false},
       "",
       "still over 40000 bytes as a JPEG at quality 60"},
      {"transparent, may shrink",
       clear,
       {100'000, 2000, true},
       "image/png",
       "",
       &clear_sides,
       true},
      {"transparent, may not shrink: counts as opaque",
       clear,
       {400'000, 2000, false},
       "image/jpeg",
       ""},
      {"an alpha band that is opaque everywhere",
       opaque_alpha,
       {400'000, 2000, true},
       "image/jpeg",
       ""},
      {"too small to start shrinking",
       tiny,
       {500, 2000, true},
       "",
       "still over 500 bytes at 100 pixels a side"},
      {"too small, may not shrink",
       tiny,
       {500, 2000, false},
       "",
       "still over 500 bytes as a JPEG at quality 60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case but the first breaks its byte limit.
    if (c.mime || !c.failure.empty()) {
      ASSERT_GT(c.bytes.size(), c.limits.max_bytes);
    }
    auto fitted = prepare_attached_picture(c.bytes, c.limits);
    if (!c.failure.empty()) {
      ASSERT_FALSE(fitted);
      EXPECT_EQ(fitted.error().text(), c.failure);
      continue;
    }
    ASSERT_TRUE(fitted) << fitted.error().chain();
    if (!c.mime) {
      EXPECT_FALSE(*fitted);
      continue;
    }
    ASSERT_TRUE(*fitted);
    const auto& result = **fitted;
    EXPECT_EQ(result.mime_type, *c.mime);
    EXPECT_LE(result.bytes.size(), c.limits.max_bytes);
    if (c.sides) {
      EXPECT_TRUE(c.sides->contains(longer_side(result.bytes))) << longer_side(result.bytes);
    }
    EXPECT_EQ(see_through(result.bytes), c.keeps_transparency);
  }
}

// Each pixel of a scaled picture is the mean of the source block it covers,
// shares of partly covered pixels included; nothing from outside the block
// bleeds in, as a wider kernel would let it.
TEST(PictureFitting, ScalingAveragesTheAreaEachPixelCovers) {
  const struct {
    int width, height;
    std::vector<std::uint8_t> source;
    std::uint32_t side;
    std::vector<int> scaled;
  } cases[] = {
      {9, 1, {0, 0, 0, 255, 255, 255, 0, 0, 0}, 3, {0, 255, 0}},
      {3, 1, {0, 90, 180}, 2, {30, 150}},
      {3, 3, {0, 0, 0, 0, 255, 0, 0, 0, 0}, 2, {28, 28, 28, 28}},
      {4, 2, {10, 20, 30, 40, 50, 60, 70, 80}, 2, {35, 55}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.source));
    auto png = convert_to_png(grey_png(c.width, c.height, c.source), c.side);
    ASSERT_TRUE(png) << png.error().chain();
    EXPECT_EQ(first_band(*png), c.scaled);
  }
}

// Without its module the program still runs: every picture call fails with
// the same sentence, and the check of a whole decode says no. Each case runs
// in a fresh process, as the module is looked for once.
TEST(PictureModule, AMissingOrForeignModuleFailsEveryCallWithASentence) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string png = grey_png(2, 2, {0, 1, 2, 3});
  struct Case {
    const char* module;
    const char* cause;
  };
  for (const Case& c : {Case{"/nonexistent/libquorvel_pictures.so", "could not be loaded"},
                        Case{"libz.so.1", "is not a picture module"}}) {
    SCOPED_TRACE(c.module);
    EXPECT_EXIT(
        {
          ::setenv("QUORVEL_PICTURE_CODEC", c.module, 1);
          auto size = probe_picture_size(png);
          auto converted = convert_to_png(png, 10);
          auto prepared = prepare_attached_picture(png, {1000, 10, true});
          bool whole = decodes_within(png, 10);
          if (size || converted || prepared || whole) std::exit(1);
          std::fprintf(stderr, "%s|%s\n", size.error().text().c_str(),
                       size.error().chain().c_str());
          std::exit(converted.error().text() == size.error().text() &&
                            prepared.error().text() == size.error().text()
                        ? 0
                        : 1);
        },
        ::testing::ExitedWithCode(0),
        std::string("pictures cannot be read in this installation\\|.*") + c.cause);
  }
}

}  // namespace
}  // namespace quorvel::attachments
