// Pictures pasted from the clipboard are kept 30 days: older ones are moved
// together (one staging folder, one Trash item a run) to the Trash; a staging
// folder a failed run left behind goes first.
//
// Threads: any; blocks on the file system.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>

#include "base/result.h"

namespace quorvel::attachments {

using TrashMove = std::function<Result<void>(const std::filesystem::path&)>;

inline constexpr std::chrono::seconds kClipboardPictureAge{2'592'000};

// The number of pictures moved to the Trash.
Result<std::size_t> prune_clipboard_pictures(const std::filesystem::path& app_dir,
                                             std::chrono::system_clock::time_point now,
                                             const TrashMove& move_to_trash);

}  // namespace quorvel::attachments
