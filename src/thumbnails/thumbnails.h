// Thumbnails of the pictures sessions keep in their attachments folders:
// `make_thumbnail` turns a stored picture's path into the path the interface
// should load, the picture itself when neither side is over 640 pixels,
// otherwise "thumbnails/<name>.640.png" beside it, rebuilt when the picture
// is newer. Only pictures directly in a session's own folder of the
// attachments directory are handled; pasted pictures ("clipboard") are not.
//
// At most two thumbnails are made at once in the process; a process-wide
// write lock makes the last freshness test, the write of the ".partial"
// file and its rename one step, so two jobs for one picture write it once
// and no reader sees half a thumbnail.
//
// Threads: any; blocks on the file system and the decoder (call from a
// worker).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::thumbnails {

inline constexpr std::uint32_t kThumbnailSide = 640;
inline constexpr std::size_t kThumbnailPermits = 2;

inline constexpr std::string_view kNoAttachmentsDirectory = "no attachments directory";
inline constexpr std::string_view kPictureNotOnDisk = "the picture is not on disk";
inline constexpr std::string_view kOnlyArchived = "only archived attachments are thumbnailed";
inline constexpr std::string_view kOnlySessionsOwn =
    "only a session's own attachments are thumbnailed";
inline constexpr std::string_view kSessionNotUtf8 = "session is not UTF-8";
inline constexpr std::string_view kPastedNotThumbnailed = "pasted images are not thumbnailed";
inline constexpr std::string_view kFileNameNotUtf8 = "file name is not UTF-8";
inline constexpr std::string_view kThumbnailThreadPanicked = "the thumbnail thread panicked";

// "<name>.640.png" and "<name>.640.partial".
std::string thumbnail_file_name(std::string_view picture_name);
std::string partial_file_name(std::string_view picture_name);

// The checks, the header read and, when needed, the thumbnail's write, in
// the calling thread and without taking a permit.
Result<std::filesystem::path> render_thumbnail(const std::filesystem::path& attachments,
                                               const std::filesystem::path& picture);

// `render_thumbnail` under one of the process's two permits (waiting for
// one); a fault inside fails with "the thumbnail thread panicked".
Result<std::filesystem::path> make_thumbnail(const std::filesystem::path& attachments,
                                             const std::filesystem::path& picture);

// The background form: `make_thumbnail` with its failure logged at debug
// level ("[thumbnail] {picture}: {chain}") and its result dropped.
void thumbnail_job(const std::filesystem::path& attachments, const std::filesystem::path& picture);

}  // namespace quorvel::thumbnails
