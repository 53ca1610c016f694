// The picture types of attachments, decided on a path's text alone: the
// pictures the agent can look at (PNG, JPEG, GIF, WebP) and those that are
// converted before they are sent (TIFF, BMP, HEIC, HEIF, AVIF). Pure; any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::attachments {

// The text after the last "." of the file name, ASCII lower-cased; none for
// a name without one, a dot file such as ".png", "..", or text that is not
// UTF-8.
std::optional<std::string> path_extension(const std::filesystem::path& path);

// "image/png", "image/jpeg", "image/gif" or "image/webp"; none otherwise.
std::optional<std::string_view> picture_mime_type(const std::filesystem::path& path);

// "tif", "tiff", "bmp", "heic", "heif" and "avif" are converted to PNG.
bool needs_sips_conversion(const std::filesystem::path& path);

// The file name as text; the whole path when it has none.
std::string attachment_name(const std::filesystem::path& path);

}  // namespace quorvel::attachments
