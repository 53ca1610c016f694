#include "base/clock.h"

#include <cstdint>
#include <map>
#include <vector>

namespace quorvel {

ClockListener Clock::listen(std::function<void()>) const { return ClockListener(); }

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

void sleep_through(const Clock& clock, std::chrono::nanoseconds period) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable jumped;
  };
  const auto wake = std::make_shared<Wake>();
  // Dropped after the lock below, which its callback takes.
  const ClockListener listener = clock.listen([wake] {
    { std::lock_guard lock(wake->mutex); }
    wake->jumped.notify_all();
  });
  std::unique_lock lock(wake->mutex);
  const Clock::MonotonicTime until =
      clock.monotonic_now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
  while (clock.monotonic_now() < until) clock.wait_until(wake->jumped, lock, until);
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

// The waits begun on a manual clock and not yet left, each with its deadline
// and the clock's move count when it began. Lock order: `mutex` before the
// clock's own.
struct ManualClock::Sleepers {
  struct Sleeper {
    MonotonicTime deadline;
    std::uint64_t moves = 0;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Sleeper> entries;
};

ManualClock::ManualClock(WallTime wall_start, MonotonicTime monotonic_start)
    : wall_(wall_start),
      monotonic_(monotonic_start),
      listeners_(std::make_shared<Listeners>()),
      sleepers_(std::make_shared<Sleepers>()) {}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Clock::MonotonicTime ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

void ManualClock::wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                             MonotonicTime deadline) const {
  std::uint64_t moves = 0;
  {
    std::lock_guard held(mutex_);
    moves = moves_;
  }
  const std::shared_ptr<Sleepers> sleepers = sleepers_;
  std::uint64_t id = 0;
  {
    std::lock_guard held(sleepers->mutex);
    id = sleepers->next_id++;
    sleepers->entries.emplace(id, Sleepers::Sleeper{deadline, moves});
  }
  sleepers->changed.notify_all();
  condition.wait(lock);
  std::lock_guard held(sleepers->mutex);
  sleepers->entries.erase(id);
}

bool ManualClock::await_sleepers(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock held(sleepers_->mutex);
  return sleepers_->changed.wait_for(held, limit, [&] {
    std::uint64_t moves = 0;
    MonotonicTime now;
    {
      std::lock_guard time(mutex_);
      moves = moves_;
      now = monotonic_;
    }
    std::size_t asleep = 0;
    for (const auto& [id, sleeper] : sleepers_->entries)
      if (sleeper.moves == moves && sleeper.deadline > now) ++asleep;
    return asleep >= count;
  });
}

ClockListener ManualClock::listen(std::function<void()> on_jump) const {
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
    ++moves_;
  }
  notify_listeners();
}

void ManualClock::set_wall(WallTime wall) {
  {
    std::lock_guard lock(mutex_);
    wall_ = wall;
    ++moves_;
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
