// A task's POST sent again, with growing waits and a total limit, while the
// service answers that no sandbox is free (HTTP 503 with its capacity text).
//
// Threads: any; blocks the caller for the exchanges and the waits, which end
// early at shutdown (cloud_waits.h).
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sandbox/cloudflare/cloud_client.h"
#include "sandbox/cloudflare/cloud_request.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kNoSandboxFreePrefix = "No cloud sandbox is free right now";

// Tracks one call's waiting: whether an answer is the capacity refusal, and
// how long to wait before the next try (none: give up, with the error).
class FreeSandboxWait {
 public:
  FreeSandboxWait(const CloudSandboxClient& client, std::string task_id);
  static bool is_capacity_answer(std::uint16_t status, const nlohmann::ordered_json& body);
  // Logs the wait or the giving up; the error is the final sentence.
  Result<std::chrono::milliseconds> next_wait(
      const std::optional<std::chrono::seconds>& retry_after);
  // Sleeps `delay` of the client's clock; false when the waits were stopped.
  bool pause(std::chrono::milliseconds delay) const;
  // The success line when there were waits.
  void note_success() const;
  // Before a new try: a voided credential is replaced by the cache's live one.
  void adopt_newer_credential(CloudSandboxClient& client) const;
  unsigned waits() const { return waits_; }

 private:
  std::vector<std::chrono::milliseconds> schedule_;
  std::chrono::milliseconds limit_;
  std::string task_id_;
  std::shared_ptr<Clock> clock_;
  Clock::MonotonicTime start_;
  unsigned waits_ = 0;
};

// The body of the first 2xx answer.
Result<nlohmann::ordered_json> wait_for_free_cloud_sandbox(
    std::chrono::milliseconds time_limit, const CloudSandboxClient& client,
    std::string_view task_id, std::string_view path, const nlohmann::ordered_json* body = nullptr);

// The same within one `limit` over every send and every wait: each send has
// what is left of it. None when the limit ended the call (a send that ran
// out of it, or a wait that would pass it).
Result<std::optional<nlohmann::ordered_json>> wait_for_free_cloud_sandbox_within(
    std::chrono::milliseconds limit, const CloudSandboxClient& client, std::string_view task_id,
    std::string_view path, const nlohmann::ordered_json* body = nullptr);

}  // namespace quorvel::sandbox
