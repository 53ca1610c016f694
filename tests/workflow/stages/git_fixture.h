// Real git in the stage tests' temporary repositories.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/run.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace quorvel::workflow::stages::testing_support {

// Runs git in `repo` with a fixed author; its standard output.
inline std::string git(const std::filesystem::path& repo,
                       const std::vector<std::string>& arguments) {
  return quorvel::testing::git(repo, arguments);
}

// Writes a file, making its folders first.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  quorvel::testing::write_file(path, content);
}

}  // namespace quorvel::workflow::stages::testing_support
