// Pictures through libvips, the process's one user of it, in a module loaded
// on the first call (attachments/picture_codec_module.h): in memory,
// reading a picture's size without decoding it, converting the formats the
// agent cannot look at (TIFF, BMP, HEIC, HEIF, AVIF) into PNG, fitting a PNG
// or JPEG into the limits a prompt can carry (its orientation applied,
// scaled down, re-encoded) and checking that a picture decodes whole; on
// disk, reading a stored PNG, JPEG or TIFF's size from its header and
// shrinking it into a PNG thumbnail.
// Damaged or truncated pictures fail ("fail_on" truncated); a picture whose
// pixels would take more than 512 MiB is refused before it is decoded.
//
// Threads: any; the work is serialised process-wide (libvips keeps one
// error buffer for all threads) and is CPU-bound: call from a worker.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::attachments {

inline constexpr std::uint64_t kMaxDecodedPictureBytes = 536'870'912;

struct PictureLimits {
  std::uint64_t max_bytes = 0;
  std::uint32_t max_side = 0;
  // The picture may be scaled below `max_side` to meet `max_bytes`; a
  // transparent one then stays PNG.
  bool may_shrink = false;
};

// The smallest side the shrinking goes down to.
inline constexpr std::uint32_t kSmallestShrunkSide = 100;

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct EncodedPicture {
  std::string mime_type;  // "image/png" or "image/jpeg"
  std::string bytes;
};

// Width and height from the picture's header.
Result<PictureSize> probe_picture_size(std::string_view bytes);

// The picture as PNG, fitted into a square of `max_side` pixels when a side
// is longer, and turned upright.
Result<std::string> convert_to_png(std::string_view bytes, std::uint32_t max_side);

// None when the picture may be sent as it is (upright, within both limits);
// otherwise it turned upright and fitted to `max_side`, then PNG when it was
// turned, scaled or is transparent and that fits, else JPEG at quality 80 or
// 60. When nothing fits: with `may_shrink`, scaled down by quarters (from
// the fitted picture each time, PNG for a transparent one, else JPEG) until
// it fits, failing with "still over {} bytes at 100 pixels a side" below
// 100 pixels; without, "still over {} bytes as a JPEG at quality 60".
Result<std::optional<EncodedPicture>> prepare_attached_picture(std::string_view bytes,
                                                               const PictureLimits& limits);

// Whether the whole picture decodes, no side over `max_side` and its
// pixels at 4 bytes each within 512 MiB.
bool decodes_within(std::string_view bytes, std::uint32_t max_side);

// A stored picture's size from its header alone. The file is read through
// its descriptor (its name is never taken for load options) and must be a
// regular PNG, JPEG or TIFF file by its leading bytes.
Result<PictureSize> probe_picture_file(const std::filesystem::path& path);

// The stored picture turned upright and fitted into a square of `side`
// pixels (each side at least 1), as a PNG written for speed.
Result<std::string> shrink_picture_file_to_png(const std::filesystem::path& path,
                                               std::uint32_t side);

// The size that fits W x H into a square of `side` pixels (each at least 1).
inline PictureSize fit_to_square(PictureSize size, std::uint32_t side) {
  double ratio = std::min(double(side) / size.width, double(side) / size.height);
  auto scaled = [ratio](std::uint32_t length) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(length * ratio)));
  };
  return {scaled(size.width), scaled(size.height)};
}

}  // namespace quorvel::attachments
