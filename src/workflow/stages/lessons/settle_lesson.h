// Settling a proposed lesson of a task's checkout: adding its line to the
// repository's guide file, or dismissing it, and recording either in the
// workflow store's "lessons_settled" so the listing stops offering it.
//
// Threads: blocking (SQLite and the file system); run on the worker pool.
// Each call opens its own store connection and drops it at the end.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "workflow/store/sqlite_connection.h"

namespace quorvel::workflow::stages {

inline constexpr std::string_view kNoLocalProject = "This task has no local project for a guide";
inline constexpr std::string_view kGuideLineShape =
    "A guide line is one line of at most 2,000 characters";
inline constexpr std::string_view kReplacePlaceholder =
    "Replace the <\xE2\x80\xA6> part of the proposed line with the actual fix before adding it";
inline constexpr std::string_view kRunOnCheckout =
    "The workflow \xE2\x80\x9C{}\xE2\x80\x9D is working on this checkout; add the line once it "
    "settles, so "
    "the change does not land under it";
inline constexpr std::size_t kMaxGuideLineChars = 2000;

// The title of the active run on the checkout (its id when it cannot be
// loaded), or nothing.
Result<std::optional<std::string>> active_run_on_checkout(store::Connection& connection,
                                                          std::string_view workspace);

// The guide file's name when a line was added; nothing when dismissed.
Result<std::optional<std::string>> settle_lesson(const std::filesystem::path& database_path,
                                                 const std::optional<std::string>& checkout_key,
                                                 std::string_view lesson_id,
                                                 const std::optional<std::string>& line);

}  // namespace quorvel::workflow::stages
