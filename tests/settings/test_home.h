// The data directory of a settings test (the process's test home):
// `fresh_home` removes the two state files so each test starts from a
// missing file.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "testing/test_home.h"

namespace quorvel::testing {

// The canonical data directory, with no "settings.json" or "providers.json".
inline const std::filesystem::path& fresh_home() {
  return fresh_test_home({"settings.json", "providers.json"});
}

// While alive, no file of the process may grow past one byte, so every write
// of a state file fails with "File too large (os error 27)", even as root.
class TinyFileSizeLimit {
 public:
  TinyFileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = saved_;
    tiny.rlim_cur = 1;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
  }
  ~TinyFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }
  TinyFileSizeLimit(const TinyFileSizeLimit&) = delete;
  TinyFileSizeLimit& operator=(const TinyFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

}  // namespace quorvel::testing
