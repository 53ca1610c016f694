// The data directory of the project tests: one temporary QUORVEL_HOME and
// HOME for the whole test process (the program resolves its data directory
// once per process). `fresh_project_home` removes "projects.json" so each
// test starts without one.
#pragma once

#include <filesystem>

namespace quorvel::testing {

const std::filesystem::path& project_test_home();
const std::filesystem::path& fresh_project_home();

}  // namespace quorvel::testing
