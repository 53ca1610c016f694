// `image_thumbnail` for the interface: the path to show for one of a
// session's stored pictures (the picture itself or its thumbnail), or the
// whole chain of the failure, which the interface takes as "no thumbnail".
//
// Threads: the command runs as a task; `add_thumbnail_commands` at start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"

namespace quorvel::thumbnails {

// `attachments_dir` gives the application's attachments directory.
void add_thumbnail_commands(std::vector<command::Command>& commands,
                            std::function<Result<std::filesystem::path>()> attachments_dir);

}  // namespace quorvel::thumbnails
