// A terminal's output stream: the bytes read from the pseudo-terminal and not
// yet sent (pending), the chunks sent and not yet acknowledged (at most two,
// each remembered by the cumulative byte count at its end), and the states
// of the stream's end (draining after the shell exited, closed, the reader
// finished or failed).
//
// The reader appends, blocking while pending plus unacknowledged bytes would
// pass `kMaxBufferedBytes`; the flusher takes the pending bytes as one chunk
// while fewer than two chunks are unacknowledged; the interface acknowledges
// a chunk boundary. Memory per terminal is therefore bounded by
// `kMaxBufferedBytes`. After the shell's exit a drain deadline runs: when it
// passes with chunks still unacknowledged the stream closes itself, and the
// deadline starts again with every acknowledgement and every chunk sent
// while none was unacknowledged, so it counts from the last progress. The
// deadline is kept on the clock the stream is given, whose jumps wake the
// waiters to look at it again.
//
// Threads: every member may be called from any thread. One mutex guards all
// state; one condition variable carries every change, always broadcast.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace quorvel::terminal {

inline constexpr std::size_t kMaxBufferedBytes = 2'097'152;
inline constexpr std::size_t kPendingCapacity = 16'384;
inline constexpr std::size_t kMaxUnacknowledgedChunks = 2;
inline constexpr std::string_view kInvalidBoundaryError =
    "terminal_ack_output: invalid output boundary";

class TerminalOutput {
 public:
  explicit TerminalOutput(std::shared_ptr<const Clock> clock = SystemClock::instance());

  // Reader: waits while the bytes would pass the limit; false once closed
  // (the bytes are then dropped and the reader ends).
  bool append(std::string_view bytes);
  bool closed() const;
  void finish_reader(bool failed);

  // Flusher, before its pause: waits until there are pending bytes and gives
  // their count; nothing when the flusher should end (closed, or the reader
  // finished with every chunk acknowledged).
  std::optional<std::size_t> wait_for_pending();
  // Flusher, after its pause: waits while two chunks are unacknowledged, then
  // takes every pending byte as the next chunk and records its boundary.
  // Nothing when closed; an empty chunk is possible and is not recorded.
  std::optional<std::string> take_chunk();

  // The interface has consumed `bytes` in all. At or below the acknowledged
  // count: a repeat, nothing changes. Else it must equal a boundary, which is
  // removed with every older one; otherwise `kInvalidBoundaryError`.
  Result<void> acknowledge(std::uint64_t bytes);

  // Sets closed, drops the pending bytes and wakes every waiter.
  void close();
  // The shell has exited: the drain deadline starts (now plus `limit`).
  void start_drain(std::chrono::nanoseconds limit);

  struct Snapshot {
    std::size_t pending = 0;
    std::deque<std::uint64_t> boundaries;
    std::uint64_t sent = 0;
    std::uint64_t acknowledged = 0;
    bool closed = false;
    bool reader_finished = false;
    bool reader_failed = false;
    bool drain_timed_out = false;
  };
  Snapshot snapshot() const;

 private:
  std::uint64_t in_flight_bytes() const { return sent_ - acknowledged_; }
  bool can_send() const { return boundaries_.size() < kMaxUnacknowledgedChunks; }
  // The one wait: bounded by the drain deadline while chunks are
  // unacknowledged, whose passing closes the stream. Lock held.
  void wait_for_change(std::unique_lock<std::mutex>& lock);
  void close_locked();

  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_;
  std::deque<std::uint64_t> boundaries_;
  std::uint64_t sent_ = 0;
  std::uint64_t acknowledged_ = 0;
  struct Drain {
    Clock::MonotonicTime deadline;
    std::chrono::nanoseconds limit;
  };
  std::optional<Drain> drain_;
  bool closed_ = false;
  bool reader_finished_ = false;
  bool reader_failed_ = false;
  bool drain_timed_out_ = false;
  // Last, so that it is dropped before the state its callback wakes.
  ClockListener clock_listener_;
};

}  // namespace quorvel::terminal
