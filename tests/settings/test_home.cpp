/*
 * Points the process at a temporary home on first use and hands out the data directory made there.
 * Both environment variables are set before `app_data_dir` and the logging start, and the static
 * objects last until the process exits, so its tests share one directory.
 */
#include "test_home.h"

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
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("QUORVEL_HOME", (root / "data").c_str(), 1);
    auto dir = app_data_dir();
    if (!dir) throw std::runtime_error(dir.error().chain());
    if (!log::init_logging(root / "logs")) throw std::runtime_error("no log");
    return *dir;
  }();
  return home;
}

const std::filesystem::path& fresh_home() {
  const auto& home = test_home();
  std::filesystem::remove_all(home / "settings.json");
  std::filesystem::remove_all(home / "providers.json");
  return home;
}

unsigned file_mode(const std::filesystem::path& path) {
  // A failed stat gives 0, the same answer as a file with no permission bits set.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::string log_text() {
  log::flush();
  return read_file(log::log_file_path());
}

}  // namespace quorvel::testing
