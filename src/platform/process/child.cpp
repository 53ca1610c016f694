/*
 * Starts a child process and looks after it until it is reaped. spawn checks the command, connects
 * the streams, starts the program and stores the pid, the pidfd and this process's pipe ends in
 * the shared State. Code that reaps or signals the child holds State's mutex and looks at `reaped`
 * first, because the system may reuse the pid after reaping. Waiting sleeps outside that lock, so
 * another thread can signal the group meanwhile. The pipe classes work without the lock and carry
 * on after being taken from the handle.
 */
#include "platform/process/child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process/spawn_setup.h"

namespace quorvel::process {
namespace {

// A write that cannot raise SIGPIPE: the signal is blocked for this thread
// during the write, and one the write caused is taken off before unblocking.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // Pending standard signals do not queue, so a SIGPIPE that was already waiting would merge with
  // the one from this write. It is then left in place for whoever it was meant for.
  bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  ssize_t written = ::write(fd, data, size);
  // write_some decides by errno, which sigtimedwait below may overwrite, so the write's own value
  // is kept and put back.
  int saved_errno = errno;
  if (written < 0 && saved_errno == EPIPE && !already_pending) {
    // A zero timeout makes this a check and not a wait: the signal from a failed write is already
    // pending.
    timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved_errno;
  return written;
}

// Waits without a time limit. An error or hang-up on the pipe also ends the poll, and the next
// write then reports it.
Result<void> wait_writable(int fd) {
  pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
  while (::poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return ok();
}

// An exit and a terminating signal exclude each other, so at most one field is set.
ExitStatus status_from_wait(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close on exec and sit above the standard descriptors, so that
// placing them on 0, 1 and 2 in the child never overwrites one another.
Result<Pipe> make_pipe() {
  int fds[2];
  // Setting close-on-exec as the pipe is created leaves no gap in which another thread could start
  // a process that inherits it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno);
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // Low numbers turn up when this process runs with a standard stream closed. If pipe2 gives 0 and
  // 3, the 0 is duplicated to the lowest free number from 3 up, and reset closes the old one.
  for (UniqueFd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail_errno(errno);
    end->reset(moved);
  }
  return pipe;
}

// Program, arguments and environment reach the new process as C strings, which a NUL byte would
// cut short.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result<void> check_command(const Command& command) {
  if (command.program().empty()) return fail("no program was given to run");
  if (has_nul(command.program())) return fail("the program name contains a NUL byte");
  for (std::size_t i = 0; i < command.arguments().size(); ++i) {
    if (has_nul(command.arguments()[i])) {
      return fail(fmt::format("argument {} of {} contains a NUL byte", i + 1, command.program()));
    }
  }
  for (const auto& [name, value] : command.environment().variables()) {
    // An "=" in a name would move the split: name "A=B" with value "c" would arrive as A with the
    // value "B=c".
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return fail(fmt::format("the environment variable {:?} cannot be passed to {}", name,
                              command.program()));
    }
  }
  if (const auto& directory = command.working_directory()) {
    struct stat info {};
    // Checking before the start lets the error name the directory. A path that exists but is no
    // directory gets ENOTDIR, since stat itself succeeds for it.
    int error = ::stat(directory->c_str(), &info) != 0 ? errno : 0;
    if (error == 0 && !S_ISDIR(info.st_mode)) error = ENOTDIR;
    if (error != 0) {
      return fail(Error::with_cause(
          fmt::format("the working directory {} cannot be used", directory->string()),
          Error::from_errno(error)));
    }
  }
  return ok();
}

// Connects standard stream `target` of the child; for a pipe, `ours` gets
// this process's end.
Result<void> connect_stream(SpawnSetup& setup, int target, Stdio mode, UniqueFd& ours,
                            UniqueFd& theirs) {
  switch (mode) {
    case Stdio::inherit:
      return ok();
    case Stdio::null: {
      int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      // The posix_spawn calls return the error number and do not promise to set errno, hence
      // fail_errno(rc).
      int rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", flags, 0);
      return rc == 0 ? ok() : fail_errno(rc);
    }
    case Stdio::pipe: {
      auto pipe = QV_TRY(make_pipe());
      bool child_reads = target == STDIN_FILENO;
      // The action below records only the descriptor's number, so the caller must keep `theirs`
      // open until the child has been spawned.
      theirs = std::move(child_reads ? pipe.read : pipe.write);
      ours = std::move(child_reads ? pipe.write : pipe.read);
      int rc = posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), target);
      return rc == 0 ? ok() : fail_errno(rc);
    }
  }
  return ok();
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status {}", *code);
  if (signal) return fmt::format("signal {} ({})", *signal, ::strsignal(*signal));
  return "unknown status";
}

