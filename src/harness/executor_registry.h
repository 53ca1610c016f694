// The process-wide account of agent children and the shell process groups
// they start. Every `pi` child is bound to an `ExecutorBinding` with its
// identity (pid and start time), and so is every host shell group that the
// agent's extension registers (by its leader's pid). Nothing is signalled
// without that identity matching, so a reused pid is never hit. At exit,
// `stop_agent_shells` asks every child to end, then kills what is left and
// confirms, within limits, that all of it is gone.
//
// Lock order: the registry before a binding; the exit clean-up never holds
// the registry while it locks a binding. Neither lock is held across a wait.
//
// Threads: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "harness/process_identity.h"

namespace quorvel::harness {

inline constexpr std::string_view kExitedBeforeRegistration =
    "pi exited before process registration";
inline constexpr std::string_view kAppExiting = "The app is exiting; no new executor may start";
inline constexpr std::string_view kAlreadyBound = "An executor process is already bound";
inline constexpr std::string_view kIdentityChanged =
    "Shell guardian identity changed; refusing to signal a reused process";
inline constexpr std::string_view kDescendantsRemain =
    "Shell descendants did not terminate; ownership remains held";
inline constexpr std::string_view kCleanupUnconfirmed =
    "Shell cleanup could not be confirmed. Stop the executor before releasing workflow ownership.";
inline constexpr std::string_view kExecutorStopping = "The executor is stopping";
inline constexpr std::string_view kExitCleanupUnconfirmed =
    "App exit could not confirm every child and shell group stopped";

// A host shell group registered for an agent: its leader's start time.
struct ShellGroup {
  std::uint64_t started_sec = 0;
  std::uint64_t started_usec = 0;
  bool killed = false;
};

// One agent child's record, shared by its connection and the registry.
class ExecutorBinding {
 public:
  struct State {
    // Asks the agent to finish by itself (closes its standard input).
    std::function<void()> stop_hook;
    std::map<pid_t, ShellGroup> shell_groups;
    std::optional<ProcessIdentity> process;
    bool registered = false;
    bool closing = false;
    bool cleanup_unconfirmed = false;
  };

  template <typename F>
  auto with(F&& body) {
    std::lock_guard lock(mutex_);
    return body(state_);
  }

 private:
  std::mutex mutex_;
  State state_;
};

// Waiting limits and the clock they are measured on; tests shorten them or
// bring a manual clock. The waits poll the processes, which nothing can make
// tell us when they end, every `poll` of the clock's time.
struct ShellWaitLimits {
  std::chrono::milliseconds group_wait{5'000};
  std::chrono::milliseconds group_wait_ci{30'000};
  std::chrono::milliseconds poll{10};
  // The exit clean-up's polite grace and its confirmation.
  std::chrono::milliseconds exit_grace{1'000};
  std::chrono::milliseconds exit_confirm{5'000};
  std::chrono::milliseconds exit_confirm_ci{30'000};
  std::shared_ptr<const Clock> clock = SystemClock::instance();
};

// True when the environment variable CI is set, to any value.
bool running_under_ci();

class ExecutorRegistry {
 public:
  // Binds the child `pid` (see the refusal texts above). While the app
  // exits, the child is killed instead and the call fails.
  Result<void> register_process(const std::shared_ptr<ExecutorBinding>& binding, pid_t pid);

  // Drops every entry that is this binding.
  void remove(const std::shared_ptr<ExecutorBinding>& binding);
  bool holds(const std::shared_ptr<ExecutorBinding>& binding);
  bool exiting();
  std::size_t size();

  // The exit clean-up. Logs its failure as "[exit child cleanup] {}" and
  // returns it; from its start no child can be registered.
  Result<void> stop_agent_shells(const ShellWaitLimits& limits = {});

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<ExecutorBinding>> bindings_;
  bool exiting_ = false;
};

ExecutorRegistry& executor_registry();

// Records the shell group led by `leader` for the binding's agent; refused
// with "The executor is stopping" once the binding is closing.
Result<void> register_shell_group(ExecutorBinding& binding, pid_t leader);

// SIGKILL to the whole group once, after the identity check.
Result<void> kill_shell_group(pid_t pgid, ShellGroup& group);

// Kills a registered group and waits until none of it is left; then forgets
// it. A group that is not registered is success.
Result<void> terminate_shell_descendants(ExecutorBinding& binding, pid_t pgid,
                                         const ShellWaitLimits& limits = {});

Result<void> confirm_shell_cleanup(ExecutorBinding& binding);
void mark_binding_closing(ExecutorBinding& binding);

}  // namespace quorvel::harness
