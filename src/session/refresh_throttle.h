// Folds frequent refresh requests into few callbacks: the first request of
// a quiet spell runs the callback at once; later ones are folded into at
// most one callback per 250 ms window, the last at most 250 ms after the
// last request. The workflow executor's progress reports pass through one
// per session, whose callback announces "workflow_changed".
//
// Threads: `request` may be called from any thread. The callback runs on
// the caller's thread for the first request and on a pool worker after
// that, never twice at once; it must not fail (it drops its own failures).
// The throttle is shared by its owner and its pending timer, so it lives
// until the timer has fired its last time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/runtime/runtime.h"

namespace quorvel::session {

inline constexpr std::chrono::milliseconds kRefreshWindow{250};

class RefreshThrottle : public std::enable_shared_from_this<RefreshThrottle> {
 public:
  static std::shared_ptr<RefreshThrottle> create(runtime::Runtime& runtime,
                                                 std::function<void()> callback);
  RefreshThrottle(const RefreshThrottle&) = delete;
  RefreshThrottle& operator=(const RefreshThrottle&) = delete;

  // Asks for a refresh.
  void request();
  // Whether a window is open (a timer is pending).
  bool pending();

 private:
  RefreshThrottle(runtime::Runtime& runtime, std::function<void()> callback);
  // Starts the next window; false when the runtime no longer runs timers.
  bool arm();
  void window_ended();

  runtime::Runtime& runtime_;
  const std::function<void()> callback_;
  std::mutex mutex_;
  bool running_ = false;  // guarded by mutex_: a window is open
  bool again_ = false;    // guarded by mutex_: a request came during it
};

}  // namespace quorvel::session
