// Commands to `pi` and their answers over one connection: each command is
// one line {"id":"d<n>","type":...,<params>}, and the "response" line with
// that id completes its waiter. Other lines are passed on to the event
// callback; a response nobody waits for is recorded as "stray_response",
// a line that is not JSON as "parse". It serves as the event loop's line
// handler.
//
// Threads: `request` may be called from any number of threads at once; the
// handler members run on the event loop's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "harness/event_loop.h"
#include "harness/pi_connection.h"

namespace quorvel::harness {

inline constexpr std::chrono::seconds kStartCommandLimit{45};
inline constexpr std::chrono::seconds kCommandLimit{30};
inline constexpr std::string_view kRefusedWithoutReason =
    "pi refused the command and said nothing about why";

class RpcClient : public PiLineHandler {
 public:
  using EventCallback = std::function<void(const nlohmann::json& event, const std::string& line)>;

  RpcClient(std::shared_ptr<PiConnection> connection, EventCallback on_event,
            ParseFailureRecorder record_failure);

  // The response's data (null when it had none) or "{} failed: {}",
  // "{} went unanswered for {}s". `params` is null or an object.
  Result<nlohmann::json> request(std::string_view type, const nlohmann::json& params,
                                 std::chrono::milliseconds limit);

  void handle_line(const std::string& line) override;
  void output_ended() override;

  std::size_t waiting();

 private:
  struct Waiter {
    std::optional<Result<nlohmann::json>> outcome;
  };

  std::shared_ptr<PiConnection> connection_;
  EventCallback on_event_;
  ParseFailureRecorder record_failure_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::string, std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_
  bool ended_ = false;                                      // guarded by mutex_
};

}  // namespace quorvel::harness
