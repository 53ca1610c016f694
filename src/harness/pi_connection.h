// The host's side of one `pi` child's connection: the request layer's
// connection (the stdin queue, the request ids and the requests waiting for
// their answers, harness/pi/rpc.h), the one writer thread that drains the
// queue into the child's standard input, the flag the handshake sets when
// `pi` takes client message ids, and the child's `ExecutorBinding`. Every
// holder of the shared handle refers to the same state.
//
// Closing the input (the binding's stop hook, the end of the child's
// output, or dropping the last handle) queues the close marker, so the
// writer closes the child's standard input and `pi` ends by itself, and
// fails every request still waiting with "pi connection closed". Later sends
// fail with "pi's stdin is closed"; after a failed write they fail too, so
// nothing queues up for a child that no longer reads.
//
// Threads: every member may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "harness/executor_registry.h"
#include "harness/pi/rpc.h"
#include "platform/process/child.h"
#include "platform/runtime/runtime.h"

namespace quorvel::harness {

class PiConnection {
 public:
  // Called on the writer thread after each line reached the child.
  using WriteObserver = std::function<void(std::string_view line)>;

  // Starts the writer thread for the child's standard input on `runtime`.
  static Result<std::shared_ptr<PiConnection>> start(process::PipeWriter input,
                                                     runtime::Runtime& runtime,
                                                     WriteObserver written = nullptr);
  // A connection whose queued lines stay in `rpc().stdin_queue()` for the
  // caller to take (a link that is not a pipe, tests).
  static std::shared_ptr<PiConnection> detached();

  PiConnection();
  ~PiConnection();
  PiConnection(const PiConnection&) = delete;
  PiConnection& operator=(const PiConnection&) = delete;

  // The request layer's handle, for `pi::pi_rpc_request` and the router.
  const pi::PiConnection& rpc() const { return rpc_; }

  // Queues one line (one JSON text without its line end).
  Result<void> send_line(std::string line) { return pi::send_pi_text(rpc_, std::move(line)); }

  // Closes the input as above, then calls every close listener once (in
  // registration order, outside any lock).
  void close_input();
  bool input_closed() const { return rpc_.stdin_closed(); }
  // Called once when the input closes; at once when it already has.
  void on_close(std::function<void()> listener);

  std::atomic<bool>& client_message_ids() { return client_message_ids_; }

  // What the extension reported at start-up about the context windows it
  // supplies where `pi` has none of its own (its "context_features" notice,
  // an object); null until it has.
  void set_extension_context(pi::JsonValue features);
  pi::JsonValue extension_context();
  const std::shared_ptr<ExecutorBinding>& binding() const { return binding_; }

 private:
  pi::PiConnection rpc_;
  std::mutex mutex_;
  bool closed_ = false;                           // guarded by mutex_
  std::vector<std::function<void()>> listeners_;  // guarded by mutex_
  pi::JsonValue extension_context_;               // guarded by mutex_
  std::atomic<bool> client_message_ids_{false};
  std::shared_ptr<ExecutorBinding> binding_;
};

}  // namespace quorvel::harness
