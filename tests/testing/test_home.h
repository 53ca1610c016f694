// The home of a test process: one temporary HOME, QUORVEL_HOME and cache
// folder for the whole process, since the program resolves its data
// directory once per process, with the log written beside them. Every test
// binary that reads the process's data directory uses this one.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvel::testing {

// The canonical data directory, created (with HOME and the log) on first use.
const std::filesystem::path& test_home();
// The data directory with the named state files (or folders) removed, so a
// test starts without them.
const std::filesystem::path& fresh_test_home(std::initializer_list<std::string_view> state_files);
// Everything logged so far.
std::string log_text();
// The permission bits of a file or folder; 0 when it cannot be inspected.
unsigned file_mode(const std::filesystem::path& path);

}  // namespace quorvel::testing
