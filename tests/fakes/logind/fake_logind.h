// A private D-Bus bus standing in for the system bus, and a fake logind on it.
//
// `PrivateBus` starts `dbus-daemon` on a socket inside a temporary folder and
// points DBUS_SYSTEM_BUS_ADDRESS at it for this process; it stops the daemon
// (by its process id) when destroyed. `FakeLogind` owns the name
// "org.freedesktop.login1" on that bus and answers Manager.Inhibit the way
// logind does: the caller gets one end of a pipe, and the lock lasts until
// every copy of that end is closed. It emits Manager.PrepareForSleep on
// demand and can be told to refuse Inhibit.
//
// Threads: the fake answers calls on a thread of its own; its methods may be
// called from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::testing {

class PrivateBus {
 public:
  // Starts the daemon in `folder` and waits (with a deadline) until it listens.
  explicit PrivateBus(const std::filesystem::path& folder);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

struct InhibitorLock {
  std::string what, who, why, mode;
};

class FakeLogind {
 public:
  // Connects to `bus_address` and owns the logind name before returning.
  explicit FakeLogind(const std::string& bus_address);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool ready() const;
  // The locks whose caller end is still open somewhere.
  std::vector<InhibitorLock> active_locks();
  // How many Inhibit calls arrived, refused ones included.
  int inhibit_calls();
  // Answers later Inhibit calls with this D-Bus error name ("" answers again).
  void refuse_inhibit(std::string error_name);
  void emit_prepare_for_sleep(bool sleeping);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::testing
