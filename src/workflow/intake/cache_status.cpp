/*
 * Hands out the decision cache's handle without making an ask wait for the file work of opening
 * it. usable_handle returns the current handle or starts run_open on the owned thread and returns
 * none, and run_open later publishes a handle or a retry time. The epoch ties both to the last
 * reset: a result or binding from an older epoch is ignored.
 */
#include "workflow/intake/cache_status.h"

#include "base/log.h"
#include "workflow/log_targets.h"

namespace quorvel::workflow::intake {

DecisionCacheStatus::DecisionCacheStatus(std::filesystem::path dir,
                                         std::shared_ptr<const Clock> clock)
    : dir_(std::move(dir)), clock_(std::move(clock)) {}

DecisionCacheStatus::~DecisionCacheStatus() {
  std::thread task;
  {
    // The thread is moved out under the mutex but joined without it, since run_open needs the same
    // mutex to finish and would otherwise deadlock with the join.
    std::lock_guard lock(mutex_);
    task = std::move(open_thread_);
  }
  if (task.joinable()) task.join();
}

settings::DecisionCacheSnapshot DecisionCacheStatus::snapshot() const {
  std::lock_guard lock(mutex_);
  return {state_, hits_, misses_, error_};
}

void DecisionCacheStatus::stop() {
  std::lock_guard lock(mutex_);
  // A running open finishes on its own and finds the epoch moved.
  ++epoch_;
  // Asks already holding the handle keep it through their shared pointer. The hit and miss
  // counters survive a reset.
  handle_.reset();
  retry_after_.reset();
  contentions_ = 0;
  state_ = "idle";
  error_.reset();
}

std::uint64_t DecisionCacheStatus::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

std::shared_ptr<DecisionCacheHandle> DecisionCacheStatus::usable_handle(
    std::uint64_t binding_epoch) {
  std::lock_guard lock(mutex_);
  if (binding_epoch != epoch_) return nullptr;
  const auto today = utc_day(clock_->wall_now());
  if (handle_ && handle_->day() == today && handle_->ledger_bytes() < kLedgerLimit) return handle_;
  // A handle of another day or at the size limit is given up before its successor is opened.
  handle_.reset();
  const bool waiting = retry_after_ && clock_->monotonic_now() < *retry_after_;
  if (!open_running_ && !waiting) {
    if (open_thread_.joinable()) open_thread_.join();  // finished: only its exit is left
    state_ = "starting";
    open_running_ = true;
    open_thread_ = std::thread([this, epoch = epoch_] { run_open(epoch); });
  }
  return nullptr;
}

void DecisionCacheStatus::run_open(std::uint64_t epoch) {
  auto opened =
      DecisionCacheHandle::open(dir_, utc_day(clock_->wall_now()), kDecisionCacheLockWait, *clock_);
  std::lock_guard lock(mutex_);
  open_running_ = false;
  // The running flag is cleared before this test, or a reset during an open would block every
  // later open.
  if (epoch != epoch_) return;  // reset meanwhile; the handle is dropped here
  if (opened) {
    handle_ = std::move(*opened);
    state_ = "ready";
    error_.reset();
    retry_after_.reset();
    contentions_ = 0;
    return;
  }
  const std::string message = opened.error().text();
  log::warn(kIntakeCacheLogTarget, "[decision-cache] unavailable: {}", opened.error().chain());
  state_ = "unavailable";
  error_ = message;
  const bool contended = opened.error().kind() == ErrorKind::kBusy;
  contentions_ = contended ? contentions_ + 1 : 0;
  // Busy failures in a row wait 3 seconds for the first three and 60 from the fourth on; another
  // kind of failure waits 60 at once and restarts the count.
  retry_after_ =
      clock_->monotonic_now() +
      (contended && contentions_ < 4 ? std::chrono::seconds(3) : std::chrono::seconds(60));
}

void DecisionCacheStatus::count_hit() {
  std::lock_guard lock(mutex_);
  ++hits_;
}

void DecisionCacheStatus::count_miss() {
  std::lock_guard lock(mutex_);
  ++misses_;
}

bool DecisionCacheStatus::opening() const {
  std::lock_guard lock(mutex_);
  return open_running_;
}

}  // namespace quorvel::workflow::intake
