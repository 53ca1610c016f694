/*
 * Opens a URI with the desktop's default handler through GIO, and provides a recording opener
 * whose list and refusal share one mutex.
 */
#include "platform/desktop/opener.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include "platform/desktop/gio_error.h"

namespace quorvel::desktop {
namespace {

class GioOpener final : public Opener {
 public:
  Result<void> open_uri(const std::string& uri) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return ok();
    return fail(take_gerror(fmt::format("Could not open {}.", uri), error, "unknown error"));
  }
};

}  // namespace

std::shared_ptr<Opener> system_opener() { return std::make_shared<GioOpener>(); }

Result<void> RecordingOpener::open_uri(const std::string& uri) {
  std::lock_guard lock(mutex_);
  // Recorded before the refusal is looked at, so `opened` lists refused URIs too.
  opened_.push_back(uri);
  if (refusal_) return fail(*refusal_);
  return ok();
}

void RecordingOpener::refuse_with(std::optional<std::string> refusal) {
  std::lock_guard lock(mutex_);
  // An empty optional lifts the refusal.
  refusal_ = std::move(refusal);
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  // The copy is made while the lock is still held.
  return opened_;
}

}  // namespace quorvel::desktop
