// Helpers of the terminal tests: a recorder of one terminal's output and exit,
// the process's test home as the data directory, scoped environment
// variables and small executable scripts that stand in for a shell.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "terminal/terminal_state.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::terminal::testing {

// What a terminal sent: every chunk in order and the exit code.
struct Recorder {
  mutable std::mutex mutex;
  std::string data;
  std::vector<std::size_t> chunks;
  std::optional<int> exit_code;

  TerminalChannels channels() {
    return TerminalChannels{
        .on_data = [this](std::string chunk) -> Result<void> {
          std::lock_guard lock(mutex);
          chunks.push_back(chunk.size());
          data += chunk;
          return ok();
        },
        .on_exit = [this](int code) -> Result<void> {
          std::lock_guard lock(mutex);
          exit_code = code;
          return ok();
        },
    };
  }
  std::string text() const {
    std::lock_guard lock(mutex);
    return data;
  }
  std::uint64_t total() const {
    std::lock_guard lock(mutex);
    return data.size();
  }
  std::size_t chunk_count() const {
    std::lock_guard lock(mutex);
    return chunks.size();
  }
  std::optional<int> exit() const {
    std::lock_guard lock(mutex);
    return exit_code;
  }
};

// Sets (or, with nothing, removes) a variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::filesystem::path write_script(const std::filesystem::path& path,
                                          const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  quorvel::testing::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

inline bool installed(const char* program) {
  for (const char* folder : {"/usr/bin/", "/bin/"}) {
    if (::access((std::string(folder) + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace quorvel::terminal::testing
