// The application data directory: the one folder under which everything the
// program keeps lives. `QUORVEL_HOME` names it when set (used exactly as
// given); otherwise it is ".quorvel" in the user's home, and a ".morvane"
// folder of an earlier installation is moved into place by one rename when
// ".quorvel" is missing. The first successful `app_data_dir` creates the
// folder, restricts it to its owner (0700) and remembers its canonical path
// for the life of the process.
//
// Threads: every function may be called from any thread. `app_data_dir`
// blocks on the file system; call it from a worker thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel {

// The application's reverse-domain identifier; it names the program's
// folders in the desktop's standard locations.
inline constexpr std::string_view kAppIdentifier = "com.pelgra.quorvel";
inline constexpr std::string_view kAppHomeVariable = "QUORVEL_HOME";
inline constexpr std::string_view kAppHomeFolderName = ".quorvel";
inline constexpr std::string_view kLegacyAppHomeFolderName = ".morvane";
inline constexpr std::string_view kUnresolvedAppDataDir =
    "could not resolve the app data directory";

struct AppHomeDirs {
  std::filesystem::path primary;
  std::optional<std::filesystem::path> legacy;  // only without an override
};

// Computes the candidates; touches no file. Without a known home the base is
// the empty path, so the candidates are relative.
AppHomeDirs app_home_dirs(const std::optional<std::string>& override_value,
                          const std::optional<std::filesystem::path>& home);

// The remembered canonical path once resolved; before that the primary
// candidate computed afresh, with nothing moved, created or cached.
std::filesystem::path app_data_path();

// Resolves, migrates, creates and remembers the folder (see above). A failure
// leaves nothing remembered, so the next call tries again.
Result<std::filesystem::path> app_data_dir();

// The user's home: HOME, else the user database entry; nullopt when unknown.
std::optional<std::filesystem::path> user_home_dir();

}  // namespace quorvel
