// The composer's two attachment commands:
//   - `save_clipboard_image` keeps a pasted picture (a raw body, its
//     extension in "x-image-extension") as "attachments/clipboard/<uuid>.<ext>"
//     in the data directory and answers the file's path;
//   - `read_attachments` describes the attached paths, in order, leaving out
//     (with a logged warning) each one that cannot be described or that the
//     user did not hand to the application.
//
// A path is handed to the application when the user chose it in the
// application's file chooser (the shell adds it to the asset scope), when it
// lies in the data directory's attachments folder (pasted and archived
// pictures), or inside one of the user's projects (`inside_project`). The
// rest of the data directory (keys, settings) is never described.
//
// Threads: the bodies block on the file system; they run on the pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"

namespace quorvel::attachments {

inline constexpr std::uint64_t kClipboardPictureMaxBytes = 33'554'432;
inline constexpr std::string_view kImageExtensionHeader = "x-image-extension";
inline constexpr std::string_view kMissingExtensionHeader =
    "save_clipboard_image: missing x-image-extension header";
inline constexpr std::string_view kExpectedImageBody =
    "save_clipboard_image: expected the image as a raw body";
inline constexpr std::string_view kClipboardWriteFailed = "failed to write clipboard image";
inline constexpr std::string_view kPathNotHandedOver =
    "the path was not chosen in Quorvel and lies outside its folders and the projects";

// The checks of a paste, in their order: the header, the size, the
// extension. The lower-cased extension, or the sentence of the first fault.
Result<std::string> check_clipboard_image(const std::optional<std::string>& extension_header,
                                          std::uint64_t size);

// Writes the bytes to a new file in `clipboard_dir` (made when missing).
Result<std::filesystem::path> save_clipboard_picture(const std::filesystem::path& clipboard_dir,
                                                     std::string_view extension,
                                                     std::string_view bytes);

using PathCheck = std::function<bool(const std::filesystem::path&)>;

// {"path","name","mimeType","size","isImage","isFolder","preview"} for each
// path that is handed over and describable.
command::Json read_attachment_list(const std::vector<std::string>& paths,
                                   const PathCheck& handed_over);

// Inside `folder` by whole components, every link of both resolved.
bool path_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

void add_attachment_commands(std::vector<command::Command>& commands, PathCheck inside_project);

}  // namespace quorvel::attachments