// Reads the descriptor directly and leaves `pending_` alone, so bytes that read_line has buffered
// are not handed out here.
Result<std::size_t> PipeReader::read(std::span<char> buffer) {
  while (true) {
    ssize_t count = ::read(fd_.get(), buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return fail_errno(errno);
  }
}

Result<std::optional<std::string>> PipeReader::read_line() {
  // Marks how much of `pending_` is known to hold no newline, so long lines are not scanned again.
  // With "ab" buffered and "c\nd" arriving, the search resumes at 2, finds the newline at 3,
  // returns "abc" and keeps "d".
  std::size_t searched = 0;
  while (true) {
    auto newline = pending_.find('\n', searched);
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    searched = pending_.size();
    // Tested only after the search, so buffered lines are all delivered before the end is
    // reported. An unfinished last line is returned once; the exchange empties the buffer and the
    // next call gives nothing.
    if (ended_) {
      if (pending_.empty()) return std::nullopt;
      return std::exchange(pending_, {});
    }
    char buffer[65536];
    auto count = QV_TRY(read(buffer));
    if (count == 0) ended_ = true;
    pending_.append(buffer, count);
  }
}

Result<std::string> PipeReader::read_to_end() {
  // Starts with what read_line had read ahead, so mixing the two loses no bytes.
  std::string text = std::exchange(pending_, {});
  char buffer[65536];
  while (!ended_) {
    auto count = QV_TRY(read(buffer));
    if (count == 0) ended_ = true;
    text.append(buffer, count);
  }
  return text;
}

// On failure, part of the bytes may already have been written; the count is not reported.
Result<void> PipeWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto written = QV_TRY(write_some(bytes));
    // Zero means a full non-blocking pipe. Waiting here avoids a busy loop, and removing a prefix
    // of 0 leaves the text as it was for the next try.
    if (written == 0) QV_TRY_VOID(wait_writable(fd_.get()));
    bytes.remove_prefix(written);
  }
  return ok();
}

Result<std::size_t> PipeWriter::write_some(std::string_view bytes) {
  while (true) {
    ssize_t written = write_without_sigpipe(fd_.get(), bytes.data(), bytes.size());
    if (written >= 0) return static_cast<std::size_t>(written);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return fail_errno(errno);
  }
}

Result<void> PipeWriter::set_nonblocking() {
  // The existing flags are read first so that adding O_NONBLOCK keeps the others.
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail_errno(errno);
  return ok();
}

struct Child::State {
  pid_t pid = -1;
  // Polled to wait with a deadline; -1 where the kernel has no pidfd.
  UniqueFd pidfd;
  std::optional<PipeWriter> stdin_pipe;
  std::optional<PipeReader> stdout_pipe;
  std::optional<PipeReader> stderr_pipe;

  // Guards `reaped` and `status`. The pid and pidfd are set before the handle exists and only read
  // afterwards.
  std::mutex mutex;
  bool reaped = false;
  ExitStatus status;

