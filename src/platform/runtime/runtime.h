// The program's runtime: a growing worker pool for tasks that may block,
// timers driven by an injectable clock, dedicated threads for long-lived
// loops, and one stop signal that every task can watch. `shutdown` (or the
// destructor) requests stop, stops the timers, lets running and queued tasks
// finish and joins every thread it owns.
//
// Threads: every member may be called from any thread, tasks included,
// except `shutdown` and the destructor, which must not run on one of this
// runtime's own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "platform/runtime/timer.h"
#include "platform/runtime/worker_pool.h"

namespace quorvel::runtime {

struct RuntimeOptions {
  // Null means the system clock.
  std::shared_ptr<Clock> clock = nullptr;
  WorkerPoolOptions pool = {};
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the worker pool. A task taking a std::stop_token is given
  // the runtime's. False once shutdown has begun; the task is dropped unrun.
  template <typename Task>
  bool spawn(Task&& task) {
    if constexpr (std::is_invocable_v<Task&, std::stop_token>) {
      return pool_.spawn(
          [task = std::forward<Task>(task), stop = stop_token()]() mutable { task(stop); });
    } else {
      return pool_.spawn(std::forward<Task>(task));
    }
  }

  // Calls `callback` on the pool once `delay` has passed on the clock.
  [[nodiscard]] Timer after(std::chrono::nanoseconds delay, TimerQueue::Callback callback);
  // Calls `callback` on the pool every `period`, first after one period.
  [[nodiscard]] Timer every(std::chrono::nanoseconds period, TimerQueue::Callback callback);

  // Starts a dedicated thread named `name` (at most 15 bytes are kept) for a
  // loop that lives as long as its work; it is given the runtime's stop
  // token and joined at shutdown. False once shutdown has begun.
  bool start_thread(std::string name, std::move_only_function<void(std::stop_token)> body);

  std::stop_token stop_token() const { return stop_.get_token(); }
  bool stop_requested() const { return stop_.stop_requested(); }
  Clock& clock() const { return *clock_; }
  const std::shared_ptr<Clock>& shared_clock() const { return clock_; }
  WorkerPool& pool() { return pool_; }

  void shutdown();

 private:
  std::shared_ptr<Clock> clock_;
  std::stop_source stop_;
  WorkerPool pool_;
  TimerQueue timers_;

  std::mutex threads_mutex_;
  bool threads_closed_ = false;
  std::uint64_t next_thread_id_ = 1;
  std::map<std::uint64_t, std::thread> threads_;
  // Threads whose body returned; joined by the next `start_thread`.
  std::vector<std::uint64_t> finished_threads_;
  std::mutex shutdown_mutex_;
};

}  // namespace quorvel::runtime
