// A running child process. `spawn` starts a `Command` as the leader of a new
// process group, with every descriptor of this process closed in it except
// the three standard streams it was given. The handle offers the pipes to
// its standard streams, waiting (which reaps it) and signalling its whole
// group. Dropping the handle before the child was reaped kills the group
// with SIGKILL and reaps the leader, so no zombie and no stray group is left.
// No SIGCHLD handler is installed; only this handle's own pid is waited for.
//
// Threads: `wait`, `wait_for`, `try_wait`, `kill_group` and `pid` may be
// called from several threads at once (a reader thread, a waiter and a
// stopper). The `take_*` calls, moves and the destructor belong to the
// owning thread. A taken pipe end belongs to whichever thread holds it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process/command.h"
#include "platform/process/unique_fd.h"

namespace quorvel::process {

// How a child ended: an exit code or the signal that terminated it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  // "exit status 3" or "signal 9 (Killed)".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

// The reading end of a pipe from the child.
class PipeReader {
 public:
  explicit PipeReader(UniqueFd fd) : fd_(std::move(fd)) {}

  // Up to `buffer.size()` bytes; 0 at the end of the stream.
  Result<std::size_t> read(std::span<char> buffer);
  // The next line without its "\n"; a last line without one is returned as
  // it is; nothing once the stream has ended.
  Result<std::optional<std::string>> read_line();
  // Everything up to the end of the stream.
  Result<std::string> read_to_end();

  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  std::string pending_;  // read past the last line returned
  bool ended_ = false;
};

// The writing end of a pipe to the child. A write to a child that has closed
// its end fails with "Broken pipe (os error 32)"; it never raises SIGPIPE.
class PipeWriter {
 public:
  explicit PipeWriter(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<void> write_all(std::string_view bytes);
  // Writes what fits without waiting (the descriptor is made non-blocking);
  // 0 when the pipe is full.
  Result<std::size_t> write_some(std::string_view bytes);
  Result<void> set_nonblocking();

  int fd() const { return fd_.get(); }
  // The child sees the end of its input.
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;

  // Each pipe can be taken once; nothing when the stream was not a pipe.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // Waits for the child to exit and reaps it. Later calls give the same
  // status.
  Result<ExitStatus> wait();
  // Waits at most `timeout`; nothing when the child is still running.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  Result<std::optional<ExitStatus>> try_wait();

  // Sends `signal` to every process in the child's group. Nothing is sent
  // once the child has been reaped (its id may then belong to another).
  Result<void> kill_group(int signal = SIGKILL);
  // Sends `signal` to the group without reaping a leader that has exited:
  // its unreaped id keeps the group's id reserved, so members it left
  // behind can still be reached. Nothing is sent once the child is reaped.
  Result<void> signal_group(int signal);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  friend Result<Child> spawn(const Command& command);

  Result<std::optional<ExitStatus>> wait_until(
      std::optional<std::chrono::steady_clock::time_point> deadline);

  std::unique_ptr<State> state_;
};

// Starts the command. A program that cannot be found or run fails with the
// system's text ("No such file or directory (os error 2)"); so does a
// working directory that is not one, with the directory named in front.
Result<Child> spawn(const Command& command);

}  // namespace quorvel::process
