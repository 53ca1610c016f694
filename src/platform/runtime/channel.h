// A first-in, first-out channel between threads, for any number of senders
// and receivers. Bounded (senders wait while it is full) or unbounded. Once
// closed, sends fail at once and receivers still get every value sent before
// the close, then `ReceiveError::closed`.
//
// Blocking calls end early when their std::stop_token is stopped. Deadlines
// here are real monotonic time; code that must expire on an injected clock
// waits with a stop token that a runtime timer stops.
//
// Threads: every member may be called from any thread. Share a channel by
// reference or std::shared_ptr; it is neither copied nor moved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <stop_token>
#include <utility>

namespace quorvel::runtime {

enum class ReceiveError {
  closed,     // closed and drained
  timed_out,  // the deadline passed
  stopped,    // the stop token was stopped
  empty,      // try_receive only: nothing waiting
};

enum class SendStatus { sent, full, closed, stopped };

template <typename T>
class Channel {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kUnbounded = 0;

  explicit Channel(std::size_t capacity = kUnbounded) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits while the channel is full. The value is dropped unless sent.
  SendStatus send(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!space_.wait(lock, stop, [&] { return closed_ || has_room_locked(); }))
      return SendStatus::stopped;
    return push_locked(std::move(value), lock);
  }

  // Never waits. `value` is moved from only when it is sent.
  SendStatus try_send(T& value) {
    std::unique_lock lock(mutex_);
    if (!closed_ && !has_room_locked()) return SendStatus::full;
    return push_locked(std::move(value), lock);
  }

  std::expected<T, ReceiveError> receive(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!items_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); })) {
      return std::unexpected(ReceiveError::stopped);
    }
    return pop_locked(lock);
  }

  std::expected<T, ReceiveError> receive_until(Deadline deadline, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!items_.wait_until(lock, stop, deadline, [&] { return closed_ || !queue_.empty(); })) {
      return std::unexpected(stop.stop_requested() ? ReceiveError::stopped
                                                   : ReceiveError::timed_out);
    }
    return pop_locked(lock);
  }

  std::expected<T, ReceiveError> receive_for(std::chrono::nanoseconds timeout,
                                             std::stop_token stop = {}) {
    return receive_until(
        std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
        std::move(stop));
  }

  std::expected<T, ReceiveError> try_receive() {
    std::unique_lock lock(mutex_);
    if (queue_.empty())
      return std::unexpected(closed_ ? ReceiveError::closed : ReceiveError::empty);
    return pop_locked(lock);
  }

  // Wakes every waiting sender and receiver. Closing twice is harmless.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    items_.notify_all();
    space_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  bool has_room_locked() const { return capacity_ == kUnbounded || queue_.size() < capacity_; }

  SendStatus push_locked(T&& value, std::unique_lock<std::mutex>& lock) {
    if (closed_) return SendStatus::closed;
    queue_.push_back(std::move(value));
    lock.unlock();
    items_.notify_one();
    return SendStatus::sent;
  }

  // Called with a value waiting or the channel closed.
  std::expected<T, ReceiveError> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return std::unexpected(ReceiveError::closed);
    T value = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    space_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any items_;
  std::condition_variable_any space_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace quorvel::runtime
