// A notification server on a private bus: owns org.freedesktop.Notifications,
// records every Notify, and clicks or closes a notification on demand the way
// a desktop's server does (ActionInvoked "default", then NotificationClosed).
//
// Threads: the fake answers calls on a thread of its own; its methods may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::testing {

struct ShownNotification {
  std::uint32_t id = 0;
  std::string app_name;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::map<std::string, std::string> hints;  // the hints that are strings
  std::int32_t expire_timeout = 0;
};

class FakeNotificationServer {
 public:
  // Connects to `bus_address` and owns the name before returning.
  explicit FakeNotificationServer(const std::string& bus_address);
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  bool ready() const;
  std::vector<ShownNotification> shown();
  // Waits (with a deadline) until `count` notifications were shown.
  bool wait_for_shown(std::size_t count, std::chrono::milliseconds limit);
  void click(std::uint32_t id);
  void close(std::uint32_t id, std::uint32_t reason = 2);
  // Answers later Notify calls with this D-Bus error name ("" answers again).
  void refuse_notify(std::string error_name);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Emits ActionInvoked(id, "default") from a connection of its own, as a
// program that does not own the server's name could.
void emit_click_from_stranger(const std::string& bus_address, std::uint32_t id);

}  // namespace quorvel::testing
