// Desktop notifications: org.freedesktop.Notifications on the session bus,
// behind an interface, with the real implementation and a test one that
// records what it was asked and answers as the test says.
//
// A sent notification is watched for the user's answer until one of: a click
// (the "default" action), the notification closed (expired, dismissed or
// withdrawn), the wait limit, or `forget`. `responded` is called at most once
// and never after `forget` or the layer's end.
//
// Threads: every method may be called from any thread. The bus layer makes
// every bus call on one worker thread of its own and calls the callbacks
// there; the recording layer calls them on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::desktop {

inline constexpr std::string_view kNotificationsBusName = "org.freedesktop.Notifications";
inline constexpr std::string_view kNotificationsObjectPath = "/org/freedesktop/Notifications";
inline constexpr std::string_view kNotificationsInterface = "org.freedesktop.Notifications";
inline constexpr std::string_view kNotificationsAppName = "quorvel";
// The action a click on the notification's body invokes.
inline constexpr std::string_view kDefaultAction = "default";
inline constexpr std::string_view kDefaultActionLabel = "Open";
// The sound theme's name for a message that wants an answer.
inline constexpr std::string_view kAskingSoundTheme = "message-new-instant";
inline constexpr int kNotificationCallTimeoutMs = 5000;

// The layer's error texts.
inline constexpr std::string_view kNoSessionBusText =
    "No session bus found. Desktop notifications need a D-Bus session bus.";
inline constexpr std::string_view kRejectedText =
    "The notification server rejected the notification request";
inline constexpr std::string_view kResponseLostText = "Response delivery was interrupted";
inline constexpr std::string_view kLayerStoppedText = "The notification thread is not running";

struct NotificationContent {
  std::string title;
  std::string body;
  // Empty: the server's own sound.
  std::string sound;
};

struct NotificationHandle {
  // Upper-case hyphenated UUID, new for every notification.
  std::string identifier;
  // The server's number for it (0 for the recording layer).
  std::uint32_t server_id = 0;
};

enum class NotificationResponse {
  kActivated,  // clicked
  kDismissed,  // closed without a click
  kExpired,    // the wait limit passed first
};

class NotificationLayer {
 public:
  using Authorised = std::function<void(Result<bool> granted)>;
  using Sent = std::function<void(Result<NotificationHandle>)>;
  using Responded = std::function<void(const NotificationHandle&, Result<NotificationResponse>)>;

  virtual ~NotificationLayer() = default;
  // Whether a notification server can be reached.
  virtual void authorise(Authorised done) = 0;
  // Shows the notification at once and watches it for up to `wait_limit`.
  // `sent` comes first; `responded` only after a successful send.
  virtual void send(NotificationContent content, std::chrono::milliseconds wait_limit, Sent sent,
                    Responded responded) = 0;
  // Stops watching; the notification itself stays on screen.
  virtual void forget(const std::string& identifier) = 0;
};

// The session bus from DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus;
// never a bus started for the purpose. Its worker thread starts at once and
// ends (dropping every watch) when the layer is dropped.
std::shared_ptr<NotificationLayer> session_bus_notifications();

// Records what it is sent; a test answers the watches with `respond`.
class RecordingNotificationLayer final : public NotificationLayer {
 public:
  struct Sending {
    NotificationHandle handle;
    NotificationContent content;
    std::chrono::milliseconds wait_limit{0};
  };

  void authorise(Authorised done) override;
  void send(NotificationContent content, std::chrono::milliseconds wait_limit, Sent sent,
            Responded responded) override;
  void forget(const std::string& identifier) override;

  // Authorisation answers with this error while one is set; else granted.
  void fail_authorisation_with(std::optional<std::string> error);
  // Holds authorisation answers until `release_authorisation`.
  void hold_authorisation();
  void release_authorisation();
  // Sends fail with this error while one is set.
  void fail_sends_with(std::optional<std::string> error);

  // Answers the watch of `identifier`; false when nothing waits for it.
  bool respond(const std::string& identifier, Result<NotificationResponse> response);

  int authorisations() const;
  std::vector<Sending> sent() const;
  std::vector<std::string> forgotten() const;
  // Identifiers still watched, oldest first.
  std::vector<std::string> watched() const;

 private:
  struct Watch {
    NotificationHandle handle;
    Responded responded;
  };
  mutable std::mutex mutex_;
  int authorisations_ = 0;
  bool holding_ = false;
  std::vector<Authorised> held_;
  std::optional<std::string> authorisation_error_;
  std::optional<std::string> send_error_;
  std::vector<Sending> sent_;
  std::vector<std::string> forgotten_;
  std::vector<Watch> watches_;
};

}  // namespace quorvel::desktop
