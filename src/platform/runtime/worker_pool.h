// A pool of worker threads for work that may block (files, git, SQLite,
// child processes). It grows on demand: when every thread is busy and the cap
// is not reached, a task gets a new thread, so a blocked task never starves
// the others. Threads above the core count exit after staying idle for a
// while. Tasks queue (first in, first out) only while the cap is reached.
//
// Threads: `spawn` and the counters may be called from any thread, tasks
// included. `shutdown` (and the destructor) may be called from any thread but
// one of this pool's own workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::runtime {

struct WorkerPoolOptions {
  std::size_t max_threads = 512;
  // Threads kept alive while idle.
  std::size_t core_threads = 4;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  // Shown by debuggers and `top -H`; at most 15 bytes are kept.
  std::string thread_name = "quorvel-worker";
};

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(WorkerPoolOptions options = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`. False once shutdown has begun; the task is then dropped
  // unrun. A task that throws is logged and the worker goes on.
  bool spawn(Task task);

  // Refuses new tasks, lets running and already queued tasks finish, and
  // joins every thread. Safe to call more than once.
  void shutdown();

  std::size_t thread_count() const;
  std::size_t busy_count() const;
  // The most threads that were running tasks at the same moment.
  std::size_t peak_busy_count() const;
  std::size_t burst_busy_ = 0;  // most busy at once since memory was last given back
  // Whether the calling thread is one of this pool's workers.
  bool on_worker_thread() const;

 private:
  void start_worker_locked();
  void worker_loop(std::uint64_t id);

  const WorkerPoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable work_available_;
  std::deque<Task> queue_;
  std::map<std::uint64_t, std::thread> workers_;
  // Workers that left on their idle timeout, joined by whoever comes next.
  std::vector<std::thread> exited_;
  std::uint64_t next_worker_id_ = 1;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;
  std::size_t peak_busy_ = 0;
  bool stopping_ = false;
  std::mutex shutdown_mutex_;
};

}  // namespace quorvel::runtime
