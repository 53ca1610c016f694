// The clock that code which waits, expires or schedules is given: wall time
// for stamps and monotonic time for deadlines. `SystemClock` reads the real
// clocks; `ManualClock` stands still until a test moves it, and tells its
// listeners each time it does, so that timers driven by it fire at once and
// hours of schedule run in milliseconds.
//
// Threads: every member of both clocks may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvel {

class ClockListener;

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonotonicTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual WallTime wall_now() const = 0;
  virtual MonotonicTime monotonic_now() const = 0;

  // Waits on `condition` (with `lock` held, released while waiting) until a
  // notification, a spurious wake-up, or `deadline` in this clock's time.
  // Callers check the time again afterwards. A clock that only moves when
  // told waits for a notification alone; pair it with `listen`.
  virtual void wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                          MonotonicTime deadline) const = 0;

  // Calls `on_jump` after every jump of this clock's time, until the returned
  // listener is dropped. The real clock never jumps, so it never calls.
  virtual ClockListener listen(std::function<void()> on_jump) const;
};

// Unregisters its callback when dropped; once the destructor returns the
// callback is not running on another thread and never runs again.
class ClockListener {
 public:
  ClockListener() = default;
  explicit ClockListener(std::function<void()> unregister) : unregister_(std::move(unregister)) {}
  ClockListener(ClockListener&& other) noexcept
      : unregister_(std::exchange(other.unregister_, {})) {}
  ClockListener& operator=(ClockListener&& other) noexcept;
  ClockListener(const ClockListener&) = delete;
  ClockListener& operator=(const ClockListener&) = delete;
  ~ClockListener();

 private:
  std::function<void()> unregister_;
};

class SystemClock final : public Clock {
 public:
  // The one process-wide instance (shared so that owners can hold it like
  // any other clock).
  static std::shared_ptr<SystemClock> instance();

  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  MonotonicTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
  void wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                  MonotonicTime deadline) const override;
};

// Sleeps until `period` of `clock`'s time has passed: the pause of a loop
// that polls what nothing can notify (a file lock, another process). Waits
// on a private condition, which a jump of the clock wakes to look again, so
// a manual clock drives the loop.
void sleep_through(const Clock& clock, std::chrono::nanoseconds period);

// Starts at the given times (by default the real ones at construction) and
// moves only through `advance` and `set_wall`.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ManualClock(WallTime wall_start, MonotonicTime monotonic_start);

  WallTime wall_now() const override;
  MonotonicTime monotonic_now() const override;
  void wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                  MonotonicTime deadline) const override;
  ClockListener listen(std::function<void()> on_jump) const override;

  // Moves both times forward by `step` and then calls every listener.
  void advance(std::chrono::nanoseconds step);
  // Sets the wall time alone (a user changing the system clock); monotonic
  // time does not move. Listeners are called.
  void set_wall(WallTime wall);

  // Blocks, for at most `limit` of real time, until `count` threads have
  // begun a wait on this clock since its time last moved, each for a
  // deadline still ahead. A test moves the clock and then calls this to know
  // that the waiters have seen the new time and gone back to sleep. False
  // when the limit passed first.
  bool await_sleepers(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Listeners;
  struct Sleepers;
  void notify_listeners();

  mutable std::mutex mutex_;
  WallTime wall_;
  MonotonicTime monotonic_;
  std::uint64_t moves_ = 0;  // how often the time moved
  std::shared_ptr<Listeners> listeners_;
  // Shared with the waiting threads, which may leave after the clock is gone.
  std::shared_ptr<Sleepers> sleepers_;
};

}  // namespace quorvel
