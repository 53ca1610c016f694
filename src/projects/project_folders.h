// New, empty project folders: a quick-start folder with a generated
// two-word name under ~/Documents/quorvel, and a folder with a name the user
// typed inside a folder the user chose. Neither records a project, writes
// into the folder or runs git; the interface adds the returned canonical
// path as a project afterwards.
//
// Threads: any; the functions block on the file system, so call them from
// a worker. The `_in` / seeded forms exist so tests can choose the home
// folder and the clock reading.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::projects {

inline constexpr std::array<std::string_view, 15> kFolderFirstWords = {
    "amber", "cedar",  "dune",  "flint", "harbor", "kelp", "lumen", "meadow",
    "north", "pebble", "quiet", "ridge", "spruce", "tide", "willow"};
inline constexpr std::array<std::string_view, 13> kFolderSecondWords = {
    "brook", "cinder", "grove", "haven", "islet",   "ledge", "orbit",
    "point", "quarry", "reef",  "shift", "thicket", "vale"};

// How many generated names one quick start tries before it gives up.
inline constexpr unsigned kQuickStartTries = 12;

// GCC's 128-bit integer: the seed is nanoseconds since 1970, kept unbounded.
__extension__ typedef unsigned __int128 FolderSeed;

// The seed of a clock reading: nanoseconds since 1970, 0 before it.
FolderSeed folder_seed(std::chrono::system_clock::time_point now);

// The generated name of try `attempt` (0-based) for `seed`, "first-second".
std::string quick_start_name(FolderSeed seed, unsigned attempt);

// home/"Documents"/"quorvel".
std::filesystem::path quick_start_root(const std::filesystem::path& home);

// Creates the root when missing, then the first generated name that is not
// taken, and answers its canonical path.
Result<std::string> quick_start_folder_in(const std::filesystem::path& home, FolderSeed seed);
// The same for the user's home folder (HOME, else the user database) and
// the current time.
Result<std::string> quick_start_folder();

// Creates parent (with its missing parents) and parent/name, name trimmed
// of white space and refused when it is empty, "." or "..", or holds a path
// separator or NUL; answers the new folder's canonical path.
Result<std::string> create_project_folder(std::string_view parent, std::string_view name);

}  // namespace quorvel::projects
