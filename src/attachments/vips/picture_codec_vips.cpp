// The picture module: the functions of attachments/picture_codec.h on
// libvips, answered to the program through the module's one entry.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "attachments/picture_codec_module.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace quorvel::attachments {
namespace {

// Each function of the module's table holds this lock from start to end, and the helpers below
// count on that. The libvips error buffer is shared by the whole process, so two calls at once
// could read or clear each other's words. The mutex is not recursive: a table function must not
// call another one.
std::mutex& vips_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool vips_ready() {
  static const bool ready = [] {
    if (VIPS_INIT("quorvel") != 0) return false;
    // A cached load would answer a new buffer at an old one's address.
    vips_cache_set_max(0);
    vips_concurrency_set(1);
    return true;
  }();
  return ready;
}

// The failure of the last libvips call, with libvips' own words.
Error vips_failure(std::string_view what) {
  std::string words(text::trim(vips_error_buffer()));
  vips_error_clear();
  if (words.empty()) words = "libvips reported no cause";
  return Error::with_cause(std::string(what), Error::message(std::move(words)));
}

// Owns one VipsImage reference.
class Image {
 public:
  Image() = default;
  explicit Image(VipsImage* image) : image_(image) {}
  Image(Image&& other) noexcept : image_(std::exchange(other.image_, nullptr)) {}
  Image& operator=(Image&& other) noexcept {
    std::swap(image_, other.image_);
    return *this;
  }
  ~Image() {
    if (image_) g_object_unref(image_);
  }
  VipsImage* get() const { return image_; }
  // For libvips calls that hand back a new reference. Use it on an empty Image: a pointer already
  // held would be overwritten without being released.
  VipsImage** out() { return &image_; }
  PictureSize size() const {
    return {static_cast<std::uint32_t>(vips_image_get_width(image_)),
            static_cast<std::uint32_t>(vips_image_get_height(image_))};
  }

 private:
  VipsImage* image_ = nullptr;
};

constexpr std::string_view kUnreadable = "the picture could not be read";

// libvips reads from `bytes` without copying them, so they must outlive the Image. Loading reads
// the header and leaves most pixel work for later, so damage may show up only when the picture is
// scaled or encoded.
Result<Image> open(std::string_view bytes) {
  if (!vips_ready()) return fail(std::string(kUnreadable));
  vips_error_clear();
  Image image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on",
                                         VIPS_FAIL_ON_TRUNCATED, nullptr));
  if (!image.get()) return fail(vips_failure(kUnreadable));
  return image;
}

bool is_png(std::string_view head) { return head.starts_with("\x89PNG\r\n\x1a\n"); }
bool is_jpeg(std::string_view head) { return head.starts_with("\xff\xd8\xff"); }
// The length is given because each mark holds a zero byte, at which a view made from the plain
// literal would end. The two marks are the little-endian and big-endian forms.
bool is_tiff(std::string_view head) {
  return head.starts_with(std::string_view("II*\0", 4)) ||
         head.starts_with(std::string_view("MM\0*", 4));
}

