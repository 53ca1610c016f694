/*
 * Joins a child's request queue to a writer thread, a stop hook and close listeners. start()
 * builds on detached() and adds the thread that moves queued lines into the pipe; close_input(),
 * called directly or through the stop hook, fails the waiting requests and then tells the
 * listeners.
 */
#include "harness/pi_connection.h"

#include <utility>

namespace quorvel::harness {

PiConnection::PiConnection() : binding_(std::make_shared<ExecutorBinding>()) {}

PiConnection::~PiConnection() {
  // A writer left waiting on the queue would hold its thread until shutdown.
  pi::fail_pending_requests(rpc_);
}

std::shared_ptr<PiConnection> PiConnection::detached() {
  auto connection = std::make_shared<PiConnection>();
  // The hook holds the connection weakly: the binding can outlive it in the
  // registry and must not keep it alive.
  std::weak_ptr<PiConnection> weak = connection;
  connection->binding_->with([&](ExecutorBinding::State& state) {
    state.stop_hook = [weak] {
      if (auto live = weak.lock()) live->close_input();
    };
  });
  return connection;
}

Result<std::shared_ptr<PiConnection>> PiConnection::start(process::PipeWriter input,
                                                          runtime::Runtime& runtime,
                                                          WriteObserver written) {
  auto connection = detached();
  // The thread takes this handle rather than the connection itself, so it does not keep the
  // connection alive and the destructor can still end the queue.
  pi::PiConnection rpc = connection->rpc_;
  auto pipe = std::make_shared<process::PipeWriter>(std::move(input));
  bool started =
      runtime.start_thread("pi-stdin", [rpc, pipe, written = std::move(written)](std::stop_token) {
        pi::pump_pi_lines(rpc.stdin_queue(), [&](std::string_view bytes) {
          if (!pipe->write_all(bytes)) return false;
          // Drops the line end, the last byte of what was written.
          if (written) written(bytes.substr(0, bytes.size() - 1));
          return true;
        });
        pipe->close();
      });
  if (!started) return fail("the app is shutting down; pi's input cannot be served");
  return connection;
}

void PiConnection::close_input() {
  pi::fail_pending_requests(rpc_);
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // Swapped out under the lock and called after it, so a listener may use this object without
    // deadlock.
    listeners.swap(listeners_);
  }
  for (auto& listener : listeners) listener();
}

void PiConnection::set_extension_context(pi::JsonValue features) {
  std::lock_guard lock(mutex_);
  extension_context_ = std::move(features);
}

pi::JsonValue PiConnection::extension_context() {
  std::lock_guard lock(mutex_);
  return extension_context_;
}

void PiConnection::on_close(std::function<void()> listener) {
  {
    // The check and the push share one lock, so a listener racing with close_input() is either
    // taken by it or called below, not lost.
    std::lock_guard lock(mutex_);
    if (!closed_) {
      listeners_.push_back(std::move(listener));
      return;
    }
  }
  listener();
}

}  // namespace quorvel::harness
