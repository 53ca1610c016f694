/*
 * Runs a shell on a pseudo-terminal with three threads around it. Shell output goes from the
 * reader through the device-query filter into the shared `TerminalOutput`, and the flusher takes
 * it from there in chunks for `on_data`; the filter's replies go back through the shared writer.
 * `Wake` carries control to the reader: its state says whether to wait, drain or stop, and its
 * socket ends a blocked poll. The ending runs in a fixed order: shell exit, reader, flusher, exit
 * code, `on_ended`. Closing stops the output and the reader first and then signals the shell,
 * whose exit sets off the same ending.
 */
#include "terminal/session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "platform/process/command.h"
#include "platform/process/environment.h"
#include "terminal/da_filter.h"
#include "terminal/log_targets.h"
#include "terminal/process_info.h"
#include "terminal/shell_init.h"

namespace quorvel::terminal {
namespace {

namespace fs = std::filesystem;
using process::UniqueFd;

constexpr std::size_t kReadSize = 16'384;
// The comparison is strict: 65,535 pending bytes still wait for the pause, 65,536 are sent without
// one.
constexpr std::size_t kFlushAtOnceBytes = 65'535;
constexpr auto kQuietDelay = std::chrono::milliseconds(4);
constexpr auto kStreamingDelay = std::chrono::milliseconds(16);
// Measured from the end of the last send. Output noticed 30 ms after it counts as streaming and is
// gathered for 16 ms; output noticed 50 ms after it waits only 4 ms, so a lone echo shows quickly.
constexpr auto kStreamingWindow = std::chrono::milliseconds(40);
constexpr std::string_view kDefaultShell = "/bin/zsh";
// Debian installs no zsh by default; bash is always there.
constexpr std::string_view kFallbackShell = "/bin/bash";

// Taken out after the inherited environment is copied, so values meant for this process do not
// reach the user's shell. BASH_ENV and ENV name files that shells may run at start-up.
constexpr std::array<std::string_view, 10> kRemovedVariables = {"QUORVEL_WORKFLOW_BRIDGE",
                                                                "QUORVEL_PERMISSION_MODE",
                                                                "QUORVEL_SESSION_ID",
                                                                "QUORVEL_SANDBOX",
                                                                "PI_CODING_AGENT_DIR",
                                                                "PI_PACKAGE_DIR",
                                                                "PI_SKIP_VERSION_CHECK",
                                                                "NODE_PATH",
                                                                "BASH_ENV",
                                                                "ENV"};

// A value that is not valid UTF-8 counts as unset, so callers handle both cases alike.
std::optional<std::string> environment_text(const process::Environment& environment,
                                            std::string_view name) {
  auto value = environment.get(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// One match among the three is enough. Upper-casing first lets "en_US.utf8" match through "UTF8"
// and "C.UTF-8" through "UTF-8".
bool names_utf8_locale(const process::Environment& environment) {
  for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto value = environment_text(environment, name);
    if (!value) continue;
    std::string upper = *value;
    // The unsigned parameter matters: `toupper` is undefined for negative values, which bytes
    // above 127 would be where `char` is signed.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper.find("UTF-8") != std::string::npos || upper.find("UTF8") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// `stat` follows symbolic links, so a link to a folder counts as a folder. An empty path or a
// failing `stat` gives false.
bool is_directory(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A requested folder that is empty, deleted or really a file falls through to a non-empty HOME,
// then to the account's home, then to "/".
std::string working_directory(const std::string& cwd, const process::Environment& environment) {
  if (is_directory(cwd)) return cwd;
  if (auto home = environment.get("HOME"); home && !home->empty()) return *home;
  if (auto account = current_account(); account && account->home) return *account->home;
  return "/";
}

// Component by component, so "/a//b/" and "/a/b" are one folder.
bool same_path(const fs::path& left, const fs::path& right) {
  // Works on the text alone and never touches the disk: "/a/x/../b" equals "/a/b", but a symbolic
  // link and its target stay different. A trailing slash leaves an empty last component, which is
  // dropped.
  auto components = [](const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.lexically_normal()) {
      if (!part.empty() && part != ".") parts.push_back(part.string());
    }
    return parts;
  };
  return left.is_absolute() == right.is_absolute() && components(left) == components(right);
}

// Integration, arguments and the environment they need, by kind of shell.
void add_integration(process::Command& command, const ResolvedShell& shell,
                     const process::Environment& own) {
  switch (shell.kind) {
    case ShellKind::kZsh: {
      if (auto folder = prepare_zsh_integration()) {
        // zsh reads its start-up files from ZDOTDIR, which is about to be replaced, so the user's
        // own value is kept under another name. When the inherited value already is the
        // integration folder, as when this process was started from such a shell, it is not
        // recorded, since it is not the user's.
        auto user_zdotdir = environment_text(own, "ZDOTDIR");
        if (user_zdotdir && !same_path(*user_zdotdir, *folder)) {
          command.env("QUORVEL_USER_ZDOTDIR", *user_zdotdir);
        }
        command.env("ZDOTDIR", folder->string());
      } else {
        log::warn(kShellInitLogTarget, "zsh shell integration disabled: {}", folder.error().text());
      }
      // Added whether or not the integration could be prepared, so the shell is a login shell in
      // both cases.
      command.arg("-l");
      return;
    }
    case ShellKind::kBash: {
      if (auto rc_file = prepare_bash_integration()) {
        // bash reads an `--rcfile` only as an interactive shell that is not a login shell, hence
        // "-i" and no "-l". Its long options must also come before the single-letter ones.
        command.args({"--rcfile", rc_file->string(), "-i"});
      } else {
        log::warn(kShellInitLogTarget, "bash shell integration disabled: {}",
                  rc_file.error().text());
        command.arg("-i");
      }
      return;
    }
    case ShellKind::kFish: {
      // A failure here is only logged. The start command below tests with `functions -q` that the
      // function exists, so it does nothing when the integration was not loaded.
      if (auto prepared = prepare_fish_integration(); !prepared) {
        log::warn(kShellInitLogTarget, "fish shell integration disabled: {}",
                  prepared.error().text());
      }
      // fish 4 writes prompt marks of its own; ours are the only ones.
      command.env("fish_features", "no-mark-prompt");
      // A prompt framework of config.fish (read after conf.d) may replace
      // the prompt: wrap it again once everything is read.
      command.args(
          {"-i", "-C", "functions -q __quorvel_install_prompt; and __quorvel_install_prompt"});
      return;
    }
    case ShellKind::kOther:
      log::info(kShellInitLogTarget, "shell '{}' has no integration; spawning bare", shell.path);
      return;
  }
}

// The order counts: the inherited environment comes first, the fixed values and removals change
// it, and the integration comes last so that its ZDOTDIR replaces an inherited one. `own` stays as
// inherited, so the locale, HOME and ZDOTDIR decisions look at the user's values and not at those
// set here.
process::Command describe_shell(const ResolvedShell& shell, const std::string& cwd) {
  process::Command command(shell.path);
  const process::Environment own = process::Environment::inherit();
  command.environment(own);
  command.env("TERM", "xterm-256color");
  command.env("COLORTERM", "truecolor");
  command.env("QUORVEL_TERMINAL", "1");
  for (std::string_view name : kRemovedVariables) command.env_remove(name);
  if (!names_utf8_locale(own)) command.env("LANG", "en_US.UTF-8");
  command.current_dir(working_directory(cwd, own));
  add_integration(command, shell, own);
  return command;
}

// A longer name would make the call fail and not be shortened by it, so it is cut first:
// "terminal-flusher-7" becomes "terminal-flushe". A failure is ignored because the name only helps
// diagnosis.
void name_thread(std::thread& thread, const std::string& name) {
  // The system keeps 15 bytes of a thread's name.
  (void)::pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

// What a thread body left behind when an exception ended it.
struct ThreadFault {
  std::mutex mutex;
  // Empty as long as the body has not thrown; the waiter looks at it after joining the thread.
  std::optional<std::string> message;
};

// An exception that leaves a thread's function ends the whole process through `std::terminate`.
// The wrapper stores its text instead, in an object shared with the waiter. The lambda is mutable
// because the bodies move their holdings out when they run.
template <typename Body>
auto guarded(std::shared_ptr<ThreadFault> fault, Body body) {
  return [fault = std::move(fault), body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& error) {
      std::lock_guard lock(fault->mutex);
      fault->message = error.what();
    } catch (...) {
      std::lock_guard lock(fault->mutex);
      fault->message = "an exception that is not a std::exception";
    }
  };
}

std::optional<std::string> fault_of(ThreadFault& fault) {
  std::lock_guard lock(fault.mutex);
  return fault.message;
}

// --- reader ---------------------------------------------------------------

struct ReaderHoldings {
  // The reader's own duplicate of the master, so its reads do not depend on how long the session's
  // `PtyMaster` lives.
  UniqueFd master;
  UniqueFd wake_receiver;
  std::shared_ptr<Wake> wake;
  std::shared_ptr<TerminalOutput> output;
  std::shared_ptr<Guarded<PtyWriter>> writer;
  TerminalLimits limits;
};

// The lock is taken anew for each reply, so other users of the writer can get in between two
// replies but never inside one.
void write_replies(Guarded<PtyWriter>& writer, const std::vector<std::string>& replies) {
  for (const auto& reply : replies) {
    std::lock_guard lock(writer.mutex);
    (void)writer.value.write_all(reply);
  }
}

// Reads until the terminal's end, its close, or the end of the drain after
// the shell's exit; the error text when it fails.
Result<void> read_terminal(ReaderHoldings& held) {
  std::vector<char> buffer(kReadSize);
  std::string batch;
  batch.reserve(kReadSize);
  std::vector<std::string> replies;
  DeviceAttributeFilter filter;
  const Clock& clock = *held.limits.clock;
  // Set on the first pass that sees the exit; the time allowed to descendants counts from here,
  // not from the exit itself.
  std::optional<Clock::MonotonicTime> exit_noticed;
  std::size_t read_since_exit = 0;

  while (true) {
    // One value of the state serves the whole pass: it picks the poll timeout, the read size and
    // whether the bytes are counted.
    const std::uint8_t state = held.wake->state.load(std::memory_order_acquire);
    if (state >= Wake::kClosed) return ok();
    if (state == Wake::kExited) {
      if (!exit_noticed) exit_noticed = clock.monotonic_now();
      // Checked before the read, so at least one byte of allowance is left below and `wanted`
      // cannot become 0, which would make `read` return 0 and look like the end of the terminal.
      if (read_since_exit >= held.limits.descendant_output_bytes ||
          clock.monotonic_now() - *exit_noticed >= held.limits.descendant_output_time) {
        return fail(std::string(kDescendantsKeptWriting));
      }
    }
    pollfd watched[2] = {{held.master.get(), POLLIN, 0}, {held.wake_receiver.get(), POLLIN, 0}};
    // While the shell runs this waits without limit, and the wake socket is what ends the wait on
    // an exit or a close. After the exit it only asks what is already there, so an idle terminal
    // ends the drain at once, even if a background job still holds it open.
    int ready = ::poll(watched, 2, state == Wake::kRunning ? -1 : 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    // The state may have changed during the wait. Starting over keeps a read from going ahead
    // uncounted after an exit, or at all after a close.
    if (held.wake->state.load(std::memory_order_acquire) != state) continue;
    // Any event counts, not just `POLLIN`: a hang-up must reach the `read` below, which reports
    // the end.
    if (watched[0].revents == 0) {
      if (state == Wake::kRunning) continue;
      return ok();  // nothing left to drain
    }
    std::size_t wanted = kReadSize;
    if (state == Wake::kExited) {
      // With the default 2,097,152 bytes allowed and 2,097,000 already read, this asks for 152;
      // the next pass then finds the limit reached and fails.
      wanted = std::min(wanted, held.limits.descendant_output_bytes - read_since_exit);
    }
    ssize_t count = ::read(held.master.get(), buffer.data(), wanted);
    if (count < 0) {
      if (errno == EINTR) continue;
      // Linux reports EIO on the master once no process has the slave side open, so this is the
      // normal end and not a failure.
      if (errno == EIO) return ok();  // the shell's side has closed
      return fail_errno(errno);
    }
    if (count == 0) return ok();
    // Counts the bytes as read, before the filter takes anything out.
    if (state == Wake::kExited) read_since_exit += static_cast<std::size_t>(count);
    if (held.output->closed()) return ok();

    std::string_view bytes(buffer.data(), static_cast<std::size_t>(count));
    if (filter.passing_through()) {
      if (!held.output->append(bytes)) return ok();
      continue;
    }
    batch.clear();
    replies.clear();
    filter.filter(bytes, batch, replies);
    write_replies(*held.writer, replies);
    // A read made up only of device queries leaves nothing to show.
    if (batch.empty()) continue;
    if (!held.output->append(batch)) return ok();
  }
}

void reader_loop(ReaderHoldings held) {
  auto result = read_terminal(held);
  if (!result) {
    log::error(kTerminalSessionLogTarget, "terminal reader failed: {}", result.error().text());
  }
  // Reached after success and failure alike, but not after an exception, which the waiter deals
  // with after its join.
  held.output->finish_reader(!result);
}

// --- flusher --------------------------------------------------------------

struct FlusherHoldings {
  std::shared_ptr<TerminalOutput> output;
  std::function<Result<void>(std::string)> on_data;
  std::shared_ptr<Wake> wake;
  KillHandle killer;
  std::shared_ptr<const Clock> clock;
};

void flusher_loop(FlusherHoldings held) {
  const Clock& clock = *held.clock;
  std::optional<Clock::MonotonicTime> last_send;
  while (true) {
    auto pending = held.output->wait_for_pending();
    if (!pending) return;
    auto delay = kQuietDelay;
    if (*pending > kFlushAtOnceBytes) {
      delay = std::chrono::milliseconds(0);
    } else if (last_send && clock.monotonic_now() - *last_send <= kStreamingWindow) {
      delay = kStreamingDelay;
    }
    // The pause comes before the chunk is taken, so whatever arrives during it goes out in the
    // same send.
    if (delay.count() > 0) sleep_through(clock, delay);
    auto chunk = held.output->take_chunk();
    if (!chunk) return;
    if (chunk->empty()) continue;
    if (auto sent = held.on_data(std::move(*chunk)); !sent) {
      // Closed as by the interface: nobody will read this terminal again,
      // and a shell left running would block on its full output.
      held.output->close();
      held.wake->close();
      (void)held.killer.kill();
      log::debug(kTerminalSessionLogTarget, "terminal flusher exiting, channel closed: {}",
                 sent.error().text());
      return;
    }
    // Taken after `on_data` has returned, so time spent inside a slow send does not use up the
    // streaming window.
    last_send = clock.monotonic_now();
  }
}

// --- waiter ---------------------------------------------------------------

struct WaiterHoldings {
  PtyChild child;
  std::thread reader;
  std::shared_ptr<ThreadFault> reader_fault;
  std::thread flusher;
  std::shared_ptr<ThreadFault> flusher_fault;
  std::shared_ptr<TerminalOutput> output;
  std::shared_ptr<Wake> wake;
  std::function<Result<void>(int)> on_exit;
  std::shared_ptr<std::atomic<bool>> exited;
  std::function<void()> on_ended;
  TerminalLimits limits;
};

void waiter_loop(WaiterHoldings held) {
  // Stays -1 when the wait fails; the rest of the ending still runs, so the threads are joined and
  // an exit code is sent.
  int code = -1;
  if (auto waited = held.child.wait()) {
    code = *waited;
  } else {
    log::warn(kTerminalSessionLogTarget, "terminal child wait failed: {}", waited.error().text());
  }
  // The drain limit is set before the reader hears of the exit. The state is then raised before
  // the socket is shut down: a reader woken first would still see `kRunning` and go round its loop
  // with a poll that returns at once.
  held.output->start_drain(held.limits.drain_limit);
  held.wake->raise_to(Wake::kExited);
  held.wake->shut_down();

  // The reader is joined before the flusher because the flusher runs until the output has ended.
  // With both joined, no `on_data` call can follow `on_exit`.
  held.reader.join();
  if (auto fault = fault_of(*held.reader_fault)) {
    log::error(kTerminalSessionLogTarget, "terminal reader thread panicked: {}", *fault);
    // The exception skipped `finish_reader`, so nothing has told the flusher that the output is
    // over; closing it does, before the join that waits for the flusher.
    held.output->close();
  }
  held.flusher.join();
  if (auto fault = fault_of(*held.flusher_fault)) {
    log::error(kTerminalSessionLogTarget, "terminal flusher thread panicked: {}", *fault);
  }
  auto state = held.output->snapshot();
  // Output that was cut short turns even a shell's exit code of 0 into -1.
  if (state.drain_timed_out || state.reader_failed) code = -1;
  if (auto sent = held.on_exit(code); !sent) {
    log::debug(kTerminalSessionLogTarget, "terminal exit send failed (channel closed): {}",
               sent.error().text());
  }
  // Stored after the exit code was handed over, so whoever reads true with acquire order knows
  // that `on_exit` has already returned.
  held.exited->store(true, std::memory_order_release);
  if (held.on_ended) held.on_ended();
}

// Ends the threads started so far when a later one cannot start: the shell
// is killed (by the child handle's drop) and the reader is woken.
void stop_started(TerminalOutput& output, Wake& wake, std::thread& reader, std::thread& flusher) {
  // Both closes must come before the joins, or the threads would have no reason to end. The joins
  // are needed because destroying a joinable `std::thread` ends the process; one that never
  // started is not joinable and is skipped.
  output.close();
  wake.close();
  if (reader.joinable()) reader.join();
  if (flusher.joinable()) flusher.join();
}

}  // namespace

// "/opt/bin/bash" is bash, while "zsh-5.9", "ZSH" and a path ending in "/" are `kOther` and run
// without integration.
ShellKind shell_kind(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "zsh") return ShellKind::kZsh;
  if (name == "bash") return ShellKind::kBash;
  if (name == "fish") return ShellKind::kFish;
  return ShellKind::kOther;
}

ResolvedShell resolve_shell() {
  std::string path;
  auto account = current_account();
  if (account && account->shell) {
    // An account whose shell field is present but empty gets the default; SHELL is consulted only
    // when there is no account or no such field.
    path = account->shell->empty() ? std::string(kDefaultShell) : *account->shell;
  } else if (const char* shell = std::getenv("SHELL");
             shell != nullptr && *shell != '\0' && text::is_valid_utf8(shell)) {
    path = shell;
  } else {
    path = kDefaultShell;
  }
  // Only the default path is tested: where "/bin/zsh" cannot be executed, "/bin/bash" takes its
  // place. Other shells are kept as configured, and starting them reports the error.
  if (path == kDefaultShell && ::access(path.c_str(), X_OK) != 0) path = kFallbackShell;
  return ResolvedShell{path, shell_kind(path)};
}

std::string shell_file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void Wake::raise_to(std::uint8_t value) {
  std::uint8_t current = state.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the loop ends as soon as the state is high enough.
  // Raising to 1 when a close has already stored 2 leaves 2, so an exit never undoes a close.
  while (current < value &&
         !state.compare_exchange_weak(current, value, std::memory_order_release)) {
  }
}

void Wake::close() {
  // A plain store is enough, as `kClosed` is the highest state. Its release order pairs with the
  // reader's acquire load.
  state.store(kClosed, std::memory_order_release);
  shut_down();
}

// Shutting down, unlike closing, keeps the descriptor number in use, so repeated calls from
// several threads cannot hit an unrelated file. The other end then stays readable for good, so the
// wake-up cannot be missed.
void Wake::shut_down() { (void)::shutdown(sender.get(), SHUT_WR); }

TerminalSession::~TerminalSession() { (void)close(); }

Result<void> TerminalSession::close() {
  // The pointers are tested because a session that was never filled in also runs this from its
  // destructor.
  if (output) output->close();
  if (wake) wake->close();
  std::lock_guard lock(killer_mutex);
  if (!killer || closed_) return ok();
  // Set before the signal, so the hang-up is tried once and later calls return success whatever
  // its result was.
  closed_ = true;
  return killer->kill();
}

Result<SpawnedTerminal> spawn_terminal_session(SpawnRequest request) {
  auto opened = PtyMaster::open(request.rows, request.cols);
  if (!opened) return fail(opened.error().text());
  auto master = std::make_shared<Guarded<PtyMaster>>(std::move(*opened));

  const ResolvedShell shell =
      request.options.shell
          ? ResolvedShell{*request.options.shell, shell_kind(*request.options.shell)}
          : resolve_shell();
  const process::Command command = describe_shell(shell, request.cwd);
  auto started = spawn_on_pty(master->value, command);
  if (!started) return fail(started.error().text());
  // Dropping the child before the waiter owns it kills and reaps the shell.
  PtyChild child = std::move(*started);
  // Taken while the child is still here, since it moves to the waiter below; the session and the
  // flusher each need a handle of their own.
  KillHandle killer = child.clone_killer();
  KillHandle flusher_killer = child.clone_killer();

  auto master_fd = master->value.fd();
  if (!master_fd) return fail(std::string(kNoPollableDescriptor));
  // The 3 asks for a number above the standard streams, even if one of those is closed in this
  // process.
  UniqueFd reader_fd(::fcntl(*master_fd, F_DUPFD_CLOEXEC, 3));
  if (!reader_fd.valid()) return fail(Error::from_errno(errno).text());
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(Error::from_errno(errno).text());
  }
  // Each end gets an owner at once, so the error returns that follow close both.
  UniqueFd wake_receiver(pair[0]);
  auto wake = std::make_shared<Wake>();
  wake->sender.reset(pair[1]);
  auto taken = master->value.take_writer();
  if (!taken) return fail(taken.error().text());

  auto session = std::make_shared<TerminalSession>();
  session->pid = static_cast<std::uint32_t>(child.pid());
  session->wake = wake;
  session->writer = std::make_shared<Guarded<PtyWriter>>(std::move(*taken));
  session->master = master;
  session->output = std::make_shared<TerminalOutput>(request.options.limits.clock);
  session->exited = std::make_shared<std::atomic<bool>>(false);

  {
    std::lock_guard lock(session->killer_mutex);
    session->killer = std::move(killer);
  }

  auto reader_fault = std::make_shared<ThreadFault>();
  auto flusher_fault = std::make_shared<ThreadFault>();
  std::thread reader;
  std::thread flusher;
  try {
    // The threads get the shared parts and not the session: a reference held here would keep its
    // destructor, and so the hang-up, from running when the last outside user lets go.
    reader = std::thread(guarded(
        reader_fault,
        [held = ReaderHoldings{
             std::move(reader_fd), std::move(wake_receiver), wake, session->output, session->writer,
             request.options.limits}]() mutable { reader_loop(std::move(held)); }));
    name_thread(reader, fmt::format("terminal-reader-{}", request.id));
    flusher = std::thread(
        guarded(flusher_fault,
                [held = FlusherHoldings{session->output, request.channels.on_data, wake,
                                        flusher_killer, request.options.limits.clock}]() mutable {
                  flusher_loop(std::move(held));
                }));
    name_thread(flusher, fmt::format("terminal-flusher-{}", request.id));
  } catch (const std::system_error& error) {
    stop_started(*session->output, *wake, reader, flusher);
    return fail(error.what());
  }
  // The waiter takes the child and the other two threads; until it runs, a
  // failure ends them here and the child's drop kills and reaps the shell.
  auto held = std::make_shared<WaiterHoldings>(
      WaiterHoldings{std::move(child), std::move(reader), reader_fault, std::move(flusher),
                     flusher_fault, session->output, wake, request.channels.on_exit,
                     session->exited, request.on_ended, request.options.limits});
  std::thread waiter;
  try {
    waiter = std::thread([held]() { waiter_loop(std::move(*held)); });
  } catch (const std::system_error& error) {
    stop_started(*session->output, *wake, held->reader, held->flusher);
    return fail(error.what());
  }
  name_thread(waiter, fmt::format("terminal-waiter-{}", request.id));
  // The waiter is joinable, so the caller must join it before the handle is destroyed.
  return SpawnedTerminal{std::move(session), std::move(waiter)};
}

}  // namespace quorvel::terminal