// A stored PNG, JPEG or TIFF, read lazily through its descriptor.
Result<Image> open_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting when the path is a pipe with no writer, and O_NOCTTY
  // keeps a terminal from becoming the controlling one; the type check below then turns both away.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0)
    return fail(Error::with_cause(std::string(kUnreadable), Error::from_errno(errno)));
  struct stat info {};
  // Asked of the open descriptor, so the answer is about the file that is read even if the path is
  // replaced meanwhile.
  if (::fstat(file.get(), &info) != 0)
    return fail(Error::with_cause(std::string(kUnreadable), Error::from_errno(errno)));
  if (!S_ISREG(info.st_mode)) return fail("the picture is not a regular file");
  char head[8] = {};
  // pread leaves the file offset at zero, which the copied descriptor shares, so libvips starts at
  // the first byte. A file shorter than eight bytes gives a shorter view.
  ssize_t got = ::pread(file.get(), head, sizeof head, 0);
  if (got < 0) return fail(Error::with_cause(std::string(kUnreadable), Error::from_errno(errno)));
  std::string_view leading(head, static_cast<std::size_t>(got));
  if (!is_png(leading) && !is_jpeg(leading) && !is_tiff(leading))
    return fail("the picture is not a PNG, JPEG or TIFF file");
  if (!vips_ready()) return fail(std::string(kUnreadable));
  vips_error_clear();
  // The source reads its own copy of the descriptor.
  VipsSource* source = vips_source_new_from_descriptor(file.get());
  if (!source) return fail(vips_failure(kUnreadable));
  Image image(vips_image_new_from_source(source, "", "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr));
  g_object_unref(source);
  if (!image.get()) return fail(vips_failure(kUnreadable));
  return image;
}

// Gives 1, upright, when the tag is missing, cannot be read or lies outside 1 to 8, so a damaged
// tag does not force a re-encode.
int orientation(const Image& image) {
  int value = 1;
  if (vips_image_get_typeof(image.get(), VIPS_META_ORIENTATION) &&
      vips_image_get_int(image.get(), VIPS_META_ORIENTATION, &value) != 0)
    value = 1;
  return value < 1 || value > 8 ? 1 : value;
}

// Needs only the header, so callers run it before anything decodes the pixels. A picture of 4000
// by 3000 with 4 bands of one byte counts 48,000,000 bytes. The width is widened to 64 bits first,
// since the product of two 32-bit sides could wrap.
Result<void> check_decoded_size(const Image& image) {
  auto size = image.size();
  std::uint64_t bytes = std::uint64_t{size.width} * size.height *
                        static_cast<std::uint64_t>(vips_image_get_bands(image.get())) *
                        vips_format_sizeof(vips_image_get_format(image.get()));
  if (bytes > kMaxDecodedPictureBytes)
    return fail(fmt::format("the picture would take {} bytes to decode, over the {}-byte limit",
                            bytes, kMaxDecodedPictureBytes));
  return ok();
}

// Applies the orientation tag to the pixels and drops it from the result, so no viewer turns the
// picture a second time. The result keeps its input alive by itself.
Result<Image> upright(const Image& image) {
  Image turned;
  if (vips_autorot(image.get(), turned.out(), nullptr) != 0)
    return fail(vips_failure("the picture could not be turned upright"));
  return turned;
}

// How one target pixel of an axis covers the source: from `first`, the
// share of each source pixel it takes (they add up to 1).
struct Coverage {
  std::size_t first = 0;
  std::vector<double> shares;
};

// Target pixel t covers [t * from / to, (t + 1) * from / to) of the source.
std::vector<Coverage> axis_coverage(std::size_t from, std::size_t to) {
  // From 5 to 2 the step is 2.5: target 0 takes pixels 0, 1 and 2 with shares 0.4, 0.4 and 0.2,
  // and target 1 starts at pixel 2 with 0.2, 0.4 and 0.4. Neither count may be zero, because `from
  // - 1` would wrap and the step would divide by zero.
  std::vector<Coverage> axis(to);
  const double step = double(from) / double(to);
  for (std::size_t t = 0; t < to; ++t) {
    const double start = double(t) * step;
    const double end = std::min(double(from), double(t + 1) * step);
    Coverage& cover = axis[t];
    cover.first = std::min(from - 1, static_cast<std::size_t>(start));
    for (std::size_t s = cover.first; s < from && double(s) < end; ++s) {
      const double overlap = std::min(end, double(s + 1)) - std::max(start, double(s));
      if (overlap > 0) cover.shares.push_back(overlap / (end - start));
    }
    if (cover.shares.empty()) cover.shares.push_back(1.0);
  }
  return axis;
}

template <typename T>
T stored_sample(double value) {
  if constexpr (std::is_integral_v<T>) {
    const double rounded = std::round(value);
    return static_cast<T>(std::clamp(rounded, double(std::numeric_limits<T>::lowest()),
                                     double(std::numeric_limits<T>::max())));
  } else {
    return static_cast<T>(value);
  }
}

// Each target pixel the mean of the source pixels in the block it covers,
// weighted by how much of each it covers; one row of sums at a time.
template <typename T>
std::vector<T> average_areas(const T* source, PictureSize from, PictureSize to, int bands) {
  // The two axes are worked out once and combined: a pixel with a column share of 0.4 and a row
  // share of 0.2 weighs 0.08 in its target. `source` must hold the rows without padding, bands
  // interleaved.
  const auto columns = axis_coverage(from.width, to.width);
  const auto rows = axis_coverage(from.height, to.height);
  const std::size_t in_row = std::size_t{from.width} * bands;
  const std::size_t out_row = std::size_t{to.width} * bands;
  std::vector<T> target(out_row * to.height);
  std::vector<double> across(out_row);
  std::vector<double> sums(out_row);
  for (std::size_t y = 0; y < to.height; ++y) {
    std::fill(sums.begin(), sums.end(), 0.0);
    for (std::size_t r = 0; r < rows[y].shares.size(); ++r) {
      const T* line = source + (rows[y].first + r) * in_row;
      std::fill(across.begin(), across.end(), 0.0);
      for (std::size_t x = 0; x < to.width; ++x) {
        const Coverage& cover = columns[x];
        for (std::size_t c = 0; c < cover.shares.size(); ++c) {
          const T* pixel = line + (cover.first + c) * bands;
          for (int b = 0; b < bands; ++b) across[x * bands + b] += cover.shares[c] * pixel[b];
        }
      }
      for (std::size_t i = 0; i < out_row; ++i) sums[i] += rows[y].shares[r] * across[i];
    }
    for (std::size_t i = 0; i < out_row; ++i) target[y * out_row + i] = stored_sample<T>(sums[i]);
  }
  return target;
}

// `T` must be the C++ type of the image's band format, since the raw memory is read as `T`;
// fit_exactly makes that match. This decodes the whole picture at full size, which is why
// check_decoded_size comes earlier.
template <typename T>
Result<Image> resample_as(const Image& image, PictureSize to) {
  std::size_t length = 0;
  void* pixels = vips_image_write_to_memory(image.get(), &length);
  if (!pixels) return fail(vips_failure("the picture could not be scaled"));
  const std::unique_ptr<void, decltype(&g_free)> owned(pixels, &g_free);
  const int bands = vips_image_get_bands(image.get());
  const auto target = average_areas(static_cast<const T*>(pixels), image.size(), to, bands);
  Image made(vips_image_new_from_memory_copy(
      target.data(), target.size() * sizeof(T), static_cast<int>(to.width),
      static_cast<int>(to.height), bands, vips_image_get_format(image.get())));
  if (!made.get()) return fail(vips_failure("the picture could not be scaled"));
  // Raw memory carries no colour meaning, so the interpretation is copied from the original;
  // colour conversion and the alpha test rely on it later. Other metadata, the orientation tag
  // included, is not carried over.
  Image tagged;
  if (vips_copy(made.get(), tagged.out(), "interpretation",
                vips_image_get_interpretation(image.get()), nullptr) != 0)
    return fail(vips_failure("the picture could not be scaled"));
  return tagged;
}

// The picture scaled into a square of `side` pixels, whatever its size, by
// area averaging: no wider kernel blurs across the blocks.
Result<Image> fit_exactly(const Image& image, std::uint32_t side) {
  const auto fitted = fit_to_square(image.size(), side);
  switch (vips_image_get_format(image.get())) {
    case VIPS_FORMAT_UCHAR:
      return resample_as<std::uint8_t>(image, fitted);
    case VIPS_FORMAT_CHAR:
      return resample_as<std::int8_t>(image, fitted);
    case VIPS_FORMAT_USHORT:
      return resample_as<std::uint16_t>(image, fitted);
    case VIPS_FORMAT_SHORT:
      return resample_as<std::int16_t>(image, fitted);
    case VIPS_FORMAT_UINT:
      return resample_as<std::uint32_t>(image, fitted);
    case VIPS_FORMAT_INT:
      return resample_as<std::int32_t>(image, fitted);
    case VIPS_FORMAT_FLOAT:
      return resample_as<float>(image, fitted);
    case VIPS_FORMAT_DOUBLE:
      return resample_as<double>(image, fitted);
    default:
      return fail("the picture could not be scaled: its samples are complex numbers");
  }
}

Result<Image> fit(Image image, std::uint32_t side) {
  auto size = image.size();
  if (std::max(size.width, size.height) <= side) return image;
  return fit_exactly(image, side);
}

std::string take_buffer(void* buffer, std::size_t length) {
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

Result<std::string> encode_png(const Image& image, bool fast = false) {
  void* buffer = nullptr;
  std::size_t length = 0;
  // Saving is what runs the pending libvips work, so a damaged picture may fail here. `fast` asks
  // for light compression, which gives a larger file in less time.
  int saved = fast ? vips_pngsave_buffer(image.get(), &buffer, &length, "compression", 1, "filter",
                                         VIPS_FOREIGN_PNG_FILTER_ALL, nullptr)
                   : vips_pngsave_buffer(image.get(), &buffer, &length, nullptr);
  if (saved != 0) return fail(vips_failure("the picture could not be encoded as PNG"));
  return take_buffer(buffer, length);
}

// 8-bit RGB without alpha, as JPEG wants it.
Result<Image> rgb8(const Image& image) {
  // The order matters: converting to sRGB first gives grey and CMYK pictures three colour bands,
  // so taking bands 0 to 2 then works for them too and drops the alpha. The alpha is not blended
  // in, so colours under transparent pixels become visible.
  Image srgb;
  if (vips_colourspace(image.get(), srgb.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0)
    return fail(vips_failure("the picture could not be converted to RGB"));
  Image bands;
  if (vips_extract_band(srgb.get(), bands.out(), 0, "n", 3, nullptr) != 0)
    return fail(vips_failure("the picture could not be converted to RGB"));
  Image eight;
  if (vips_cast_uchar(bands.get(), eight.out(), nullptr) != 0)
    return fail(vips_failure("the picture could not be converted to RGB"));
  return eight;
}

// None when neither quality fits.
Result<std::optional<std::string>> encode_jpeg_within(const Image& image, std::uint64_t max_bytes) {
  // Converted once, then encoded at quality 80 and, if that is too large, 60. An empty optional
  // means too large at both, while a failure means the encoding itself broke.
  auto rgb = QV_TRY(rgb8(image));
  for (int quality : {80, 60}) {
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_jpegsave_buffer(rgb.get(), &buffer, &length, "Q", quality, "strip", TRUE, nullptr) !=
        0)
      return fail(vips_failure("the picture could not be encoded as JPEG"));
    auto bytes = take_buffer(buffer, length);
    if (bytes.size() <= max_bytes) return std::optional<std::string>(std::move(bytes));
  }
  return std::optional<std::string>();
}

// Whether a pixel's alpha, in 8 bits, is below 255.
Result<bool> has_transparency(const Image& image) {
  // An alpha band alone does not count: a picture whose alpha is 255 throughout is opaque and may
  // become a JPEG. Converting to sRGB first brings 16-bit alpha to the same scale, so the
  // comparison with 255 holds.
  if (!vips_image_hasalpha(image.get())) return false;
  Image srgb;
  if (vips_colourspace(image.get(), srgb.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0)
    return fail(vips_failure("the picture could not be converted to RGB"));
  Image alpha;
  if (vips_extract_band(srgb.get(), alpha.out(), vips_image_get_bands(srgb.get()) - 1, nullptr) !=
      0)
    return fail(vips_failure("the picture could not be converted to RGB"));
  double least = 255;
  if (vips_min(alpha.get(), &least, nullptr) != 0)
    return fail(vips_failure("the picture could not be read"));
  return least < 255;
}

// Smaller by quarters, each pass from `picture` itself so rounding does not
// add up, until an encoding fits; below the smallest side it gives up.
Result<EncodedPicture> shrink_to_fit(const Image& picture, const PictureLimits& limits,
                                     bool as_png) {
  const auto gave_up = [&] {
    return fail(fmt::format("still over {} bytes at {} pixels a side", limits.max_bytes,
                            kSmallestShrunkSide));
  };
  const auto size = picture.size();
  const std::uint64_t longer = std::max(size.width, size.height);
  if (3 * longer < 4 * kSmallestShrunkSide) return gave_up();
  // The caller has already tried the full size, so this starts at three quarters. From a longer
  // side of 2000 the steps are 1500, 1125, 843, 632 and so on, rounded down, as far as
  // kSmallestShrunkSide allows.
  for (std::uint64_t side = 3 * longer / 4; side >= kSmallestShrunkSide; side = 3 * side / 4) {
    auto scaled = QV_TRY(fit_exactly(picture, static_cast<std::uint32_t>(side)));
    if (as_png) {
      auto png = QV_TRY(encode_png(scaled));
      if (png.size() <= limits.max_bytes) return EncodedPicture{"image/png", std::move(png)};
    } else if (auto jpeg = QV_TRY(encode_jpeg_within(scaled, limits.max_bytes))) {
      return EncodedPicture{"image/jpeg", std::move(*jpeg)};
    }
  }
  return gave_up();
}

// The module's functions stay internal: the executable's functions of the
// same names are the loader's, which call these through the table.
bool decodes_within(std::string_view bytes, std::uint32_t max_side) {
  // Answers only yes or no and leaves no words in the error buffer. Sequential access lets the
  // pixels be read once from top to bottom without holding the whole picture.
  std::lock_guard lock(vips_mutex());
  if (!vips_ready()) return false;
  vips_error_clear();
  Image image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access",
                                         VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                         nullptr));
  if (!image.get()) {
    vips_error_clear();
    return false;
  }
  auto size = image.size();
  bool good = size.width > 0 && size.height > 0 && size.width <= max_side &&
              size.height <= max_side &&
              std::uint64_t{size.width} * size.height * 4 <= kMaxDecodedPictureBytes;
  double average = 0;
  // Reading every pixel decodes the whole picture; a damaged one leaves its
  // complaint in the error buffer.
  if (good) good = vips_avg(image.get(), &average, nullptr) == 0 && *vips_error_buffer() == '\0';
  vips_error_clear();
  return good;
}

Result<PictureSize> probe_picture_file(const std::filesystem::path& path) {
  std::lock_guard lock(vips_mutex());
  auto image = QV_TRY(open_file(path));
  return image.size();
}

Result<std::string> shrink_picture_file_to_png(const std::filesystem::path& path,
                                               std::uint32_t side) {
  std::lock_guard lock(vips_mutex());
  auto image = QV_TRY(open_file(path));
  QV_TRY_VOID(check_decoded_size(image));
  // Turning comes before scaling, because scaling rebuilds the picture from raw samples and would
  // lose the orientation tag.
  auto fitted = QV_TRY(fit(QV_TRY(upright(image)), side));
  return encode_png(fitted, true);
}

Result<PictureSize> probe_picture_size(std::string_view bytes) {
  std::lock_guard lock(vips_mutex());
  auto image = QV_TRY(open(bytes));
  return image.size();
}

Result<std::string> convert_to_png(std::string_view bytes, std::uint32_t max_side) {
  std::lock_guard lock(vips_mutex());
  auto image = QV_TRY(open(bytes));
  QV_TRY_VOID(check_decoded_size(image));
  auto fitted = QV_TRY(fit(QV_TRY(upright(image)), max_side));
  return encode_png(fitted);
}

// An empty optional means the original bytes can be sent as they are. With limits of 2000 pixels
// and 4,718,592 bytes, an opaque 3000 by 2000 picture is fitted to 2000, tried as PNG, then as
// JPEG at 80 and 60, and then, if shrinking is allowed, from 1500 downwards.
Result<std::optional<EncodedPicture>> prepare_attached_picture(std::string_view bytes,
                                                               const PictureLimits& limits) {
  std::lock_guard lock(vips_mutex());
  auto image = QV_TRY(open(bytes));
  auto size = image.size();
  // A tagged picture is re-encoded even when small enough, so that its pixels are upright for a
  // reader that ignores the tag.
  bool turned = orientation(image) != 1;
  bool too_large = std::max(size.width, size.height) > limits.max_side;
  if (!turned && !too_large && bytes.size() <= limits.max_bytes) return std::nullopt;
  QV_TRY_VOID(check_decoded_size(image));
  auto picture = QV_TRY(fit(QV_TRY(upright(image)), limits.max_side));
  // Without leave to shrink, a picture counts as opaque: JPEG may take it.
  bool transparent = limits.may_shrink && QV_TRY(has_transparency(picture));
  // An opaque picture that is only too heavy skips the PNG and goes straight to JPEG. One found
  // transparent stays PNG at each size, because JPEG would drop its alpha.
  if (turned || too_large || transparent) {
    auto png = QV_TRY(encode_png(picture));
    if (png.size() <= limits.max_bytes) return EncodedPicture{"image/png", std::move(png)};
    if (transparent) return shrink_to_fit(picture, limits, /*as_png=*/true);
  }
  auto jpeg = QV_TRY(encode_jpeg_within(picture, limits.max_bytes));
  if (jpeg) return EncodedPicture{"image/jpeg", std::move(*jpeg)};
  if (!limits.may_shrink)
    return fail(fmt::format("still over {} bytes as a JPEG at quality 60", limits.max_bytes));
  return shrink_to_fit(picture, limits, /*as_png=*/false);
}

constexpr PictureCodecTable kTable{&probe_picture_size,       &convert_to_png,
                                   &prepare_attached_picture, &decodes_within,
                                   &probe_picture_file,       &shrink_picture_file_to_png};

}  // namespace
}  // namespace quorvel::attachments

// C linkage keeps the name unmangled and default visibility exports it, so it can be looked up by
// name at run time. The table is a constant of the module, so the pointer holds only while the
// module stays loaded.
extern "C" __attribute__((visibility("default"))) const quorvel::attachments::PictureCodecTable*
quorvel_picture_codec() {
  static_assert(
      std::is_same_v<decltype(&quorvel_picture_codec), quorvel::attachments::PictureModuleEntry>);
  return &quorvel::attachments::kTable;
}
