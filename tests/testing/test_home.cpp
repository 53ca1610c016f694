/*
 * Points HOME, QUORVEL_HOME and XDG_CACHE_HOME into one temporary folder, resolves the data
 * directory there and opens the log beside it. Function-local statics run that setup on the first
 * call and keep its result for the process. log_text() does not start the setup itself, so a test
 * calls test_home() or fresh_test_home() before it.
 */
#include "testing/test_home.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "base/app_data_dir.h"
#include "base/log.h"
#include "testing/temp_dir.h"

namespace quorvel::testing {

const std::filesystem::path& test_home() {
  static TempDir root;
  static const std::filesystem::path home = [] {
    std::filesystem::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("QUORVEL_HOME", (root / "data").c_str(), 1);
    // Under ctest the XDG folders are one for every test process; a cache
    // (a downloaded update, say) must not be another process's.
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    // Comes after the setenv calls: the directory is resolved once per process, so a later change
    // would not move it.
    auto dir = app_data_dir();
    if (!dir) throw std::runtime_error(dir.error().chain());
    if (!log::init_logging(root / "logs"))
      throw std::runtime_error("the test log could not be opened");
    return *dir;
  }();
  return home;
}

const std::filesystem::path& fresh_test_home(std::initializer_list<std::string_view> state_files) {
  const auto& home = test_home();
  // remove_all accepts a name that does not exist, so a first run needs no check.
  for (std::string_view name : state_files) std::filesystem::remove_all(home / name);
  return home;
}

std::string log_text() {
  log::flush();
  return read_file(log::log_file_path());
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  // The mask drops the file type and keeps the set-id and sticky bits beside the nine permission
  // bits.
  return info.st_mode & 07777;
}

}  // namespace quorvel::testing
