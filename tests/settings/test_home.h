// The data directory of a settings test: one temporary QUORVEL_HOME (and
// HOME) for the whole test process, since the program resolves its data
// directory once per process, with the log written inside it. `fresh_home`
// removes the two state files so each test starts from a missing file.
#pragma once

#include <filesystem>
#include <string>

namespace quorvel::testing {

const std::filesystem::path& test_home();
// The canonical data directory, with no "settings.json" or "providers.json".
const std::filesystem::path& fresh_home();
// Everything logged so far.
std::string log_text();
// The permission bits of a file or folder; 0 when it cannot be inspected.
unsigned file_mode(const std::filesystem::path& path);

}  // namespace quorvel::testing
