// The per-child event loop: reads every line `pi` writes until its output
// ends, and then tears the child down in a fixed order. Framing is done
// here: blank lines are skipped, a line that is not UTF-8 or that is over
// the 16 MiB cap is recorded as a parse failure and reading goes on; every
// other line goes, untrimmed and in order, to the line handler, which routes
// answers to their waiters and events to the session.
//
// The teardown, once the output has ended: close the input and fail every
// waiting request (the handler's `output_ended`), close the child's open
// dialogs, let the session's owner stop the runtime unless a stop is already
// under way, wait at most the exit limit for the child to exit and kill its
// group if it has not, release what the child held elsewhere, then report
// `ProcessEnded` once.
//
// Threads: `run_pi_event_loop` blocks the calling thread for the child's
// life; `start_pi_event_loop` runs it on a dedicated runtime thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harness/line_reader.h"
#include "harness/pi_connection.h"
#include "platform/process/child.h"
#include "platform/runtime/runtime.h"

namespace quorvel::harness {

inline constexpr std::string_view kTraceVariable = "QUORVEL_PI_TRACE";
inline constexpr std::size_t kTraceChars = 400;
inline constexpr std::chrono::milliseconds kChildExitWait{5'000};
// How long a link program asked to end has for its end steps before the kill.
inline constexpr std::chrono::milliseconds kLinkEndWait{2'000};

// Where a line goes once it is framed. Called on the loop's thread only.
class PiLineHandler {
 public:
  virtual ~PiLineHandler() = default;
  virtual void handle_line(const std::string& line) = 0;
  // The output ended: every request still waiting fails now.
  virtual void output_ended() = 0;
};

// Records a line the harness could not use (stage, detail, the raw line).
using ParseFailureRecorder =
    std::function<void(std::string_view stage, std::string_view detail, std::string_view raw)>;

struct ProcessEnded {
  // "exit status 0", "signal 9 (Killed)"; none when no status was had.
  std::optional<std::string> exit_text;
  // The stop was asked for, or the app is exiting.
  bool expected = false;
  // A normal exit with code 0.
  bool succeeded = false;
  // The exit code of a normal exit.
  std::optional<int> exit_code;
  // A cloud task's agent link closed under the session (the agent or the
  // network ended it), rather than an agent exiting; set by whoever knows
  // the link's exit codes.
  bool link_lost = false;
};

struct EventLoopInputs {
  std::string session_id;
  std::shared_ptr<PiConnection> connection;
  process::PipeReader output{process::UniqueFd()};
  // Waited for (and killed past the limit) at the end; may be null for a
  // connection without a child of ours.
  std::shared_ptr<process::Child> child;
  std::shared_ptr<PiLineHandler> handler;
  ParseFailureRecorder record_failure;
  // Set by whoever stops the agent on purpose; then the loop leaves the stop
  // to them.
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  // Closes the dialogs this child opened (the desk's end).
  std::function<void()> close_dialogs;
  // Takes the runtime out of service and stops the agent; returns its exit
  // status when it had one. Not called when a stop was already requested.
  std::function<std::optional<process::ExitStatus>()> stop_runtime;
  // Once the child is gone, before `ended`: releases what it held elsewhere
  // (its workflow scopes and executors, the views only it fed).
  std::function<void()> release_child_state;
  // Called once, last.
  std::function<void(const ProcessEnded&)> ended;
  std::chrono::milliseconds exit_wait = kChildExitWait;
  std::size_t max_line = kMaxPiLineBytes;
  bool trace = false;
};

// The detail of a framing failure's record.
inline constexpr std::string_view kNotUtf8Detail = "not UTF-8";
std::string oversize_detail(std::size_t length, std::size_t cap);

void run_pi_event_loop(EventLoopInputs inputs);
// False when the runtime is shutting down (then nothing was started).
bool start_pi_event_loop(runtime::Runtime& runtime, EventLoopInputs inputs);

// Logs each non-blank line of the child's standard error as a warning
// "[pi stderr] {}" until the stream ends.
void run_pi_stderr_log(process::PipeReader errors, std::string session_id);
bool start_pi_stderr_log(runtime::Runtime& runtime, process::PipeReader errors,
                         std::string session_id);

}  // namespace quorvel::harness
