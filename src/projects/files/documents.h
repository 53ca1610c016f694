// Text documents for the file viewer: read whole, and saved back only when
// the file is still what the page read (unless the page forces it). A save
// replaces the file through a flushed temporary sibling and a rename; a
// folder that refuses new files gets the text in place, and a failed
// in-place write puts the old text back.
//
// Threads: any; blocks on the file system.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"

namespace quorvel::projects {

inline constexpr std::size_t kDocumentLimit = 1'048'576;
inline constexpr std::string_view kNoFileHere = "No file at this path.";
inline constexpr std::string_view kNothingToShow = "Not a file — nothing to show here.";
inline constexpr std::string_view kNothingToSaveOver = "Not a file — nothing to save over.";
inline constexpr std::string_view kDocumentTooLarge = "File is too large to open here.";
inline constexpr std::string_view kNotUtf8 = "Not UTF-8 text — nothing to show.";

Result<std::string> read_document(const std::filesystem::path& path);

using DocumentTrash = std::function<Result<void>(const std::filesystem::path&)>;
// "saved", or "stale" when `expect` is given and the file no longer holds it.
Result<std::string> save_document(const std::filesystem::path& path, std::string_view text,
                                  const std::optional<std::string>& expect,
                                  const DocumentTrash& move_to_trash);

// read_doc, save_doc.
void add_document_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::projects
