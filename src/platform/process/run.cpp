#include "platform/process/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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

// The runs in flight, which the process's exit ends. Never destroyed: a
// run may still return while the process ends.
struct RunsInFlight {
  std::mutex mutex;
  std::condition_variable returned;
  std::size_t count = 0;
  std::stop_source ending;
};

RunsInFlight& runs_in_flight() {
  static auto* runs = new RunsInFlight();
  return *runs;
}

// Set while a run's `before_end` looks at the group it ends: the runs it
// starts for that are let through the exit.
thread_local bool ending_a_run = false;

// One run's place among the runs in flight; `ending` is stopped at the exit
// (never, for a run that helps end another).
class InFlight {
 public:
  static std::optional<InFlight> admit() {
    auto& runs = runs_in_flight();
    std::lock_guard lock(runs.mutex);
    if (runs.ending.stop_requested() && !ending_a_run) return std::nullopt;
    ++runs.count;
    return InFlight(ending_a_run ? std::stop_token() : runs.ending.get_token());
  }
  InFlight(InFlight&& other) noexcept
      : ending(std::move(other.ending)), counted_(std::exchange(other.counted_, false)) {}
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight() {
    if (!counted_) return;
    auto& runs = runs_in_flight();
    std::lock_guard lock(runs.mutex);
    --runs.count;
    runs.returned.notify_all();
  }

  std::stop_token ending;

 private:
  explicit InFlight(std::stop_token token) : ending(std::move(token)) {}
  bool counted_ = true;
};

// The caller's stop token and the exit's, either of which stops the run.
struct Stops {
  std::stop_token caller, ending;
  bool possible() const { return caller.stop_possible() || ending.stop_possible(); }
  bool requested() const { return caller.stop_requested() || ending.stop_requested(); }
};

Result<void> make_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail_errno(errno);
  return ok();
}

// Wakes the poll loop when either stop token is stopped.
class StopWaker {
 public:
  explicit StopWaker(const Stops& stops) {
    if (!stops.possible()) return;
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_.valid()) return;
    const std::function<void()> wake = [fd = fd_.get()] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto ignored = ::write(fd, &one, sizeof one);
    };
    if (stops.caller.stop_possible()) caller_.emplace(stops.caller, wake);
    if (stops.ending.stop_possible()) ending_.emplace(stops.ending, wake);
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::optional<std::stop_callback<std::function<void()>>> caller_, ending_;
};

int poll_timeout(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  using namespace std::chrono;
  if (!deadline) return -1;
  auto remaining = ceil<milliseconds>(*deadline - steady_clock::now()).count();
  return static_cast<int>(std::clamp<milliseconds::rep>(remaining, 0, 60'000));
}

// Waits for the leader once its pipes have closed (it may still run), bounded
// by the time limit and the stop tokens; nothing when either ended the wait.
Result<std::optional<ExitStatus>> wait_within(
    Child& child, const std::optional<std::chrono::steady_clock::time_point>& deadline,
    const Stops& stop) {
  using namespace std::chrono;
  while (true) {
    milliseconds slice(stop.possible() ? 50 : 60'000);
    if (deadline) {
      auto remaining = ceil<milliseconds>(*deadline - steady_clock::now());
      if (remaining.count() <= 0) return child.try_wait();
      slice = std::min(slice, remaining);
    }
    auto status = QV_TRY(child.wait_for(slice));
    if (status || stop.requested()) return status;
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
    if (options.before_end) {
      ending_a_run = true;
      options.before_end(child.pid());
      ending_a_run = false;
    }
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

  const auto in_flight = InFlight::admit();
  if (!in_flight) return fail(std::string(kRunStoppedError));
  const Stops stops{options.stop, in_flight->ending};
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
  StopWaker waker(stops);

  while (collectors[0].open() || collectors[1].open() || input_pipe) {
    if (stops.requested()) break;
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

  if (!output.timed_out && !stops.requested()) {
    auto status = QV_TRY(wait_within(child, deadline, stops));
    if (status) {
      output.status = *status;
      return output;
    }
    output.timed_out = !stops.requested();
  }
  input_pipe.reset();
  output.status = QV_TRY(end_group(child, collectors, options));
  if (!output.timed_out) return fail(std::string(kRunStoppedError));
  return output;
}

std::size_t end_runs_in_flight(std::chrono::milliseconds wait) {
  auto& runs = runs_in_flight();
  std::unique_lock lock(runs.mutex);
  runs.ending.request_stop();
  runs.returned.wait_for(lock, wait, [&] { return runs.count == 0; });
  return runs.count;
}

}  // namespace quorvel::process
