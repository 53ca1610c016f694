// One-shot and periodic timers driven by a `Clock`. One thread owned by the
// `TimerQueue` watches the deadlines; callbacks run on a worker pool, never
// two calls of the same timer at once. A periodic timer is due every `period`
// after its start; missed periods are caught up one after another, so a
// `ManualClock` advanced by an hour fires a one-minute timer sixty times.
//
// Threads: `after`, `every` and every member of `Timer` may be called from
// any thread, callbacks included. A `Timer` handle itself is not shared
// between threads without a lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/clock.h"

namespace quorvel::runtime {

namespace detail {
struct TimerEntry;
struct TimerShared;
}  // namespace detail

// Owns one timer. Dropping the handle cancels the timer, unless detached.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<detail::TimerEntry> entry) : entry_(std::move(entry)) {}
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // After `cancel` returns no callback of this timer is running or will run,
  // except when called from inside the timer's own callback: that call ends
  // normally and no further one starts.
  void cancel();
  // Lets the timer run on without this handle (until it fires, for a
  // one-shot timer, or until the queue shuts down).
  void detach();
  // Whether the timer may still fire.
  bool active() const;

 private:
  std::shared_ptr<detail::TimerEntry> entry_;
};

class TimerQueue {
 public:
  using Callback = std::move_only_function<void()>;
  // Hands a callback to the worker pool; false when it is shutting down.
  using Dispatch = std::function<bool(std::move_only_function<void()>)>;

  TimerQueue(std::shared_ptr<Clock> clock, Dispatch dispatch);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  [[nodiscard]] Timer after(std::chrono::nanoseconds delay, Callback callback);
  // A period below one millisecond is taken as one millisecond.
  [[nodiscard]] Timer every(std::chrono::nanoseconds period, Callback callback);

  // Stops the deadline thread and cancels every timer; callbacks already
  // running finish on their workers. Later timers never fire.
  void shutdown();

 private:
  Timer schedule(std::chrono::nanoseconds delay, std::chrono::nanoseconds period,
                 Callback callback);
  void watch();

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<detail::TimerShared> shared_;
  ClockListener clock_listener_;
  std::jthread thread_;
};

}  // namespace quorvel::runtime
