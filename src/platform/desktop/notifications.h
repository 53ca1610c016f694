// Session notifications: what the interface asks for while the main window
// has no focus (a turn finished, a card or question waits, a turn failed).
// `notify` returns at once; delivery and the watch for a click run on the
// layer. The first delivery of the process checks once that a notification
// server is there, whatever the answer; later deliveries skip the check.
//
// At most `kWatchedNotifications` notifications are watched for a click; a
// newer one displaces the oldest still watched, and a watch lasts at most
// `kActivationWaitLimit`. A click calls `on_activated` with the session's id.
// `shut_down` ends every watch; nothing is reported after it.
//
// Failures never reach the caller; they are logged under
// `kNotificationsLogTarget`.
//
// Threads: any. `on_activated` is called on the layer's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/notification_layer.h"

namespace quorvel::desktop {

inline constexpr std::string_view kNotificationsLogTarget = "qib_lib::notifications";
inline constexpr std::chrono::seconds kActivationWaitLimit{3600};
inline constexpr std::size_t kWatchedNotifications = 8;
// The kind that gets a sound of its own; every other kind the default sound.
inline constexpr std::string_view kAskingKind = "asking";
inline constexpr std::string_view kAskingSound = "Ping";

// The title and body as given; the sound from the kind.
NotificationContent notification_content(std::string_view kind, std::string title,
                                         std::string body);

class SessionNotifications {
 public:
  using Activated = std::function<void(const std::string& session_id)>;

  SessionNotifications(std::shared_ptr<NotificationLayer> layer, Activated on_activated,
                       std::chrono::milliseconds wait_limit = kActivationWaitLimit);
  ~SessionNotifications();
  SessionNotifications(const SessionNotifications&) = delete;
  SessionNotifications& operator=(const SessionNotifications&) = delete;

  void notify(std::string session_id, std::string_view kind, std::string title, std::string body);
  // Ends every watch and drops the layer; later calls do nothing.
  void shut_down();

  // Identifiers of the notifications still watched, oldest first.
  std::vector<std::string> watched() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quorvel::desktop
