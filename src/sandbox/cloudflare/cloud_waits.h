// The pauses of the cloud sandbox client (waiting for a free sandbox, the
// task credentials' refreshers) and the one switch that ends them all when
// the application shuts down.
//
// Threads: any.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include "base/clock.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kCloudflareLogTarget = "qib_lib::sandbox::cloudflare";
inline constexpr std::string_view kCloudWaitsStopped =
    "quorvel is shutting down, so it stopped waiting for the cloud sandbox.";

// Sleeps for `duration` of `clock`'s time; false when the waits were stopped
// before it passed, or `abandon` (when given) became true and
// `wake_cloud_waits` was called.
bool pause_cloud_wait(std::chrono::milliseconds duration,
                      const std::atomic<bool>* abandon = nullptr,
                      Clock& clock = *SystemClock::instance());
// Lets every pause look at its `abandon` flag again.
void wake_cloud_waits();
bool cloud_waits_stopped();

// Ends every pause now and for good, and joins the credential refreshers
// (task_credential.h). Called once at shutdown.
void stop_cloud_waits();

}  // namespace quorvel::sandbox
