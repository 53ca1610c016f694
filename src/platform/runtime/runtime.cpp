/*
 * Wires the clock, worker pool and timers together and keeps the dedicated threads. Due timer
 * callbacks are dispatched into the pool, so timers and tasks share its workers. A thread whose
 * body ends reports its id in `finished_threads_`, and the next `start_thread` or the shutdown
 * joins it. `threads_mutex_` guards the thread map and is not held during a join, because an
 * ending thread needs it too.
 */
#include "platform/runtime/runtime.h"

#include <fmt/format.h>
#include <pthread.h>

#include "platform/runtime/logged_call.h"

namespace quorvel::runtime {

Runtime::Runtime(RuntimeOptions options)
    : clock_(options.clock ? std::move(options.clock) : SystemClock::instance()),
      pool_(std::move(options.pool)),
      timers_(clock_, [this](std::move_only_function<void()> task) {
        return pool_.spawn(std::move(task));
      }) {}

Runtime::~Runtime() { shutdown(); }

Timer Runtime::after(std::chrono::nanoseconds delay, TimerQueue::Callback callback) {
  return timers_.after(delay, std::move(callback));
}

Timer Runtime::every(std::chrono::nanoseconds period, TimerQueue::Callback callback) {
  return timers_.every(period, std::move(callback));
}

bool Runtime::start_thread(std::string name, std::move_only_function<void(std::stop_token)> body) {
  // Threads that already ended are joined on every way out, also when the
  // new thread cannot be created.
  std::vector<std::thread> finished;
  struct JoinFinished {
    std::vector<std::thread>& threads;
    ~JoinFinished() {
      for (auto& thread : threads) thread.join();
    }
  } join_finished{finished};
  {
    std::lock_guard lock(threads_mutex_);
    if (threads_closed_) return false;
    for (auto id : finished_threads_) {
      finished.push_back(std::move(threads_.at(id)));
      threads_.erase(id);
    }
    finished_threads_.clear();
    auto id = next_thread_id_++;
    // The new thread needs `threads_mutex_` to report its end, so even a body that returns at once
    // cannot list its id before the map holds it.
    threads_.emplace(id, std::thread([this, id, name = std::move(name), body = std::move(body),
                                      stop = stop_token()]() mutable {
                       pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
                       auto run = [&] { body(stop); };
                       call_logging_failure(fmt::format("thread {}", name), run);
                       std::lock_guard lock(threads_mutex_);
                       // Once closed, `shutdown` has taken the handles and joins them itself, so
                       // the id would name no map entry.
                       if (!threads_closed_) finished_threads_.push_back(id);
                     }));
  }
  return true;
}

void Runtime::shutdown() {
  std::lock_guard guard(shutdown_mutex_);
  stop_.request_stop();
  // Joins the deadline thread before the pool drains, so no further callbacks are dispatched into
  // it.
  timers_.shutdown();
  pool_.shutdown();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads_closed_ = true;
    for (auto& [id, thread] : threads_) threads.push_back(std::move(thread));
    threads_.clear();
    finished_threads_.clear();
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace quorvel::runtime
