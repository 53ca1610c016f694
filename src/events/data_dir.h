// The application data directory as the event logs need it: the folder named
// by QUORVEL_HOME, else ".quorvel" in the user's home, and its "sessions" and
// "pi_sessions" folders. A stand-in until the session store owns these paths;
// it only resolves, creates (0700) and remembers them. Every function may be
// called from any thread; the first successful call fixes the answer for the
// life of the process.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quorvel::events {

inline constexpr std::string_view kDataDirVariable = "QUORVEL_HOME";
inline constexpr std::string_view kDefaultDataDirName = ".quorvel";
inline constexpr std::string_view kSessionsFolder = "sessions";
inline constexpr std::string_view kPiSessionsFolder = "pi_sessions";

// Created with any missing parents and made canonical on first use.
Result<std::filesystem::path> app_data_dir();
// "sessions" under `app_data_dir()`, created on first use.
Result<std::filesystem::path> sessions_dir();
// "pi_sessions" under `app_data_dir()`, created on first use.
Result<std::filesystem::path> pi_sessions_dir();

}  // namespace quorvel::events
