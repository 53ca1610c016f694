// The picture decoder as a module the program loads when it first reads a
// picture: libvips and the decoders it brings (librsvg, OpenEXR, HDF5, ...)
// stay out of a process that never opens one. The module,
// "libquorvel_pictures.so", is built beside the executable (the
// QUORVEL_PICTURE_CODEC variable names another copy) and exports one entry
// that answers the table of its functions, each the one of
// attachments/picture_codec.h of the same name.
//
// Threads: the entry may be called from any thread; the table lives as long
// as the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "attachments/picture_codec.h"
#include "base/result.h"

namespace quorvel::attachments {

inline constexpr std::string_view kPictureModuleName = "libquorvel_pictures.so";
inline constexpr std::string_view kPictureModuleVariable = "QUORVEL_PICTURE_CODEC";
inline constexpr char kPictureModuleEntry[] = "quorvel_picture_codec";

struct PictureCodecTable {
  Result<PictureSize> (*probe_picture_size)(std::string_view bytes);
  Result<std::string> (*convert_to_png)(std::string_view bytes, std::uint32_t max_side);
  Result<std::optional<EncodedPicture>> (*prepare_attached_picture)(std::string_view bytes,
                                                                    const PictureLimits& limits);
  bool (*decodes_within)(std::string_view bytes, std::uint32_t max_side);
  Result<PictureSize> (*probe_picture_file)(const std::filesystem::path& path);
  Result<std::string> (*shrink_picture_file_to_png)(const std::filesystem::path& path,
                                                    std::uint32_t side);
};

using PictureModuleEntry = const PictureCodecTable* (*)();

}  // namespace quorvel::attachments
