#include "platform/runtime/bounded_pool.h"

#include <pthread.h>

#include <algorithm>

namespace quorvel::runtime {

BoundedPool::BoundedPool(BoundedPoolOptions options) : options_(std::move(options)) {
  try {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < options_.threads; ++i) {
      threads_.emplace_back([this] { worker_loop(); });
      thread_ids_.push_back(threads_.back().get_id());
    }
  } catch (...) {
    // A thread that could not be created: the ones already running end
    // before the failure leaves the constructor.
    shutdown();
    throw;
  }
}

BoundedPool::~BoundedPool() { shutdown(); }

bool BoundedPool::on_pool_thread() const {
  return std::ranges::find(thread_ids_, std::this_thread::get_id()) != thread_ids_.end();
}

bool BoundedPool::try_queue(Task& task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= options_.queue_limit || on_pool_thread()) return false;
    queue_.push_back(std::move(task));
    peak_queue_ = std::max(peak_queue_, queue_.size());
  }
  work_available_.notify_one();
  return true;
}

void BoundedPool::worker_loop() {
  pthread_setname_np(pthread_self(), options_.thread_name.substr(0, 15).c_str());
  while (true) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      work_available_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing is left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A packaged task keeps its exception for the future.
    task();
  }
}

void BoundedPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  work_available_.notify_all();
  for (auto& thread : threads) thread.join();
}

std::size_t BoundedPool::peak_queue_length() const {
  std::lock_guard lock(mutex_);
  return peak_queue_;
}

namespace {

std::mutex installed_mutex;
std::shared_ptr<BoundedPool> installed;  // guarded by installed_mutex

}  // namespace

void install_fanout_pool(std::shared_ptr<BoundedPool> pool) {
  std::lock_guard lock(installed_mutex);
  installed = std::move(pool);
}

std::shared_ptr<BoundedPool> fanout_pool() {
  {
    std::lock_guard lock(installed_mutex);
    if (installed) return installed;
  }
  // Never destroyed: a fan-out may still run while the process ends.
  static auto* process_pool = new std::shared_ptr<BoundedPool>(std::make_shared<BoundedPool>());
  return *process_pool;
}

}  // namespace quorvel::runtime
