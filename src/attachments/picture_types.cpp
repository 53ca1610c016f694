/*
 * Sorts attachments by the extension in their name, without opening the file. Both type checks go
 * through path_extension, so they agree on case and on names without an extension, and their two
 * lists do not overlap.
 */
#include "attachments/picture_types.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace quorvel::attachments {

std::optional<std::string> path_extension(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  // A dot at the start does not count, but one at the end does: "a.tar.GZ" gives "gz", and "name."
  // gives an empty extension, which matches no type.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!text::is_valid_utf8(extension)) return std::nullopt;
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

std::optional<std::string_view> picture_mime_type(const std::filesystem::path& path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTypes{{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
  }};
  auto extension = path_extension(path);
  if (!extension) return std::nullopt;
  for (auto [ext, mime] : kTypes)
    if (*extension == ext) return mime;
  return std::nullopt;
}

bool needs_sips_conversion(const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 6> kConverted{"tif",  "tiff", "bmp",
                                                              "heic", "heif", "avif"};
  auto extension = path_extension(path);
  if (!extension) return false;
  for (auto ext : kConverted)
    if (*extension == ext) return true;
  return false;
}

std::string attachment_name(const std::filesystem::path& path) {
  auto name = path.filename().string();
  // A path ending in a slash has no file name: "/tmp/dir/" is shown whole.
  if (name.empty() || name == "." || name == "..") name = path.string();
  return text::to_valid_utf8(name);
}

}  // namespace quorvel::attachments
