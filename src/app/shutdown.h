// Run events: the final exit, which runs the shutdown sequence and ends the
// process itself, and reopen, which brings a hidden main window back.
//
// The exit steps run in a fixed order, each to its end, none of their
// failures stopping the sequence: save the window state, stop the agent
// shells, release keep-awake, close the terminals (when a TerminalState is
// managed), flush the session index, flush the judgement writes, restore the
// output mute, end the watches of desktop notifications, end the child
// processes of the runs still in flight. Then the log is flushed and the
// process ends with status 0 at once, abandoning running tasks; after a
// restart request the executable is started again in its place.
//
// Threads: the handler runs on the main thread; the loop is blocked while
// the steps run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/launch_tasks.h"
#include "platform/shell/shell.h"

namespace quorvel::app {

inline constexpr std::string_view kShutdownStartLog =
    "[shutdown] quitting: saving state and stopping agents";
inline constexpr std::string_view kShutdownEndLog =
    "[shutdown] done; the process ends with status 0";
inline constexpr std::string_view kShutdownRestartLog = "[shutdown] done; starting again";
inline constexpr int kExitStatus = 0;

// Ends the process once the steps are done and the log is flushed.
using ProcessEnd = std::function<void(shell::App& app, bool restart)>;

struct ShutdownOptions {
  std::shared_ptr<AreaServices> services = std::make_shared<AreaServices>();
  // Unset: `end_process` with `restart_argv`.
  ProcessEnd end;
  // The executable's argument vector, for a restart.
  std::vector<std::string> restart_argv;
};

// The steps, in order.
void run_shutdown_steps(shell::App& app, AreaServices& services);

void handle_run_event(shell::App& app, const shell::RunEvent& event,
                      const ShutdownOptions& options);

// Ends the process without any further clean-up: `_exit(0)`, or with a
// non-empty `restart_argv` the running executable again with those arguments
// (status 0 when that fails).
[[noreturn]] void end_process(const std::vector<std::string>& restart_argv);

}  // namespace quorvel::app
