/*
 * Runs the callback on the first request and opens a window; requests during it set a flag that
 * window_ended turns into one callback and another window. With requests at 0, 100 and 200 ms, a
 * quick callback runs at 0 and about 250, and the spell closes near 500.
 */
#include "session/refresh_throttle.h"

namespace quorvel::session {

std::shared_ptr<RefreshThrottle> RefreshThrottle::create(runtime::Runtime& runtime,
                                                         std::function<void()> callback) {
  return std::shared_ptr<RefreshThrottle>(new RefreshThrottle(runtime, std::move(callback)));
}

RefreshThrottle::RefreshThrottle(runtime::Runtime& runtime, std::function<void()> callback)
    : runtime_(runtime), callback_(std::move(callback)) {}

void RefreshThrottle::request() {
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      again_ = true;
      return;
    }
    running_ = true;
  }
  // Called unlocked, so the callback may itself call request.
  if (callback_) callback_();
  if (!arm()) {
    std::lock_guard lock(mutex_);
    running_ = again_ = false;
  }
}

bool RefreshThrottle::pending() {
  std::lock_guard lock(mutex_);
  return running_;
}

bool RefreshThrottle::arm() {
  // The timer holds a share of the throttle until it has fired.
  if (runtime_.stop_requested()) return false;
  runtime_.after(kRefreshWindow, [self = shared_from_this()] { self->window_ended(); }).detach();
  return true;
}

void RefreshThrottle::window_ended() {
  {
    std::lock_guard lock(mutex_);
    if (!again_) {
      running_ = false;
      return;
    }
    // Cleared before the callback, so a request made while it runs gets another round.
    again_ = false;
  }
  if (callback_) callback_();
  if (!arm()) {
    std::lock_guard lock(mutex_);
    running_ = again_ = false;
  }
}

}  // namespace quorvel::session
