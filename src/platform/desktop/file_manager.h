// Showing a file in the user's file manager: org.freedesktop.FileManager1's
// ShowItems on a private connection to the session bus, which selects the
// item in its folder; without a file manager that answers within 2 seconds,
// the folder that holds the item is opened instead. Behind an interface,
// with the real implementation and a test one that records what it was
// asked.
//
// Threads: any; `show_item` waits on the bus, so call it from a worker,
// never the main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/desktop/opener.h"

namespace quorvel::desktop {

inline constexpr int kShowItemsTimeoutMs = 2000;

class FileManager {
 public:
  virtual ~FileManager() = default;
  // The opener's error when neither the file manager nor the folder opened.
  virtual Result<void> show_item(const std::filesystem::path& path) = 0;
};

// ShowItems, else the folder opened with `opener`. The session bus comes
// from DBUS_SESSION_BUS_ADDRESS.
std::shared_ptr<FileManager> session_file_manager(std::shared_ptr<Opener> opener);

// Records every path; refuses with `refusal` while one is set.
class RecordingFileManager final : public FileManager {
 public:
  Result<void> show_item(const std::filesystem::path& path) override;
  void refuse_with(std::optional<std::string> refusal);
  std::vector<std::filesystem::path> shown() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> shown_;
  std::optional<std::string> refusal_;
};

}  // namespace quorvel::desktop
