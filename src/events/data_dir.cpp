#include "events/data_dir.h"

#include <mutex>
#include <optional>
#include <string>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"

namespace quorvel::events {
namespace {

// Resolves once: later calls reuse the first successful answer, a failure is
// tried again next time.
class RememberedDir {
 public:
  template <typename Resolve>
  Result<std::filesystem::path> get(Resolve resolve) {
    std::lock_guard lock(mutex_);
    if (!path_) path_ = QV_TRY(resolve());
    return *path_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
};

Result<std::filesystem::path> child_dir(std::string_view name) {
  auto dir = QV_TRY(app_data_dir()) / name;
  QV_TRY_VOID(create_private_dirs(dir));
  return dir;
}

}  // namespace

Result<std::filesystem::path> app_data_dir() { return quorvel::app_data_dir(); }

Result<std::filesystem::path> sessions_dir() {
  static RememberedDir remembered;
  return remembered.get([] { return child_dir(kSessionsFolder); });
}

Result<std::filesystem::path> pi_sessions_dir() {
  static RememberedDir remembered;
  return remembered.get([] { return child_dir(kPiSessionsFolder); });
}

}  // namespace quorvel::events
