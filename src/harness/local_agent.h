// One running local `pi` child and everything that serves it: the child
// (leader of its own process group), its registration in the executor
// registry, its connection and stdin writer, the request client, the event
// loop and the standard-error log. `start` spawns and binds it; `stop` asks
// it to end by closing its input, kills it when it has not exited within
// the limit, cleans up its shell groups and releases its registration.
// When the agent's output ends without a stop, the event loop stops it the
// same way. The launch folder, when given, is removed once the agent is
// stopped.
//
// Threads: every member may be called from any thread; `stop` blocks until
// the child is gone (at most the exit limit plus the shell-group waits).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "harness/agent_lines.h"
#include "harness/event_loop.h"
#include "harness/executor_registry.h"
#include "harness/pi/rpc.h"
#include "harness/pi_connection.h"
#include "platform/process/child.h"
#include "platform/process/command.h"
#include "platform/runtime/runtime.h"

namespace quorvel::harness {

inline constexpr std::string_view kExitUnconfirmed = "Could not confirm pi's exit";
inline constexpr std::string_view kStopPastDeadline =
    "Could not stop pi after its shutdown deadline";

struct LocalAgentOptions {
  std::string session_id;
  process::Command command{"pi"};
  std::optional<std::filesystem::path> launch_dir;
  // The session's agent events, in line order (null: mapped and dropped).
  std::function<void(events::AgentEvent event)> on_agent_event;
  // An event the host makes for the session (a dialog's answer), handled as
  // the agent's are; fails when it could not be stored or emitted.
  std::function<Result<void>(events::AgentEvent event)> record_host_event;
  ExtensionRequestHandler on_extension_request;
  // Called with the connection once it exists, before any line is read.
  std::function<void(const std::shared_ptr<PiConnection>&)> on_connected;
  // Called after a "model_changed" event, once the context window's re-read
  // has been started.
  std::function<void()> on_model_changed;
  // The agent is a cloud task's, reached through its link (agent_lines.h).
  bool remote = false;
  std::function<void(std::uint64_t entry_id)> on_entry_committed;
  // The session's event sequence counter and context-window cell, shared
  // with its other producers; fresh ones when null.
  std::shared_ptr<std::atomic<std::uint64_t>> sequence;
  std::shared_ptr<std::atomic<std::uint64_t>> context_window;
  // "provider/model" the child is started with.
  std::optional<std::string> started_model;
  // Workflow name -> "provider/model" of its root seat, for the workflow
  // skills the agent reads.
  std::map<std::string, std::string> workflow_root_models;
  // Defaults to the application's parse-failure log.
  ParseFailureRecorder record_failure;
  std::function<void(const ProcessEnded&)> on_ended;
  std::function<void()> close_dialogs;
  // See `EventLoopInputs::release_child_state`.
  std::function<void()> release_child_state;
  std::optional<bool> trace;  // defaults to whether QUORVEL_PI_TRACE is set
  std::chrono::milliseconds exit_wait = kChildExitWait;
  ShellWaitLimits shell_limits;
  ExecutorRegistry* registry = nullptr;  // the process's when null
  PiConnection::WriteObserver on_written;
  // The words of a failed spawn, over the system's error.
  std::string start_failure = "couldn't start pi";
};

class LocalAgent {
 public:
  static Result<std::shared_ptr<LocalAgent>> start(runtime::Runtime& runtime,
                                                   LocalAgentOptions options);

  LocalAgent(const LocalAgent&) = delete;
  LocalAgent& operator=(const LocalAgent&) = delete;
  ~LocalAgent();

  const std::string& session_id() const { return session_id_; }
  pid_t pid() const { return child_->pid(); }
  // A command and its answer's data (pi::pi_rpc_request).
  Result<pi::JsonValue> request(std::string_view type, const pi::JsonValue& params,
                                std::chrono::milliseconds limit);
  std::expected<pi::JsonValue, pi::RpcFailure> request_detailed(std::string_view type,
                                                                const pi::JsonValue& params,
                                                                std::chrono::milliseconds limit);
  const std::shared_ptr<std::atomic<std::uint64_t>>& context_window() const {
    return context_window_;
  }
  const std::shared_ptr<PiConnection>& connection() const { return connection_; }
  const std::shared_ptr<process::Child>& child() const { return child_; }
  // The child's exit status once it has been reaped, without waiting.
  std::optional<process::ExitStatus> exited();

  // Stops the agent on purpose (the loop then reports an expected end).
  Result<void> stop();
  // Waits until the event loop has reported the end.
  bool wait_ended(std::chrono::milliseconds limit);
  std::optional<ProcessEnded> ended();

 private:
  LocalAgent() = default;
  Result<void> stop_process();
  void finish(const ProcessEnded& ended);

  std::string session_id_;
  std::shared_ptr<process::Child> child_;
  std::shared_ptr<PiConnection> connection_;
  std::shared_ptr<std::atomic<std::uint64_t>> context_window_;
  std::shared_ptr<std::atomic<bool>> stop_requested_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::filesystem::path> launch_dir_;
  std::function<void(const ProcessEnded&)> on_ended_;
  std::chrono::milliseconds exit_wait_ = kChildExitWait;
  // The agent is a cloud task's link program.
  bool remote_ = false;
  ShellWaitLimits shell_limits_;
  ExecutorRegistry* registry_ = nullptr;

  std::mutex stop_mutex_;  // one stop at a time
  std::mutex mutex_;
  std::condition_variable ended_signal_;
  std::optional<ProcessEnded> ended_;  // guarded by mutex_
};

}  // namespace quorvel::harness
