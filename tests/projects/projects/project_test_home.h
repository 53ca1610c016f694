// The data directory of the project tests (the process's test home):
// `fresh_project_home` removes "projects.json" so each test starts without one.
#pragma once

#include <filesystem>

#include "projects/project_registry.h"
#include "testing/test_home.h"

namespace quorvel::testing {

inline const std::filesystem::path& project_test_home() { return test_home(); }
inline const std::filesystem::path& fresh_project_home() {
  return fresh_test_home({projects::kProjectsFileName});
}

}  // namespace quorvel::testing
