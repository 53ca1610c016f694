#include "events/data_dir.h"

#include <optional>
#include <string>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/poisonable.h"

namespace quorvel::events {
namespace {

// Resolves once: later calls reuse the first successful answer, a failure is
// tried again next time.
class RememberedDir {
 public:
  template <typename Resolve>
  Result<std::filesystem::path> get(Resolve resolve) {
    auto path = path_.lock();
    if (!*path) *path = QV_TRY(resolve());
    return **path;
  }

 private:
  // Set once by one assignment: a poisoned one is used as it stands.
  Poisonable<std::optional<std::filesystem::path>> path_;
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
