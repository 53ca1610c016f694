// A fixed number of threads with a queue of bounded length, for short
// fan-outs whose caller waits for every part (several `git` reads of one
// answer at once). Whatever cannot be queued runs on the caller's own
// thread: a full queue, a pool that is shut down, and a call from one of
// the pool's own threads (a part that fans out again), so a fan-out always
// finishes and never waits for a thread that waits on it.
//
// Threads: `submit` may be called from any thread; `shutdown` (and the
// destructor) from any thread but the pool's own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::runtime {

// A future that waits for its work when dropped unread, as the future of
// std::async does, so work that borrows the caller's locals never outlives
// them (an early return between two `get`s included).
template <typename Value>
class JoinedFuture {
 public:
  explicit JoinedFuture(std::future<Value> future) : future_(std::move(future)) {}
  JoinedFuture(JoinedFuture&&) noexcept = default;
  JoinedFuture& operator=(JoinedFuture&&) = delete;
  ~JoinedFuture() {
    if (future_.valid()) future_.wait();
  }
  Value get() { return future_.get(); }
  void wait() const { future_.wait(); }

 private:
  std::future<Value> future_;
};

struct BoundedPoolOptions {
  std::size_t threads = 8;
  std::size_t queue_limit = 64;
  // Shown by debuggers and `top -H`; at most 15 bytes are kept.
  std::string thread_name = "quorvel-fanout";
};

class BoundedPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit BoundedPool(BoundedPoolOptions options = {});
  // Shuts down.
  ~BoundedPool();
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Runs `work` on a pool thread, or on the calling thread when it cannot be
  // queued (see above); its result or exception comes through the future,
  // which waits for the work when dropped.
  template <typename Work>
  auto submit(Work&& work) -> JoinedFuture<std::invoke_result_t<std::decay_t<Work>&>> {
    using Value = std::invoke_result_t<std::decay_t<Work>&>;
    std::packaged_task<Value()> task(std::forward<Work>(work));
    JoinedFuture<Value> future(task.get_future());
    Task queued = [task = std::move(task)]() mutable { task(); };
    if (!try_queue(queued)) queued();
    return future;
  }

  // Runs what is queued, then joins the threads; later submissions run on
  // their callers. Safe to call more than once.
  void shutdown();

  std::size_t thread_count() const { return options_.threads; }
  // The longest the queue has been.
  std::size_t peak_queue_length() const;

 private:
  // Queues `task` (moving it out) unless the queue is full, the pool is
  // stopping or the caller is one of the pool's threads.
  bool try_queue(Task& task);
  void worker_loop();
  bool on_pool_thread() const;

  const BoundedPoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable work_available_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> thread_ids_;
  std::size_t peak_queue_ = 0;
  bool stopping_ = false;
};

// The process's fan-out pool: the one the application installed at start
// (`install_fanout_pool`), else a process-wide pool of the default shape.
// The pool given is kept alive by every fan-out still using it; null goes
// back to the process-wide one.
void install_fanout_pool(std::shared_ptr<BoundedPool> pool);
std::shared_ptr<BoundedPool> fanout_pool();

// Runs `work` on the fan-out pool; the future waits for it when dropped.
template <typename Work>
auto in_fanout(Work&& work) {
  return fanout_pool()->submit(std::forward<Work>(work));
}

}  // namespace quorvel::runtime
