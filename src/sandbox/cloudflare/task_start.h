// Starting (or resuming) a session's cloud task: one POST to
// "/v1/tasks/{id}/start", sent again while the service refuses it for a
// passing reason (no sandbox free, the old one still stopping, the
// repository still being copied, the baseline not yet forkable once), and,
// when the start got no answer at all, the task's status read until it
// shows whether the start went through. The answer is the service's start
// answer, or one sentence that says what to do.
//
// Threads: any; blocks the caller for the exchanges and the waits, which end
// early at shutdown (cloud_waits.h).
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sandbox/cloudflare/cloud_client.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kBundleMissing =
    "The cloud sandbox holds no setup bundle of that digest.";
inline constexpr std::string_view kStillStarting =
    "The cloud sandbox is still starting. Send again to keep waiting for it.";
inline constexpr std::string_view kStartTookTooLong =
    "The cloud sandbox took more than five minutes to start. Send again to try once more.";
inline constexpr std::string_view kForkFailedTwice =
    "The project’s baseline could not be forked, on the retry too. Send again to try once more.";

// The timings of a start; tests shorten them.
struct StartPolicy {
  std::vector<std::chrono::milliseconds> wait_schedule{
      std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(20),
      std::chrono::seconds(30)};
  std::chrono::milliseconds start_time_limit{std::chrono::seconds(300)};
  std::chrono::milliseconds status_time_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds poll_interval{std::chrono::seconds(5)};
  std::chrono::milliseconds poll_limit{std::chrono::seconds(600)};
  std::chrono::milliseconds wait_limit{std::chrono::seconds(300)};
};

// Why the service refused a start.
enum class StartRefusal { kBusy, kStopping, kCopying, kFork, kFinal };
StartRefusal start_refusal(std::uint16_t status, std::string_view text);
std::string_view start_refusal_name(StartRefusal refusal);

// Whether the error is the still-starting one (kStillStarting, of the kind
// busy) or the missing setup bundle (kBundleMissing, of the kind not found),
// which wrapping keeps; no other error of a start or a launch has those
// kinds.
bool is_still_starting(const Error& error);
bool is_bundle_missing(const Error& error);

// An error whose cause is the request's own time limit becomes
// `kStartTookTooLong`; any other is returned as it is.
Error start_time_limit_error(const Error& error);

// Whether an unanswered exchange (`CloudUnanswered`) may have reached the
// service: any transport failure but the connection's own.
bool is_no_answer(const Error& unanswered);

Result<nlohmann::ordered_json> start_cloud_task(std::string_view task_id,
                                                const CloudSandboxClient& client,
                                                const nlohmann::ordered_json& body,
                                                const StartPolicy& policy = {});

}  // namespace quorvel::sandbox
