#include "platform/runtime/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/allocator.h"
#include "base/log.h"
#include "platform/runtime/log_targets.h"
#include "platform/runtime/logged_call.h"

namespace quorvel::runtime {
namespace {

constexpr std::size_t kBurstWorthReleasing = 8;

}  // namespace
namespace {

thread_local const WorkerPool* current_pool = nullptr;

void join_all(std::vector<std::thread>& threads) {
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(std::move(options)) {}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::spawn(Task task) {
  std::vector<std::thread> finished;
  bool accepted = true;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    finished.swap(exited_);
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && workers_.size() < options_.max_threads) {
      try {
        start_worker_locked();
      } catch (const std::system_error& error) {
        log::error(kRuntimeLogTarget, "[runtime] could not start a worker thread: {}",
                   error.what());
        // With no worker at all the task would never run.
        if (workers_.empty()) {
          queue_.pop_back();
          accepted = false;
        }
      }
    } else {
      work_available_.notify_one();
    }
  }
  join_all(finished);
  return accepted;
}

void WorkerPool::start_worker_locked() {
  auto id = next_worker_id_++;
  workers_.emplace(id, std::thread([this, id] { worker_loop(id); }));
}

void WorkerPool::worker_loop(std::uint64_t id) {
  current_pool = this;
  pthread_setname_np(pthread_self(), options_.thread_name.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  while (true) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      peak_busy_ = std::max(peak_busy_, busy_);
      burst_busy_ = std::max(burst_busy_, busy_);
      lock.unlock();
      call_logging_failure("a task", task);
      // Captured state is released before the lock is taken again.
      task = nullptr;
      lock.lock();
      --busy_;
      // A burst of concurrent tasks leaves the allocator holding what they
      // freed; once the pool is idle again that memory goes back to the system.
      if (busy_ == 0 && queue_.empty() && burst_busy_ >= kBurstWorthReleasing) {
        burst_busy_ = 0;
        lock.unlock();
        release_free_memory();
        lock.lock();
      }
      continue;
    }
    if (stopping_) return;  // shutdown joins us
    ++idle_;
    bool woken = work_available_.wait_for(lock, options_.idle_timeout,
                                          [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woken && workers_.size() > options_.core_threads) {
      exited_.push_back(std::move(workers_.at(id)));
      workers_.erase(id);
      // The last of a burst's extra threads gives back what their caches held.
      const bool last_extra = workers_.size() == options_.core_threads;
      lock.unlock();
      if (last_extra) release_free_memory();
      return;
    }
  }
}

void WorkerPool::shutdown() {
  std::lock_guard guard(shutdown_mutex_);
  if (on_worker_thread()) {
    // Joining would wait for this very thread: a fault in the caller.
    std::fputs("quorvel: WorkerPool::shutdown called from one of its own workers\n", stderr);
    std::abort();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, thread] : workers_) threads.push_back(std::move(thread));
    workers_.clear();
    for (auto& thread : exited_) threads.push_back(std::move(thread));
    exited_.clear();
  }
  work_available_.notify_all();
  join_all(threads);
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

std::size_t WorkerPool::busy_count() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

std::size_t WorkerPool::peak_busy_count() const {
  std::lock_guard lock(mutex_);
  return peak_busy_;
}

bool WorkerPool::on_worker_thread() const { return current_pool == this; }

}  // namespace quorvel::runtime
