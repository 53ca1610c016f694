/*
 * Carries bytes from a terminal's reader to its flusher and holds either back when the interface
 * falls behind. Bytes enter through append, wait_for_pending tells the flusher that there is work,
 * take_chunk moves them out, and acknowledge frees the room they held. Every blocking method
 * sleeps in wait_for_change and tests its conditions again afterwards, since any change wakes all
 * waiters.
 */
#include "terminal/output.h"

#include <algorithm>
#include <stdexcept>

#include "base/log.h"
#include "terminal/log_targets.h"

namespace quorvel::terminal {
namespace {

std::string fresh_pending() {
  std::string buffer;
  buffer.reserve(kPendingCapacity);
  return buffer;
}

}  // namespace

TerminalOutput::TerminalOutput(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), pending_(fresh_pending()) {
  // Passing through the mutex before notifying closes a gap: a waiter that has read the clock but
  // is not yet asleep still holds the mutex, so it can't miss the wake-up.
  clock_listener_ = clock_->listen([this] {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  });
}

bool TerminalOutput::append(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (closed_) return false;
    // With 1,000,000 bytes pending and 1,000,000 unacknowledged, a read of 100,000 would reach
    // 2,100,000, above 2,097,152, so the reader waits.
    if (pending_.size() + bytes.size() + in_flight_bytes() <= kMaxBufferedBytes) break;
    wait_for_change(lock);
  }
  pending_.append(bytes);
  changed_.notify_all();
  return true;
}

bool TerminalOutput::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void TerminalOutput::finish_reader(bool failed) {
  std::lock_guard lock(mutex_);
  if (failed) reader_failed_ = true;
  reader_finished_ = true;
  changed_.notify_all();
}

std::optional<std::size_t> TerminalOutput::wait_for_pending() {
  std::unique_lock lock(mutex_);
  while (pending_.empty()) {
    if (closed_) return std::nullopt;
    // While chunks are unacknowledged the flusher stays here even after the reader has finished,
    // so that a drain deadline still has a waiter to enforce it.
    if (reader_finished_ && boundaries_.empty()) return std::nullopt;
    wait_for_change(lock);
  }
  if (closed_) return std::nullopt;
  return pending_.size();
}

std::optional<std::string> TerminalOutput::take_chunk() {
  std::unique_lock lock(mutex_);
  if (closed_) return std::nullopt;
  while (!can_send()) {
    wait_for_change(lock);
    if (closed_) return std::nullopt;
  }
  std::string chunk = std::exchange(pending_, fresh_pending());
  // Recording an empty chunk would repeat a boundary; acknowledging that count would remove only
  // the first copy and leave the other occupying a slot.
  if (chunk.empty()) return chunk;
  if (boundaries_.empty() && drain_) drain_->deadline = clock_->monotonic_now() + drain_->limit;
  // The append limit keeps both true; a breach is a fault of this class.
  if (!can_send()) throw std::logic_error("assertion failed: bytes > 0 && self.can_send()");
  if (in_flight_bytes() + chunk.size() > kMaxBufferedBytes) {
    throw std::logic_error(
        "assertion failed: self.in_flight_bytes() + bytes <= MAX_BUFFERED_BYTES");
  }
  sent_ += chunk.size();
  boundaries_.push_back(sent_);
  return chunk;
}

Result<void> TerminalOutput::acknowledge(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes <= acknowledged_) return ok();
  auto found = std::find(boundaries_.begin(), boundaries_.end(), bytes);
  if (found == boundaries_.end()) return fail(std::string(kInvalidBoundaryError));
  // With boundaries 100 and 150, acknowledging 150 removes both, acknowledging 100 leaves 50 bytes
  // in flight, and 120 is refused above.
  boundaries_.erase(boundaries_.begin(), found + 1);
  acknowledged_ = bytes;
  if (drain_) drain_->deadline = clock_->monotonic_now() + drain_->limit;
  changed_.notify_all();
  return ok();
}

void TerminalOutput::close() {
  std::lock_guard lock(mutex_);
  close_locked();
}

void TerminalOutput::close_locked() {
  closed_ = true;
  // Swapping with an empty string releases the buffer's memory, which clear() would normally keep.
  std::string().swap(pending_);
  changed_.notify_all();
}

void TerminalOutput::start_drain(std::chrono::nanoseconds limit) {
  std::lock_guard lock(mutex_);
  drain_ = Drain{clock_->monotonic_now() + limit, limit};
  // Wakes waiters that went to sleep without a deadline, so that they wait again with one.
  changed_.notify_all();
}

TerminalOutput::Snapshot TerminalOutput::snapshot() const {
  std::lock_guard lock(mutex_);
  return Snapshot{pending_.size(), boundaries_,      sent_,          acknowledged_,
                  closed_,         reader_finished_, reader_failed_, drain_timed_out_};
}

void TerminalOutput::wait_for_change(std::unique_lock<std::mutex>& lock) {
  if (drain_ && !boundaries_.empty()) {
    auto now = clock_->monotonic_now();
    if (now >= drain_->deadline) {
      log::error(kTerminalSessionLogTarget,
                 "terminal output drain timed out after shell exit: {} bytes unacknowledged, {} "
                 "bytes pending",
                 in_flight_bytes(), pending_.size());
      drain_timed_out_ = true;
      // Callers must look at closed_ after every wait, because the wait itself can close the
      // stream here.
      close_locked();
      return;
    }
    clock_->wait_until(changed_, lock, drain_->deadline);
    return;
  }
  changed_.wait(lock);
}

}  // namespace quorvel::terminal
