// logind, the login manager of the system bus, as the program uses it: the
// power lock (`Inhibit`) and the sleep signal (`PrepareForSleep`). Each use
// has its own private connection to the system bus, so a bus that goes away
// never ends the process, and no call waits on the main thread: the power
// lock is taken by the worker that asks for it, and the sleep observer
// connects and listens on a thread of its own.
//
// Threads: everything here may be called from any thread. A `SleepObserver`
// calls its callback on its own thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"

typedef struct _GDBusConnection GDBusConnection;  // from <gio/gio.h>

namespace quorvel::desktop {

inline constexpr std::string_view kInhibitWhat = "sleep:idle";
inline constexpr std::string_view kInhibitWho = "quorvel";
inline constexpr std::string_view kInhibitWhy = "quorvel: a local agent is working";
inline constexpr std::string_view kInhibitMode = "block";

inline constexpr std::string_view kLogindBusName = "org.freedesktop.login1";
inline constexpr std::string_view kLogindObjectPath = "/org/freedesktop/login1";
inline constexpr std::string_view kLogindManagerInterface = "org.freedesktop.login1.Manager";
inline constexpr int kBusCallTimeoutMs = 5000;

// A private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the
// standard socket).
struct SystemBusCloser {
  void operator()(GDBusConnection* connection) const;
};
using SystemBus = std::unique_ptr<GDBusConnection, SystemBusCloser>;
Result<SystemBus> open_system_bus();

// Takes and releases the power lock.
class PowerInhibitor {
 public:
  virtual ~PowerInhibitor() = default;
  // The lock's file descriptor.
  virtual Result<int> take() = 0;
  virtual Result<void> release(int lock) = 0;
};

// logind's Inhibit("sleep:idle", "quorvel", ..., "block") on the system bus;
// closing the descriptor releases the lock.
std::unique_ptr<PowerInhibitor> logind_inhibitor();

// Watches logind's PrepareForSleep(b): true means the machine is about to
// sleep, false that it woke. `start` returns at once; the observer's thread
// connects, subscribes and then reports every signal until the observer is
// dropped. Without a system bus nothing is watched and nothing is reported.
class SleepObserver {
 public:
  using Callback = std::function<void(bool sleeping)>;
  static std::unique_ptr<SleepObserver> start(Callback on_change);
  ~SleepObserver();
  SleepObserver(const SleepObserver&) = delete;
  SleepObserver& operator=(const SleepObserver&) = delete;

  // Waits until the subscription is in force (true) or the bus could not be
  // reached (false), at most `limit`.
  bool wait_until_watching(std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit SleepObserver(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvel::desktop
