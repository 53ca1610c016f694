/*
 * Points the home variables of the process at a temporary directory and returns the data directory
 * the app then reports.
 */
#include "project_test_home.h"

#include <cstdlib>
#include <stdexcept>

#include "base/app_data_dir.h"
#include "projects/project_registry.h"
#include "testing/temp_dir.h"

namespace quorvel::testing {

const std::filesystem::path& project_test_home() {
  static TempDir root;
  // Runs once per process; later calls return the same directory.
  static const std::filesystem::path home = [] {
    std::filesystem::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("QUORVEL_HOME", (root / "data").c_str(), 1);
    auto dir = app_data_dir();
    if (!dir) throw std::runtime_error(dir.error().chain());
    return *dir;
  }();
  return home;
}

const std::filesystem::path& fresh_project_home() {
  const auto& home = project_test_home();
  // A file that is not there is no error for remove_all.
  std::filesystem::remove_all(home / std::string(projects::kProjectsFileName));
  return home;
}

}  // namespace quorvel::testing
