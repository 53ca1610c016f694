// Real git in the stage tests' temporary repositories.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/run.h"
#include "testing/temp_dir.h"

namespace quorvel::workflow::stages::testing_support {

// Runs git in `repo` with a fixed author; its standard output.
inline std::string git(const std::filesystem::path& repo,
                       const std::vector<std::string>& arguments) {
  process::Command command("git");
  command.args({"-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"});
  command.args(arguments);
  auto output = process::run(std::move(command));
  EXPECT_TRUE(output && output->success())
      << (output ? output->standard_error : output.error().chain());
  return output ? output->standard_output : std::string();
}

// Writes a file, making its folders first.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  quorvel::testing::write_file(path, content);
}

}  // namespace quorvel::workflow::stages::testing_support
