/*
 * Runs a child process with all three standard streams piped and serves them from one poll loop on
 * the calling thread. Input is written while both outputs are read, so neither side can stall on a
 * full pipe. A single deadline covers the loop and the wait for the exit that follows it.
 * `run_captured_command` wraps `run_to_end` and pairs its error with the way the run ended.
 */
#include "sandbox/output/captured_command.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "platform/process/child.h"
#include "platform/process/command.h"
#include "platform/process/environment.h"

namespace quorvel::sandbox {
namespace {

// Real time, not an injected clock: the time limit bounds poll() on the
// child's pipes and the wait for its exit.
using RealClock = std::chrono::steady_clock;

std::mutex path_source_mutex;
// The caller must hold `path_source_mutex` for as long as it uses the reference.
ChildPathSource& path_source() {
  static ChildPathSource source;
  return source;
}

// The source is copied under the lock and called after it is released, so a slow source holds up
// no other run, and one that installs a new source does not deadlock.
std::optional<std::string> child_path() {
  ChildPathSource source;
  {
    std::lock_guard lock(path_source_mutex);
    source = path_source();
  }
  return source ? source() : std::nullopt;
}

// One output stream read until its end, or one byte past its limit.
struct Capture {
  // Empty once the stream is finished; the poll loop takes that as nothing left to read.
  std::optional<process::PipeReader> pipe;
  std::size_t limit;
  std::string_view exceeded;
  // Holds at most `limit` + 1 bytes; the extra byte is what tells a stream over its limit from one
  // that just fills it.
  std::string bytes;

  bool open() const { return pipe.has_value(); }
  bool over_limit() const { return bytes.size() > limit; }

  // Reads what the pipe holds now; closes it at its end or past the limit.
  Result<void> drain() {
    char buffer[65536];
    while (pipe) {
      // Never 0, because a stream over its limit has already lost its pipe; a read of 0 bytes
      // therefore means the end. With a limit of 65536, a first read of 65536 bytes leaves room
      // for 1: one more byte closes the pipe as over the limit, an end closes it as within.
      const std::size_t room = limit + 1 - bytes.size();
      const ssize_t count = ::read(pipe->fd(), buffer, std::min(room, sizeof buffer));
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ok();
      if (count < 0) return fail_errno(errno);
      bytes.append(buffer, static_cast<std::size_t>(count));
      if (count == 0 || over_limit()) pipe.reset();
    }
    return ok();
  }
};

Result<void> make_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail_errno(errno);
  return ok();
}

// Rounded up, so that 0.3 ms left waits 1 ms instead of spinning on a timeout of 0. A wait is cut
// at 60 seconds, and the caller's loop then checks the deadline again: a limit of 120 seconds
// takes at least two waits when nothing happens.
int poll_timeout(RealClock::time_point deadline) {
  const auto remaining =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - RealClock::now()).count();
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(remaining, 0, 60'000));
}

process::Command build_command(const CapturedCommand& request) {
  process::Environment environment = process::Environment::inherit();
  environment.remove_if_prefix("GIT_");
  if (auto path = child_path()) environment.set("PATH", std::move(*path));
  process::Command command(request.program);
  command.args(request.arguments)
      .current_dir(request.working_directory)
      .environment(std::move(environment))
      .standard_input(process::Stdio::pipe)
      .standard_output(process::Stdio::pipe)
      .standard_error(process::Stdio::pipe);
  return command;
}

}  // namespace

// A run that has already copied the former source still uses that one.
void set_captured_command_path_source(ChildPathSource source) {
  std::lock_guard lock(path_source_mutex);
  path_source() = std::move(source);
}

