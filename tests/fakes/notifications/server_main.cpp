// The fake notification server as a program, for the interface tests: owns
// the name on the bus of DBUS_SESSION_BUS_ADDRESS, prints "READY", then one
// JSON line per notification shown ({"id","summary","body"}), and clicks or
// closes on the lines "click N" and "close N" of its input. It ends when its
// input ends.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fakes/notifications/fake_notifications.h"

int main() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) {
    std::fprintf(stderr, "fake notifications: DBUS_SESSION_BUS_ADDRESS is not set\n");
    return 2;
  }
  quorvel::testing::FakeNotificationServer server(address);
  if (!server.ready()) {
    std::fprintf(stderr, "fake notifications: the name could not be owned\n");
    return 1;
  }
  std::mutex out;
  auto say = [&](const std::string& line) {
    std::lock_guard lock(out);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  };
  say("READY");
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    std::size_t seen = 0;
    while (!stop) {
      if (!server.wait_for_shown(seen + 1, std::chrono::milliseconds(200))) continue;
      auto shown = server.shown();
      for (; seen < shown.size(); ++seen) {
        say(nlohmann::json{
            {"id", shown[seen].id}, {"summary", shown[seen].summary}, {"body", shown[seen].body}}
                .dump());
      }
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    unsigned id = 0;
    if (std::sscanf(line.c_str(), "click %u", &id) == 1) server.click(id);
    if (std::sscanf(line.c_str(), "close %u", &id) == 1) server.close(id);
  }
  stop = true;
  reporter.join();
  return 0;
}
