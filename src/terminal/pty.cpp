/*
 * Opens a pseudo-terminal, starts a program on its slave side and follows that program to its end.
 * PtyMaster::open prepares the master, and spawn_on_pty starts the child in a new session with the
 * slave as its three standard streams. PtyChild::wait blocks until the child exits, while a
 * KillHandle can ask for its end from elsewhere. Both refer to one Shared record, whose event lets
 * a kill wake the waiter.
 */
#include "terminal/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/process/spawn_setup.h"
#include "terminal/process_info.h"

namespace quorvel::terminal {

using process::SpawnSetup;
using process::UniqueFd;

namespace {

// The posix_spawn family returns its error number instead of setting errno, so the return value
// itself is turned into the result.
Result<void> check(int rc) { return rc == 0 ? ok() : fail_errno(rc); }

}  // namespace

Result<void> PtyWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    // A write may accept only part of the data: if 4 of 10 bytes were taken, the loop goes on with
    // the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

Result<PtyMaster> PtyMaster::open(std::uint16_t rows, std::uint16_t cols) {
  // O_NOCTTY keeps this process from taking the terminal as its own controlling terminal, and
  // O_CLOEXEC keeps the master out of programs it starts.
  UniqueFd fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return fail_errno(errno);
  // The slave can't be opened until it is unlocked, so this must come before any spawn.
  if (::grantpt(fd.get()) != 0 || ::unlockpt(fd.get()) != 0) return fail_errno(errno);
  char name[128];
  if (int rc = ::ptsname_r(fd.get(), name, sizeof name); rc != 0) return fail_errno(rc);
  PtyMaster master(std::move(fd), name);
  QV_TRY_VOID(master.resize(rows, cols));
  // Line editing in the kernel (a program reading whole lines) erases whole
  // UTF-8 characters.
  termios modes{};
  // This setting is optional: if the modes can't be read or changed, the terminal is still
  // returned with its defaults.
  if (::tcgetattr(master.fd_.get(), &modes) == 0) {
    modes.c_iflag |= IUTF8;
    (void)::tcsetattr(master.fd_.get(), TCSANOW, &modes);
  }
  return master;
}

std::optional<int> PtyMaster::fd() const {
  if (!fd_.valid()) return std::nullopt;
  return fd_.get();
}

Result<void> PtyMaster::resize(std::uint16_t rows, std::uint16_t cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(fd_.get(), TIOCSWINSZ, &size) != 0) return fail_errno(errno);
  return ok();
}

std::optional<pid_t> PtyMaster::foreground_process_group() const {
  pid_t group = ::tcgetpgrp(fd_.get());
  if (group < 0) return std::nullopt;
  return group;
}

Result<PtyWriter> PtyMaster::take_writer() {
  if (writer_taken_) return fail("the terminal's writer was already taken");
  // The writer gets its own descriptor, so it and the master can be closed independently. The
  // minimum of 3 keeps it clear of the standard streams, and the flag is set only after success,
  // so a failed attempt can be repeated.
  int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail_errno(errno);
  writer_taken_ = true;
  return PtyWriter(UniqueFd(copy));
}

// What the child handle and its kill handles share: the process descriptor,
// and an event that a kill raises so that the waiter starts the grace period.
struct KillHandle::Shared {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd kill_event;
  std::mutex mutex;  // reaped
  bool reaped = false;

  // Signals go through the process descriptor, not the pid, so they can't reach a different
  // process that was later given the same number.
  Result<void> signal(int number) const {
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), number, nullptr, 0) != 0) {
      return fail_errno(errno);
    }
    return ok();
  }
};

Result<void> KillHandle::kill() const {
  // The event is raised whether or not the signal was sent, so wait still starts its grace period;
  // the caller gets the result of the signal.
  auto sent = shared_->signal(SIGHUP);
  std::uint64_t one = 1;
  (void)::write(shared_->kill_event.get(), &one, sizeof one);
  return sent;
}

PtyChild::PtyChild(PtyChild&&) noexcept = default;
PtyChild& PtyChild::operator=(PtyChild&&) noexcept = default;

