// Writes a test file, making its folders first.
#pragma once

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace quorvel::sandbox {

inline void put(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  testing::write_file(path, content);
}

}  // namespace quorvel::sandbox
