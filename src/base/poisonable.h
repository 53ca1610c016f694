// `Poisonable<T>`: a value behind a mutex that remembers when a guard was
// dropped while an exception unwound, so later holders learn that an update
// may have stopped half-way. The lock wrapper for shared state.
//
// Threads: any; a guard is the lock, held until it is destroyed.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel {

// A value behind a mutex. A guard destroyed while an exception unwinds
// through its scope marks the value poisoned: whoever locks it afterwards
// learns that an update may have stopped half-way, and decides what to do.
template <typename T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_)
        owner_->poisoned_.store(true);
    }

    // Whether the value was already poisoned when this guard took the lock.
    bool poisoned() const { return poisoned_at_lock_; }
    // The holder has put the value back into a whole state (a cache emptied,
    // say): later holders no longer learn of the old fault.
    void repaired() {
      poisoned_at_lock_ = false;
      owner_->poisoned_.store(false);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    Guard(Poisonable& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner),
          lock_(std::move(lock)),
          exceptions_at_lock_(std::uncaught_exceptions()),
          poisoned_at_lock_(owner.poisoned_.load()) {}

    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
    bool poisoned_at_lock_;
  };

  template <typename... Args>
  explicit Poisonable(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Waits for the lock. The guard is handed out poisoned or not.
  Guard lock() { return Guard(*this, std::unique_lock(mutex_)); }
  // None when another holder has the lock at this moment.
  std::optional<Guard> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(*this, std::move(lock));
  }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace quorvel