namespace {

// The run; `end` is set where a limit or the failure status ends it.
Result<std::string> run_to_end(const CapturedCommand& request, const CaptureLimits& limits,
                               CaptureEnd& end) {
  // Dropping the child before it was reaped kills its group: every early
  // return below ends the run's processes.
  process::Child child = QV_TRY(process::spawn(build_command(request)));
  std::optional<process::PipeWriter> input_pipe = child.take_stdin();
  if (!input_pipe) return fail(std::string(kMissingCommandInput));
  Capture output{child.take_stdout(), limits.output_limit, limits.output_exceeded, {}};
  if (!output.open()) return fail(std::string(kMissingCommandOutput));
  Capture diagnostics{
      child.take_stderr(), limits.diagnostics_limit, limits.diagnostics_exceeded, {}};
  if (!diagnostics.open()) return fail(std::string(kMissingCommandDiagnostics));
  const RealClock::time_point deadline = RealClock::now() + limits.time_limit;

  // `drain` reads until the pipe would block, so a blocking descriptor would hold the thread there
  // and the deadline would go unchecked.
  QV_TRY_VOID(make_nonblocking(output.pipe->fd()));
  QV_TRY_VOID(make_nonblocking(diagnostics.pipe->fd()));
  QV_TRY_VOID(input_pipe->set_nonblocking());
  std::string_view input = request.input ? std::string_view(*request.input) : std::string_view();
  // Closing the pipe gives the child its end of input; a child that reads to the end would
  // otherwise wait until the time limit.
  if (input.empty()) input_pipe.reset();

  while (output.open() || diagnostics.open() || input_pipe) {
    if (RealClock::now() >= deadline) {
      end = CaptureEnd::kLimit;
      return fail(std::string(limits.timed_out));
    }
    pollfd entries[3];
    nfds_t count = 0;
    for (Capture* capture : {&output, &diagnostics}) {
      if (capture->open()) entries[count++] = {capture->pipe->fd(), POLLIN, 0};
    }
    if (input_pipe) entries[count++] = {input_pipe->fd(), POLLOUT, 0};
    // At least one entry is set, by the loop's condition. The returned events are not looked at:
    // each open stream is tried after a wake-up, and one with nothing to give returns at once.
    if (::poll(entries, count, poll_timeout(deadline)) < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    // Output goes first, so when both streams pass their limits in the same round the error is the
    // output's.
    for (Capture* capture : {&output, &diagnostics}) {
      if (!capture->open()) continue;
      QV_TRY_VOID(capture->drain());
      if (capture->over_limit()) {
        end = CaptureEnd::kLimit;
        return fail(std::string(capture->exceeded));
      }
    }
    if (input_pipe) {
      const std::size_t written = QV_TRY(input_pipe->write_some(input));
      input.remove_prefix(written);
      if (input.empty()) input_pipe.reset();
    }
  }

  // A child can close its streams and keep running, so it gets only what is left of the time
  // limit, or 0 ms if that has run out.
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - RealClock::now());
  const auto status = QV_TRY(child.wait_for(std::max(remaining, std::chrono::milliseconds(0))));
  if (!status) {
    end = CaptureEnd::kLimit;
    return fail(std::string(limits.timed_out));
  }
  if (!status->success()) {
    end = CaptureEnd::kFailureStatus;
    return fail(Error::with_cause(std::string(limits.failed),
                                  Error::message(text::to_valid_utf8(diagnostics.bytes))));
  }
  // Moved explicitly, since a member is not moved on return by itself and the text may be 32 MiB
  // long.
  return std::move(output.bytes);
}

}  // namespace

std::expected<std::string, CaptureError> run_captured_command(const CapturedCommand& request,
                                                              const CaptureLimits& limits) {
  // Stays `kOther` for failures of the spawn, the pipes or the poll, as `run_to_end` sets it only
  // for limits and a failure status.
  CaptureEnd end = CaptureEnd::kOther;
  auto output = run_to_end(request, limits, end);
  if (!output) return std::unexpected(CaptureError{std::move(output.error()), end});
  return std::move(*output);
}

}  // namespace quorvel::sandbox
