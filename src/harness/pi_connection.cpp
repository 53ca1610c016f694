#include "harness/pi_connection.h"

#include <utility>

#include "base/log.h"

namespace quorvel::harness {

PiConnection::PiConnection()
    : queue_(std::make_shared<LineQueue>()), binding_(std::make_shared<ExecutorBinding>()) {}

std::shared_ptr<PiConnection> PiConnection::detached() {
  auto connection = std::make_shared<PiConnection>();
  // The hook holds the connection weakly: the binding outlives it in the
  // registry, and must not keep it alive.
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
  std::weak_ptr<PiConnection> weak = connection;
  auto queue = connection->queue_;
  auto pipe = std::make_shared<process::PipeWriter>(std::move(input));
  bool started = runtime.start_thread(
      "pi-stdin", [queue, pipe, weak, written = std::move(written)](std::stop_token stop) {
        while (true) {
          auto line = queue->receive(stop);
          if (!line || !line->has_value()) break;
          std::string bytes = std::move(**line);
          bytes.push_back('\n');
          if (!pipe->write_all(bytes)) {
            if (auto live = weak.lock()) live->mark_write_failed();
            break;
          }
          if (written) written(std::string_view(bytes).substr(0, bytes.size() - 1));
        }
        pipe->close();
      });
  if (!started) return fail("the app is shutting down; pi's input cannot be served");
  return connection;
}

Result<void> PiConnection::send_line(std::string line) {
  if (line.find('\n') != std::string::npos) return fail("a line for pi held a line feed");
  std::lock_guard lock(mutex_);
  if (closed_) return fail(std::string(kStdinClosed));
  if (queue_->send(std::move(line)) != runtime::SendStatus::sent) {
    return fail(std::string(kStdinClosed));
  }
  return ok();
}

void PiConnection::close_input() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    queue_->send(std::nullopt);
    listeners.swap(listeners_);
  }
  for (auto& listener : listeners) listener();
}

void PiConnection::mark_write_failed() {
  {
    std::lock_guard lock(mutex_);
    // Lines still queued will never be written.
    queue_->close();
  }
  close_input();
}

bool PiConnection::input_closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void PiConnection::on_close(std::function<void()> listener) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      listeners_.push_back(std::move(listener));
      return;
    }
  }
  listener();
}

}  // namespace quorvel::harness
