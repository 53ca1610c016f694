/*
 * Keeps timers in a map ordered by deadline and hands due ones to the workers. The deadline thread
 * in `watch` takes due entries out and dispatches `run_entry`, which calls the callback and then
 * either queues the next period or ends the timer. One mutex in `TimerShared` guards the queue and
 * the entry flags; callbacks are called and destroyed without it, since they may use timers
 * themselves. A cancel marks the entry done, then waits on `finished` for a call in progress.
 */
#include "platform/runtime/timer.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "platform/runtime/logged_call.h"

namespace quorvel::runtime {
namespace detail {

struct TimerShared {
  explicit TimerShared(TimerQueue::Dispatch dispatch_to) : dispatch(std::move(dispatch_to)) {}

  std::mutex mutex;
  std::condition_variable wake;      // the deadline thread
  std::condition_variable finished;  // a callback call ended
  std::multimap<Clock::MonotonicTime, std::shared_ptr<TimerEntry>> queue;
  TimerQueue::Dispatch dispatch;
  bool stopping = false;
};

// Guarded by `shared->mutex`, except `callback`, which only the thread that
// set `running` touches until it clears it.
struct TimerEntry {
  // Keeps the shared state alive for handles that outlive the queue. A queued entry and the state
  // own each other until the entry leaves `queue`.
  std::shared_ptr<TimerShared> shared;
  TimerQueue::Callback callback;
  std::chrono::nanoseconds period{0};
  Clock::MonotonicTime deadline;
  // Valid only while `queued` is true; lets a cancel erase exactly this entry among equal
  // deadlines.
  std::multimap<Clock::MonotonicTime, std::shared_ptr<TimerEntry>>::iterator position;
  bool queued = false;
  bool running = false;  // handed to the pool or being called
  bool done = false;     // cancelled, fired for the last time, or stopped
  std::thread::id runner;
};

}  // namespace detail

namespace {

using detail::TimerEntry;
using detail::TimerShared;

void enqueue_locked(const std::shared_ptr<TimerEntry>& entry) {
  entry->position = entry->shared->queue.emplace(entry->deadline, entry);
  entry->queued = true;
}

// Runs on a worker: one call of the callback, then either the next period is
// queued or the timer ends and its captured state is released.
void run_entry(const std::shared_ptr<TimerEntry>& entry) {
  auto& shared = *entry->shared;
  std::unique_lock lock(shared.mutex);
  if (!entry->done && !shared.stopping) {
    entry->runner = std::this_thread::get_id();
    lock.unlock();
    call_logging_failure("a timer callback", entry->callback);
    lock.lock();
    // A stale id would make a later cancel from this worker look like a call from inside the
    // callback, and it would return without waiting.
    entry->runner = {};
    // A waiting cancel has set `done` before it waits, so it is never left behind by this branch,
    // which does not notify `finished`.
    if (!entry->done && !shared.stopping && entry->period.count() > 0) {
      // Counts from the old deadline, not from now, so delays do not add up: with a 60 s period, a
      // call due at 60 s that ends at 75 s is followed by one due at 120 s.
      entry->deadline += std::chrono::duration_cast<Clock::MonotonicTime::duration>(entry->period);
      enqueue_locked(entry);
      entry->running = false;
      shared.wake.notify_all();
      return;
    }
  }
  entry->done = true;
  // Released before `running` clears, so `cancel` returns after it.
  auto doomed = std::move(entry->callback);
  lock.unlock();
  // Captured state may hold another timer's handle, whose destructor locks this same mutex.
  doomed = nullptr;
  lock.lock();
  entry->running = false;
  shared.finished.notify_all();
}

void cancel_entry(const std::shared_ptr<TimerEntry>& entry) {
  auto& shared = *entry->shared;
  TimerQueue::Callback doomed;
  {
    std::unique_lock lock(shared.mutex);
    entry->done = true;
    if (entry->queued) {
      shared.queue.erase(entry->position);
      entry->queued = false;
    }
    if (entry->running) {
      // From inside its own callback: the call in progress ends normally.
      if (entry->runner == std::this_thread::get_id()) return;
      shared.finished.wait(lock, [&] { return !entry->running; });
    }
    doomed = std::move(entry->callback);
  }
}

}  // namespace

Timer& Timer::operator=(Timer&& other) noexcept {
  // Without this check a self-move would cancel the timer and lose it.
  if (this != &other) {
    cancel();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
  if (!entry_) return;
  cancel_entry(entry_);
  entry_.reset();
}

void Timer::detach() { entry_.reset(); }

bool Timer::active() const {
  if (!entry_) return false;
  std::lock_guard lock(entry_->shared->mutex);
  // A one-shot timer still counts as active while its callback runs, because `done` is set after
  // the call.
  return !entry_->done;
}

TimerQueue::TimerQueue(std::shared_ptr<Clock> clock, Dispatch dispatch)
    : clock_(std::move(clock)), shared_(std::make_shared<TimerShared>(std::move(dispatch))) {
  clock_listener_ = clock_->listen([shared = shared_] {
    // Taking the lock orders this wake-up after the deadline thread's
    // reading of the time, so it cannot be lost.
    { std::lock_guard lock(shared->mutex); }
    shared->wake.notify_all();
  });
  thread_ = std::jthread([this] { watch(); });
}

TimerQueue::~TimerQueue() { shutdown(); }

Timer TimerQueue::after(std::chrono::nanoseconds delay, Callback callback) {
  return schedule(std::max(delay, std::chrono::nanoseconds(0)), std::chrono::nanoseconds(0),
                  std::move(callback));
}

Timer TimerQueue::every(std::chrono::nanoseconds period, Callback callback) {
  // The lower bound also keeps the period above zero, which is how `run_entry` tells a periodic
  // timer from a one-shot one.
  period = std::max<std::chrono::nanoseconds>(period, std::chrono::milliseconds(1));
  return schedule(period, period, std::move(callback));
}

Timer TimerQueue::schedule(std::chrono::nanoseconds delay, std::chrono::nanoseconds period,
                           Callback callback) {
  auto entry = std::make_shared<TimerEntry>();
  entry->shared = shared_;
  entry->callback = std::move(callback);
  entry->period = period;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) {
      entry->done = true;
    } else {
      entry->deadline = clock_->monotonic_now() +
                        std::chrono::duration_cast<Clock::MonotonicTime::duration>(delay);
      enqueue_locked(entry);
    }
  }
  // The new deadline may be earlier than the one `watch` is sleeping towards.
  shared_->wake.notify_all();
  return Timer(std::move(entry));
}

