#include "base/clock.h"

#include <cstdint>
#include <map>
#include <vector>

namespace quorvel {

ClockListener Clock::listen(std::function<void()>) { return ClockListener(); }

ClockListener& ClockListener::operator=(ClockListener&& other) noexcept {
  if (this != &other) {
    if (unregister_) unregister_();
    unregister_ = std::exchange(other.unregister_, {});
  }
  return *this;
}

ClockListener::~ClockListener() {
  if (unregister_) unregister_();
}

std::shared_ptr<SystemClock> SystemClock::instance() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

void SystemClock::wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                             MonotonicTime deadline) const {
  condition.wait_until(lock, deadline);
}

// Listeners live apart from the clock so that one dropped after its clock
// still unregisters safely. `dispatch` is held while callbacks run, so that
// unregistering waits for a running call; it is recursive so that a callback
// may advance the clock or drop a listener itself.
struct ManualClock::Listeners {
  std::recursive_mutex dispatch;
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

ManualClock::ManualClock()
    : ManualClock(std::chrono::system_clock::now(), std::chrono::steady_clock::now()) {}

ManualClock::ManualClock(WallTime wall_start, MonotonicTime monotonic_start)
    : wall_(wall_start), monotonic_(monotonic_start), listeners_(std::make_shared<Listeners>()) {}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Clock::MonotonicTime ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

void ManualClock::wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                             MonotonicTime) const {
  condition.wait(lock);
}

ClockListener ManualClock::listen(std::function<void()> on_jump) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(listeners_->mutex);
    id = listeners_->next_id++;
    listeners_->callbacks.emplace(id, std::move(on_jump));
  }
  return ClockListener([listeners = listeners_, id] {
    std::lock_guard dispatch(listeners->dispatch);
    std::lock_guard lock(listeners->mutex);
    listeners->callbacks.erase(id);
  });
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
    monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
  }
  notify_listeners();
}

void ManualClock::set_wall(WallTime wall) {
  {
    std::lock_guard lock(mutex_);
    wall_ = wall;
  }
  notify_listeners();
}

void ManualClock::notify_listeners() {
  std::lock_guard dispatch(listeners_->dispatch);
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(listeners_->mutex);
    for (const auto& entry : listeners_->callbacks) ids.push_back(entry.first);
  }
  // Looked up one at a time: a callback may drop a later listener.
  for (auto id : ids) {
    std::function<void()> callback;
    {
      std::lock_guard lock(listeners_->mutex);
      auto found = listeners_->callbacks.find(id);
      if (found == listeners_->callbacks.end()) continue;
      callback = found->second;
    }
    callback();
  }
}

}  // namespace quorvel
