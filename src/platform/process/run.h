// Runs a command to its end and collects what it printed: optional bytes fed
// to its standard input, a time limit after which its whole process group is
// killed with SIGKILL (or first asked to end, when given a grace), and caps on the collected output
// (the rest is read and dropped, so a chatty child never blocks on a full pipe). The time limit is
// real monotonic time: it bounds a real process. At the process's exit the
// runs in flight are ended the same way.
//
// Threads: `run` may be called from any number of threads at once; it blocks
// the calling one until the child is reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "platform/process/child.h"
#include "platform/process/command.h"

namespace quorvel::process {

struct RunOptions {
  // Fed to standard input, which is then closed; a pipe replaces the
  // command's own standard input setting. Without it the setting stands.
  std::optional<std::string> input = std::nullopt;
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
  std::size_t standard_output_limit = std::numeric_limits<std::size_t>::max();
  std::size_t standard_error_limit = std::numeric_limits<std::size_t>::max();
  // Stopping it kills the group and ends the run with an error.
  std::stop_token stop = {};
  // When the run is ended early and this is not zero, the group is first
  // frozen (SIGSTOP) and shown to `before_end`, then sent SIGTERM and given
  // this long to end by itself before SIGKILL: a program that cleans up on
  // SIGTERM (git removes its lock files) gets to.
  std::chrono::milliseconds end_grace{0};
  std::function<void(pid_t group)> before_end = {};
};

struct Output {
  ExitStatus status;
  // Collected only for streams the command connects to pipes.
  std::string standard_output;
  std::string standard_error;
  bool standard_output_truncated = false;
  bool standard_error_truncated = false;
  // The time limit passed and the group was killed; `status` then says
  // SIGKILL and the output holds what came before.
  bool timed_out = false;
  // Why the input could not all be written (the child closed its end, ...);
  // the run itself goes on and the caller decides what that means.
  std::optional<Error> input_error = std::nullopt;

  bool success() const { return !timed_out && status.success(); }
};

inline constexpr std::string_view kRunStoppedError = "the process was stopped before it finished";

// Fails only when the child cannot be started or waited for, or the run is
// stopped; a non-zero exit or a time-out is an `Output`.
Result<Output> run(Command command, const RunOptions& options = {});

// For the process's exit, which joins no thread and so would leave every
// child of a run in flight running: stops the runs in flight as a stop
// token would (with their grace, shown to their `before_end`), refuses
// every later run but those a `before_end` starts, and waits at most `wait`
// for the runs to return. The runs still in flight then.
std::size_t end_runs_in_flight(std::chrono::milliseconds wait);

}  // namespace quorvel::process
