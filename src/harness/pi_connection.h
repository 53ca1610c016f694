// The host's side of one `pi` child's connection: the queue of lines for its
// standard input and the one writer thread that drains it, the request-id
// counter, the flag the handshake sets when `pi` takes client message ids,
// and the child's `ExecutorBinding`. Every holder of the shared handle
// refers to the same state.
//
// Lines are written whole and in the order they were queued. Closing the
// input (the binding's stop hook, or the end of the child's output) queues
// an end marker; the writer then closes the child's standard input, so that
// `pi` ends by itself. After that every send fails with "pi's stdin is
// closed"; so does every send after a failed write, so nothing queues up for
// a child that no longer reads.
//
// Threads: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "harness/executor_registry.h"
#include "platform/process/child.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"

namespace quorvel::harness {

inline constexpr std::string_view kStdinClosed = "pi's stdin is closed";
inline constexpr std::string_view kConnectionClosed = "pi connection closed";

class PiConnection {
 public:
  using LineQueue = runtime::Channel<std::optional<std::string>>;

  // Called on the writer thread after each line reached the child.
  using WriteObserver = std::function<void(std::string_view line)>;

  // Starts the writer thread for the child's standard input on `runtime`.
  static Result<std::shared_ptr<PiConnection>> start(process::PipeWriter input,
                                                     runtime::Runtime& runtime,
                                                     WriteObserver written = nullptr);
  // A connection whose queued lines are left for the caller to take from
  // `queue()` (a link that is not a pipe, tests).
  static std::shared_ptr<PiConnection> detached();

  PiConnection(const PiConnection&) = delete;
  PiConnection& operator=(const PiConnection&) = delete;

  // Queues one line (without its line feed). Lines holding a line feed are
  // refused: they would reach `pi` as two.
  Result<void> send_line(std::string line);

  // Marks the input closed and queues the end marker, then calls every close
  // listener once (in registration order, outside any lock).
  void close_input();
  bool input_closed();

  // Called once when the input closes; at once when it is already closed.
  void on_close(std::function<void()> listener);

  // 1, 2, 3, ... per connection.
  std::uint64_t next_request_id() { return next_request_id_.fetch_add(1); }

  std::atomic<bool>& client_message_ids() { return client_message_ids_; }
  const std::shared_ptr<ExecutorBinding>& binding() const { return binding_; }
  LineQueue& queue() { return *queue_; }

  PiConnection();

 private:
  void mark_write_failed();

  std::shared_ptr<LineQueue> queue_;
  std::mutex mutex_;
  bool closed_ = false;                           // guarded by mutex_
  std::vector<std::function<void()>> listeners_;  // guarded by mutex_
  std::atomic<std::uint64_t> next_request_id_{1};
  std::atomic<bool> client_message_ids_{false};
  std::shared_ptr<ExecutorBinding> binding_;
};

}  // namespace quorvel::harness
