// The folders of the application data directory that the event logs use:
// "sessions" and "pi_sessions", created (0700) and remembered on first use.
// Every function may be called from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quorvel::events {

inline constexpr std::string_view kSessionsFolder = "sessions";
inline constexpr std::string_view kPiSessionsFolder = "pi_sessions";

// The application data directory (base/app_data_dir.h).
Result<std::filesystem::path> app_data_dir();
// "sessions" under `app_data_dir()`, created on first use.
Result<std::filesystem::path> sessions_dir();
// "pi_sessions" under `app_data_dir()`, created on first use.
Result<std::filesystem::path> pi_sessions_dir();

}  // namespace quorvel::events
