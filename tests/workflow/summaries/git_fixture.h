// A real git repository in a temporary folder, driven by the git program.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace quorvel::workflow::testing_support {

// Single-quoted for the shell that runs the test's git lines.
inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `command` in `dir` through the shell; its standard output, trimmed of
// one final line feed.
inline std::string sh(const std::filesystem::path& dir, const std::string& command) {
  const std::string line = "cd " + quoted(dir.string()) + " && " + command + " 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (pipe != nullptr) {
    const std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe);
    if (read == 0) break;
    out.append(buffer, read);
  }
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  EXPECT_EQ(status, 0) << command << "\n" << out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A repository with a committed identity of its own.
inline void init_repository(const std::filesystem::path& dir, bool with_identity = true) {
  std::filesystem::create_directories(dir);
  sh(dir, "git init -q -b main . && git config commit.gpgsign false");
  if (with_identity) sh(dir, "git config user.name Tester && git config user.email t@example.com");
}

inline std::string commit_all(const std::filesystem::path& dir, const std::string& message) {
  sh(dir, "git add -A && git -c user.name=Tester -c user.email=t@example.com commit -q -m " +
              quoted(message));
  return sh(dir, "git rev-parse HEAD");
}

}  // namespace quorvel::workflow::testing_support