// A child nobody waited for is killed and reaped here, so it doesn't remain as a zombie. A
// moved-from object has no shared state and does nothing.
PtyChild::~PtyChild() {
  if (!shared_) return;
  bool reaped = false;
  {
    std::lock_guard lock(shared_->mutex);
    reaped = shared_->reaped;
  }
  if (reaped) return;
  (void)shared_->signal(SIGKILL);
  int status = 0;
  while (::waitpid(shared_->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

pid_t PtyChild::pid() const { return shared_->pid; }

KillHandle PtyChild::clone_killer() const { return KillHandle(shared_); }

Result<int> PtyChild::wait() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->reaped) return fail("the shell was already waited for");
  }
  pollfd watched[2] = {{shared_->pidfd.get(), POLLIN, 0}, {shared_->kill_event.get(), POLLIN, 0}};
  bool forced = false;
  while (true) {
    // The kill event is never read and so stays readable; once it has been handled, only the first
    // entry is polled, or the loop would spin.
    int ready = ::poll(watched, forced ? 1 : 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (watched[0].revents != 0) break;
    if (!forced && watched[1].revents != 0) {
      forced = true;
      // The hang-up was sent; whatever ignores it is ended after the grace.
      int left = static_cast<int>(kKillGrace.count());
      pollfd exit_only = watched[0];
      int waited = 0;
      while ((waited = ::poll(&exit_only, 1, left)) < 0 && errno == EINTR) {
      }
      // Zero means the grace period passed without an exit. After SIGKILL the outer loop waits for
      // the process descriptor with no time limit.
      if (waited == 0) (void)shared_->signal(SIGKILL);
    }
  }
  int status = 0;
  pid_t result = -1;
  while ((result = ::waitpid(shared_->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (result < 0) return fail_errno(errno);
  {
    std::lock_guard lock(shared_->mutex);
    // From here on the pid may be reused, so this flag keeps the destructor from signalling or
    // waiting again.
    shared_->reaped = true;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention for signals: a child ended by SIGKILL, number 9, gives 137, while
  // a normal exit with 3 gives 3.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {

// A new session whose controlling terminal is the slave: opening the slave
// after setsid (without O_NOCTTY) makes it so.
Result<void> prepare(SpawnSetup& setup, const PtyMaster& master, const process::Command& command) {
  QV_TRY_VOID(setup.set_attributes(process::SpawnGrouping::kNewSession));
  // The slave is opened once, as standard input, and the next two actions copy that descriptor, so
  // their order matters.
  QV_TRY_VOID(check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO,
                                                     master.slave_path().c_str(), O_RDWR, 0)));
  QV_TRY_VOID(check(posix_spawn_file_actions_adddup2(&setup.actions, STDIN_FILENO, STDOUT_FILENO)));
  QV_TRY_VOID(check(posix_spawn_file_actions_adddup2(&setup.actions, STDIN_FILENO, STDERR_FILENO)));
  return setup.finish_actions(command);
}

std::string account_shell_or_sh() {
  // /bin/sh stands in when the account has no shell entry, an empty one, or one that this user
  // can't execute.
  auto account = current_account();
  if (account && account->shell && !account->shell->empty() &&
      ::access(account->shell->c_str(), X_OK) == 0) {
    return *account->shell;
  }
  return "/bin/sh";
}

}  // namespace

Result<PtyChild> spawn_on_pty(const PtyMaster& master, const process::Command& command) {
  auto program = QV_TRY(command.resolve_program());
  SpawnSetup setup;
  QV_TRY_VOID(prepare(setup, master, command));

  process::Environment environment = command.environment();
  // A SHELL value already in the command's environment is kept.
  if (!environment.get("SHELL")) environment.set("SHELL", account_shell_or_sh());

  auto shared = std::make_shared<KillHandle::Shared>();
  // Created before the spawn, so a failure here leaves no child to clean up.
  shared->kill_event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared->kill_event.valid()) return fail_errno(errno);

  const pid_t pid = QV_TRY(setup.spawn(program, command, environment.entries()));
  shared->pid = pid;
  shared->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!shared->pidfd.valid()) {
    // Saved at once, because kill and waitpid below may overwrite errno. The child is ended and
    // reaped, since without a descriptor it could not be watched.
    int error = errno;
    ::kill(pid, SIGKILL);  // not reaped yet, so the id is still this child's
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail_errno(error);
  }
  return PtyChild(std::move(shared));
}

}  // namespace quorvel::terminal
