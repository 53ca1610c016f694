#include "platform/process/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel::process {
namespace {

// One output stream being collected up to its cap.
struct Collector {
  std::optional<PipeReader> pipe;
  std::string* text;
  bool* truncated;
  std::size_t limit;

  bool open() const { return pipe.has_value(); }

  // Reads what is there; closes the pipe at its end or on an error.
  void drain() {
    char buffer[65536];
    while (true) {
      ssize_t count = ::read(pipe->fd(), buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (count <= 0) {
        pipe.reset();
        return;
      }
      std::size_t room = limit - std::min(limit, text->size());
      std::size_t kept = std::min(room, static_cast<std::size_t>(count));
      text->append(buffer, kept);
      if (kept < static_cast<std::size_t>(count)) *truncated = true;
    }
  }
};

Result<void> make_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail_errno(errno);
  return ok();
}

// Wakes the poll loop when the caller's stop token is stopped.
class StopWaker {
 public:
  explicit StopWaker(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_.valid()) return;
    callback_.emplace(stop, [fd = fd_.get()] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto ignored = ::write(fd, &one, sizeof one);
    });
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

int poll_timeout(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  using namespace std::chrono;
  if (!deadline) return -1;
  auto remaining = ceil<milliseconds>(*deadline - steady_clock::now()).count();
  return static_cast<int>(std::clamp<milliseconds::rep>(remaining, 0, 60'000));
}

// Waits for the leader once its pipes have closed (it may still run), bounded
// by the time limit and the stop token; nothing when either ended the wait.
Result<std::optional<ExitStatus>> wait_within(
    Child& child, const std::optional<std::chrono::steady_clock::time_point>& deadline,
    const std::stop_token& stop) {
  using namespace std::chrono;
  while (true) {
    milliseconds slice(stop.stop_possible() ? 50 : 60'000);
    if (deadline) {
      auto remaining = ceil<milliseconds>(*deadline - steady_clock::now());
      if (remaining.count() <= 0) return child.try_wait();
      slice = std::min(slice, remaining);
    }
    auto status = QV_TRY(child.wait_for(slice));
    if (status || stop.stop_requested()) return status;
  }
}

// Ends a run that is being given up: with a grace, the frozen group is shown
// to the caller, asked to end and read from until its pipes close or the
// grace passes; then whatever is left of it is killed and the leader reaped.
Result<ExitStatus> end_group(Child& child, std::span<Collector> collectors,
                             const RunOptions& options) {
  using namespace std::chrono;
  if (options.end_grace.count() > 0) {
    QV_TRY_VOID(child.signal_group(SIGSTOP));
    if (options.before_end) options.before_end(child.pid());
    QV_TRY_VOID(child.signal_group(SIGTERM));
    QV_TRY_VOID(child.signal_group(SIGCONT));
    const auto deadline = steady_clock::now() + options.end_grace;
    while (std::ranges::any_of(collectors, &Collector::open)) {
      const int timeout = poll_timeout(deadline);
      if (timeout == 0) break;
      std::vector<pollfd> entries;
      for (auto& collector : collectors) {
        if (collector.open()) entries.push_back({collector.pipe->fd(), POLLIN, 0});
      }
      if (::poll(entries.data(), entries.size(), timeout) < 0 && errno != EINTR) {
        return fail_errno(errno);
      }
      for (auto& collector : collectors) {
        if (collector.open()) collector.drain();
      }
    }
  }
  QV_TRY_VOID(child.signal_group(SIGKILL));
  return child.wait();
}

}  // namespace

Result<Output> run(Command command, const RunOptions& options) {
  if (options.input) command.standard_input(Stdio::pipe);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.time_limit) deadline = std::chrono::steady_clock::now() + *options.time_limit;

  auto child = QV_TRY(spawn(command));
  Output output;
  Collector collectors[] = {
      {child.take_stdout(), &output.standard_output, &output.standard_output_truncated,
       options.standard_output_limit},
      {child.take_stderr(), &output.standard_error, &output.standard_error_truncated,
       options.standard_error_limit},
  };
  for (auto& collector : collectors) {
    if (collector.open()) QV_TRY_VOID(make_nonblocking(collector.pipe->fd()));
  }
  auto input_pipe = child.take_stdin();
  std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
  if (input_pipe) {
    QV_TRY_VOID(input_pipe->set_nonblocking());
    if (input.empty()) input_pipe.reset();
  }
  StopWaker waker(options.stop);

  while (collectors[0].open() || collectors[1].open() || input_pipe) {
    if (options.stop.stop_requested()) break;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      output.timed_out = true;
      break;
    }
    std::vector<pollfd> entries;
    for (auto& collector : collectors) {
      if (collector.open()) entries.push_back({collector.pipe->fd(), POLLIN, 0});
    }
    if (input_pipe) entries.push_back({input_pipe->fd(), POLLOUT, 0});
    if (waker.fd() >= 0) entries.push_back({waker.fd(), POLLIN, 0});
    if (::poll(entries.data(), entries.size(), poll_timeout(deadline)) < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    for (auto& collector : collectors) {
      if (collector.open()) collector.drain();
    }
    if (input_pipe) {
      auto written = input_pipe->write_some(input);
      // A child that stops reading (an error, EPIPE) simply gets no more.
      if (!written) {
        output.input_error = written.error();
        input_pipe.reset();
      } else {
        input.remove_prefix(*written);
        if (input.empty()) input_pipe.reset();
      }
    }
  }

  if (!output.timed_out && !options.stop.stop_requested()) {
    auto status = QV_TRY(wait_within(child, deadline, options.stop));
    if (status) {
      output.status = *status;
      return output;
    }
    output.timed_out = !options.stop.stop_requested();
  }
  input_pipe.reset();
  output.status = QV_TRY(end_group(child, collectors, options));
  if (!output.timed_out) return fail(std::string(kRunStoppedError));
  return output;
}

}  // namespace quorvel::process