void TimerQueue::watch() {
  auto& shared = *shared_;
  std::unique_lock lock(shared.mutex);
  while (!shared.stopping) {
    if (shared.queue.empty()) {
      shared.wake.wait(lock);
      continue;
    }
    auto now = clock_->monotonic_now();
    auto next = shared.queue.begin()->first;
    if (next > now) {
      // Any wake-up starts the loop over, since the clock may have moved or the first entry may
      // have changed.
      clock_->wait_until(shared.wake, lock, next);
      continue;
    }
    std::vector<Callback> doomed;
    while (!shared.queue.empty() && shared.queue.begin()->first <= now) {
      // Copied before the erase, because the queue may hold the last reference to a detached
      // timer.
      auto entry = shared.queue.begin()->second;
      shared.queue.erase(shared.queue.begin());
      entry->queued = false;
      // Set under the same lock that dequeues the entry, so a cancel finds it either queued or
      // running, with no gap in between.
      entry->running = true;
      if (!shared.dispatch([entry] { run_entry(entry); })) {
        entry->running = false;
        entry->done = true;
        doomed.push_back(std::move(entry->callback));
      }
    }
    if (!doomed.empty()) {
      shared.finished.notify_all();
      lock.unlock();
      doomed.clear();
      lock.lock();
    }
  }
}

void TimerQueue::shutdown() {
  std::vector<Callback> doomed;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    // Entries already dispatched but not yet started see this in `run_entry` and skip their call.
    shared_->stopping = true;
    for (auto& [deadline, entry] : shared_->queue) {
      entry->queued = false;
      entry->done = true;
      doomed.push_back(std::move(entry->callback));
    }
    shared_->queue.clear();
  }
  shared_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
  clock_listener_ = ClockListener();
}

}  // namespace quorvel::runtime
