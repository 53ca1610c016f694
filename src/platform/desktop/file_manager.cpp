/*
 * Asks the file manager over D-Bus to show a path and, when that fails, has the `Opener` open the
 * parent folder. Each request opens its own bus connection and closes it before returning. The
 * recording implementation touches no bus and keeps its paths and refusal under one mutex.
 */
#include "platform/desktop/file_manager.h"

#include <gio/gio.h>

namespace quorvel::desktop {
namespace {

// A private session-bus connection, closed when dropped; null without a bus.
GDBusConnection* open_session_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  // The message-bus flag makes GDBus register with the bus, which must happen before other calls
  // are accepted.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return connection;
}

bool show_items(const std::filesystem::path& path) {
  GDBusConnection* bus = open_session_bus();
  if (!bus) return false;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  // Stays false when the path cannot be written as a URI, which also leads to the folder fallback.
  bool shown = false;
  if (uri) {
    const char* uris[] = {uri, nullptr};
    GVariant* result = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, nullptr);
    // A D-Bus error and a timeout after 2000 ms both give a null result; the content of a reply is
    // not looked at.
    shown = result != nullptr;
    if (result) g_variant_unref(result);
    g_free(uri);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

class SessionFileManager final : public FileManager {
 public:
  explicit SessionFileManager(std::shared_ptr<Opener> opener) : opener_(std::move(opener)) {}

  Result<void> show_item(const std::filesystem::path& path) override {
    if (show_items(path)) return ok();
    // For `/tmp/notes/a.txt` this is the URI of `/tmp/notes`, so the fallback does not select the
    // item.
    char* folder = g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr);
    std::string uri = folder ? folder : "";
    g_free(folder);
    return opener_->open_uri(uri);
  }

 private:
  std::shared_ptr<Opener> opener_;
};

}  // namespace

std::shared_ptr<FileManager> session_file_manager(std::shared_ptr<Opener> opener) {
  return std::make_shared<SessionFileManager>(std::move(opener));
}

Result<void> RecordingFileManager::show_item(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  // Recorded before the refusal is checked, so refused requests appear in `shown` too.
  shown_.push_back(path);
  if (refusal_) return fail(*refusal_);
  return ok();
}

void RecordingFileManager::refuse_with(std::optional<std::string> refusal) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(refusal);
}

std::vector<std::filesystem::path> RecordingFileManager::shown() const {
  std::lock_guard lock(mutex_);
  // The copy is made while the lock is held.
  return shown_;
}

}  // namespace quorvel::desktop
