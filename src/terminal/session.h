// One terminal: the user's shell on a pseudo-terminal, and the three threads
// that carry its output.
//
// `spawn_terminal_session` opens the pseudo-terminal, chooses the shell, its
// arguments and environment (with the shell integration of shell_init.h),
// starts it, and starts the threads:
//   reader  reads the master, filters start-up device queries (da_filter.h)
//           and appends to the output stream (output.h), within its limit;
//   flusher gathers pending output for a few milliseconds and sends it as one
//           chunk on `on_data`, at most two chunks unacknowledged;
//   waiter  waits for the shell's exit, lets the output drain, sends the exit
//           code on `on_exit`, joins the other two and calls `on_ended`.
// The waiter's thread is handed back to the caller, which owns it and joins
// it; so a terminal's threads and its child never outlive their owner.
//
// A `TerminalSession` is shared between the registry and the commands working
// with it; the threads hold its shared fields, not the record. Closing it
// (`close`, or releasing the last reference) stops its output, wakes the
// reader and hangs the shell up; the waiter then sees the exit as after any.
//
// Threads: every member of a session may be used from any thread; each
// field is guarded as its comment says.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/result.h"
#include "platform/process/unique_fd.h"
#include "terminal/output.h"
#include "terminal/pty.h"

namespace quorvel::terminal {

enum class ShellKind { kZsh, kBash, kFish, kOther };

// By the file name after the last "/", exactly and case-sensitively.
ShellKind shell_kind(std::string_view path);

struct ResolvedShell {
  std::string path;
  ShellKind kind = ShellKind::kOther;
};
// The account's login shell, else SHELL, else "/bin/zsh" (see the .cpp for
// what falls back on this machine when that is missing).
ResolvedShell resolve_shell();

// The file name of the shell a new terminal would run ("zsh" for "/bin/zsh").
std::string shell_file_name(std::string_view path);

// The sending end of a terminal's wake-up socket pair and its state: 0 while
// the shell runs, at least 1 once the waiter has seen it exit, 2 once the
// terminal is closed. Shutting the socket's sending direction down makes the
// reader's end readable.
struct Wake {
  enum : std::uint8_t { kRunning = 0, kExited = 1, kClosed = 2 };
  process::UniqueFd sender;
  std::atomic<std::uint8_t> state{kRunning};

  void raise_to(std::uint8_t value);  // an atomic maximum
  void close();                       // stores kClosed, then shuts down
  void shut_down();
};

// A value and the mutex that guards it.
template <typename T>
struct Guarded {
  explicit Guarded(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
};

struct TerminalChannels {
  // One chunk of output; an error means the interface's channel is gone.
  std::function<Result<void>(std::string chunk)> on_data;
  std::function<Result<void>(int exit_code)> on_exit;
};

// The limits after the shell's exit, and the clock that measures them and the
// flusher's pauses.
struct TerminalLimits {
  // How long the output may go without progress after the shell exited.
  std::chrono::nanoseconds drain_limit = std::chrono::seconds(30);
  // What descendants may still print after the shell exited.
  std::chrono::nanoseconds descendant_output_time = std::chrono::seconds(30);
  std::size_t descendant_output_bytes = 2'097'152;
  std::shared_ptr<const Clock> clock = SystemClock::instance();
};

inline constexpr std::string_view kNoPollableDescriptor = "Unix PTY has no pollable descriptor";
inline constexpr std::string_view kDescendantsKeptWriting =
    "PTY descendants kept producing output after shell exit";

class TerminalSession {
 public:
  TerminalSession() = default;
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  // Runs the close steps.
  ~TerminalSession();

  // Closes the output, wakes the reader, hangs the shell up; the result of
  // the signal. Repeating it has no further effect on the terminal.
  Result<void> close();

  std::optional<std::uint32_t> pid;
  std::shared_ptr<Wake> wake;
  std::shared_ptr<Guarded<PtyWriter>> writer;
  std::shared_ptr<Guarded<PtyMaster>> master;
  std::shared_ptr<TerminalOutput> output;
  std::shared_ptr<std::atomic<bool>> exited;
  std::mutex killer_mutex;
  std::optional<KillHandle> killer;

 private:
  bool closed_ = false;  // guarded by killer_mutex
};

struct TerminalOptions {
  TerminalLimits limits;
  // The shell to run in place of the account's (tests).
  std::optional<std::string> shell;
};

struct SpawnRequest {
  std::uint32_t id = 0;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::string cwd;
  TerminalChannels channels;
  // Called by the waiter last: takes the terminal out of the registry.
  std::function<void()> on_ended;
  TerminalOptions options;
};

struct SpawnedTerminal {
  std::shared_ptr<TerminalSession> session;
  std::thread waiter;  // the caller joins it; it ends after the shell did
};

// Starts the shell and its threads; the pseudo-terminal layer's or the
// system's error text when it cannot.
Result<SpawnedTerminal> spawn_terminal_session(SpawnRequest request);

}  // namespace quorvel::terminal
