// Opening links and files with the user's default application, through
// GIO's `g_app_info_launch_default_for_uri`. Behind an interface, with the
// real implementation and a test one that records what it was asked.
//
// Threads: any; opening may wait on the desktop (D-Bus activation), so call
// it from a worker rather than the main thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel::desktop {

class Opener {
 public:
  virtual ~Opener() = default;
  // "Could not open {uri}." with the system's reason as cause.
  virtual Result<void> open_uri(const std::string& uri) = 0;
};

// The desktop's default applications.
std::shared_ptr<Opener> system_opener();

// Records every URI; refuses with `refusal` while one is set.
class RecordingOpener final : public Opener {
 public:
  Result<void> open_uri(const std::string& uri) override;
  void refuse_with(std::optional<std::string> refusal);
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> refusal_;
};

}  // namespace quorvel::desktop