  // Reaps the child if it has exited. Holding `mutex` keeps `kill_group`
  // from signalling an id that has just been given back.
  Result<bool> reap_if_exited_locked() {
    if (reaped) return true;
    int raw = 0;
    pid_t result;
    do {
      // WNOHANG returns at once, so the mutex is held only briefly even while the child runs.
      result = ::waitpid(pid, &raw, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
      return fail(Error::with_cause(fmt::format("could not wait for process {}", pid),
                                    Error::from_errno(errno)));
    }
    if (result == 0) return false;
    // From here on the pid must not be used again; later waits answer from `status`.
    reaped = true;
    status = status_from_wait(raw);
    return true;
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The old state moves into `doomed`, whose destructor kills and reaps a child still unreaped.
    // This assignment can therefore block until that child is gone.
    Child doomed(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  // A moved-from handle has no state and nothing to clean up.
  if (!state_) return;
  state_->stdin_pipe.reset();
  state_->stdout_pipe.reset();
  state_->stderr_pipe.reset();
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return;
  ::kill(-state_->pid, SIGKILL);
  int raw = 0;
  // Blocks until the leader has ended, and retries only when a signal interrupts the call.
  while (::waitpid(state_->pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

pid_t Child::pid() const { return state_->pid; }

std::optional<PipeWriter> Child::take_stdin() {
  // Moving from an optional leaves it engaged, so the exchange is what makes a second take return
  // nothing.
  return std::exchange(state_->stdin_pipe, std::nullopt);
}
std::optional<PipeReader> Child::take_stdout() {
  return std::exchange(state_->stdout_pipe, std::nullopt);
}
std::optional<PipeReader> Child::take_stderr() {
  return std::exchange(state_->stderr_pipe, std::nullopt);
}

Result<ExitStatus> Child::wait() {
  auto status = QV_TRY(wait_until(std::nullopt));
  // Without a deadline wait_until returns either a status or a failure, so the optional is filled
  // here.
  return *status;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  return wait_until(std::chrono::steady_clock::now() + timeout);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  std::lock_guard lock(state_->mutex);
  if (!QV_TRY(state_->reap_if_exited_locked())) return std::nullopt;
  return state_->status;
}

Result<std::optional<ExitStatus>> Child::wait_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace std::chrono;
  while (true) {
    {
      // The lock ends with this block, before the sleep below; held longer, it would keep
      // kill_group out until the child exited. The check also precedes the deadline test, so a
      // zero timeout still reports a child that has exited.
      std::lock_guard lock(state_->mutex);
      if (QV_TRY(state_->reap_if_exited_locked())) return state_->status;
    }
    int timeout_ms = -1;
    if (deadline) {
      // Rounding up turns a remaining 0.4 ms into 1 ms; rounding down would give up before the
      // deadline.
      auto remaining = ceil<milliseconds>(*deadline - steady_clock::now());
      if (remaining.count() <= 0) return std::nullopt;
      // The cap keeps the value within an int. A 90 s wait polls for 60 s, loops, then polls for
      // the remaining 30 s.
      timeout_ms = static_cast<int>(std::min<milliseconds::rep>(remaining.count(), 60'000));
    }
    if (state_->pidfd.valid()) {
      // Readable once the child has exited; the loop then reaps it.
      pollfd entry{.fd = state_->pidfd.get(), .events = POLLIN, .revents = 0};
      if (::poll(&entry, 1, timeout_ms) < 0 && errno != EINTR) return fail_errno(errno);
    } else {
      // With no pidfd to poll, the child is checked about every 10 ms, or sooner when the deadline
      // is nearer.
      auto pause = milliseconds(timeout_ms < 0 ? 10 : std::min(timeout_ms, 10));
      std::this_thread::sleep_for(pause);
    }
  }
}

Result<void> Child::kill_group(int signal) {
  std::lock_guard lock(state_->mutex);
  // An exited leader is reaped here and nothing is sent, even if other members of its group still
  // run; signal_group is the call that reaches those.
  if (QV_TRY(state_->reap_if_exited_locked())) return ok();
  // The unreaped leader keeps the group's id reserved, so this cannot reach
  // a stranger.
  if (::kill(-state_->pid, signal) != 0 && errno != ESRCH) return fail_errno(errno);
  return ok();
}

Result<void> Child::signal_group(int signal) {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return ok();
  // A negative pid addresses the whole group, whose id is the child's pid as its leader. ESRCH
  // means no such group is left, which counts as done.
  if (::kill(-state_->pid, signal) != 0 && errno != ESRCH) return fail_errno(errno);
  return ok();
}

Result<Child> spawn(const Command& command) {
  QV_TRY_VOID(check_command(command));
  auto program = QV_TRY(command.resolve_program());

  SpawnSetup setup;
  auto state = std::make_unique<Child::State>();
  UniqueFd stdin_ours, stdout_ours, stderr_ours;
  // These are the child's ends, and closing them when this function returns matters: a write end
  // still open here would keep a reader of the child's output from ever seeing the end of the
  // stream.
  UniqueFd stdin_theirs, stdout_theirs, stderr_theirs;
  QV_TRY_VOID(
      connect_stream(setup, STDIN_FILENO, command.standard_input(), stdin_ours, stdin_theirs));
  QV_TRY_VOID(
      connect_stream(setup, STDOUT_FILENO, command.standard_output(), stdout_ours, stdout_theirs));
  QV_TRY_VOID(
      connect_stream(setup, STDERR_FILENO, command.standard_error(), stderr_ours, stderr_theirs));
  QV_TRY_VOID(setup.set_attributes(SpawnGrouping::kOwnProcessGroup));
  QV_TRY_VOID(setup.finish_actions(command));
  const pid_t pid = QV_TRY(setup.spawn(program, command));

  // Nothing has waited for the child yet, so its pid still names it when the pidfd is opened, even
  // if it has already exited.
  state->pid = pid;
  // glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, so the call is made directly.
  state->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Only a stream in pipe mode filled its descriptor; the others leave the optional empty, and so
  // take_stdin and its siblings return nothing.
  if (stdin_ours.valid()) state->stdin_pipe.emplace(std::move(stdin_ours));
  if (stdout_ours.valid()) state->stdout_pipe.emplace(std::move(stdout_ours));
  if (stderr_ours.valid()) state->stderr_pipe.emplace(std::move(stderr_ours));
  return Child(std::move(state));
}

}  // namespace quorvel::process
