/*
 * Keeps the list of running agent children and kills them and their shell process groups, checking
 * each process's start time before it is signalled. A child enters through `register_process`, and
 * its shell groups are then added to its binding by `register_shell_group`. A group leaves by
 * `terminate_shell_descendants` while the app runs, or is killed by `stop_agent_shells` when the
 * app exits. Two flags shut the door to newcomers: `exiting_` for children and a binding's
 * `closing` for shell groups. Each is set under the lock that registration takes, so a newcomer is
 * either seen by the exit clean-up or refused.
 */
#include "harness/executor_registry.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "harness/log_targets.h"

namespace quorvel::harness {

bool running_under_ci() { return std::getenv("CI") != nullptr; }

Result<void> ExecutorRegistry::register_process(const std::shared_ptr<ExecutorBinding>& binding,
                                                pid_t pid) {
  // Looked up before the registry lock is taken, so a slow look-up holds up no other caller.
  auto identity = QV_TRY(inspect_process(pid));
  if (!identity) return fail(std::string(kExitedBeforeRegistration));
  std::lock_guard registry_lock(mutex_);
  // `stop_agent_shells` sets this flag and copies the list under the same lock. A child is thus
  // either in that copy or killed here.
  if (exiting_) {
    QV_TRY_VOID(kill_if_same_process(pid, identity->started_sec, identity->started_usec));
    return fail(std::string(kAppExiting));
  }
  return binding->with([&](ExecutorBinding::State& state) -> Result<void> {
    // `remove` leaves `process` set, so a binding serves one child only, even after it has left
    // the list.
    if (state.process) return fail(std::string(kAlreadyBound));
    state.process = *identity;
    state.registered = true;
    bindings_.push_back(binding);
    return ok();
  });
}

void ExecutorRegistry::remove(const std::shared_ptr<ExecutorBinding>& binding) {
  std::lock_guard lock(mutex_);
  std::erase(bindings_, binding);
}

bool ExecutorRegistry::holds(const std::shared_ptr<ExecutorBinding>& binding) {
  std::lock_guard lock(mutex_);
  return std::find(bindings_.begin(), bindings_.end(), binding) != bindings_.end();
}

bool ExecutorRegistry::exiting() {
  std::lock_guard lock(mutex_);
  return exiting_;
}

std::size_t ExecutorRegistry::size() {
  std::lock_guard lock(mutex_);
  return bindings_.size();
}

Result<void> ExecutorRegistry::stop_agent_shells(const ShellWaitLimits& limits) {
  std::vector<std::shared_ptr<ExecutorBinding>> snapshot;
  {
    std::lock_guard lock(mutex_);
    exiting_ = true;
    snapshot = bindings_;
  }
  // The steps sit in a lambda so that every early return, those of `QV_TRY` included, passes the
  // one log line at the end.
  auto body = [&]() -> Result<void> {
    std::vector<ProcessIdentity> asked;
    for (auto& binding : snapshot) {
      // The hook is copied out and called without the binding's lock, so it may take that lock
      // itself.
      auto [hook, process] = binding->with(
          [](ExecutorBinding::State& state) { return std::pair(state.stop_hook, state.process); });
      if (hook && process) {
        hook();
        asked.push_back(*process);
      }
    }
    auto any_alive = [](const std::vector<ProcessIdentity>& processes) {
      return std::any_of(processes.begin(), processes.end(), [](const ProcessIdentity& p) {
        // A failed look-up counts as gone here. That can only shorten the grace, as the kill below
        // does not depend on it.
        auto alive = is_alive_as(p.pid, p.started_sec, p.started_usec);
        return alive && *alive;
      });
    };
    const Clock& clock = *limits.clock;
    auto grace_end = clock.monotonic_now() + limits.exit_grace;
    while (!asked.empty() && any_alive(asked) && clock.monotonic_now() < grace_end) {
      sleep_through(clock, limits.poll);
    }

    std::vector<std::string> failures;
    std::vector<ProcessIdentity> processes;
    std::vector<pid_t> groups;
    for (auto& binding : snapshot) {
      binding->with([&](ExecutorBinding::State& state) {
        // Set under the same lock as the walk over the groups: a shell registered earlier is
        // killed below, a later one is refused.
        state.closing = true;
        for (auto& [pgid, group] : state.shell_groups) {
          groups.push_back(pgid);
          if (auto killed = kill_shell_group(pgid, group); !killed) {
            // Failures are collected, not returned, so that one process that cannot be killed does
            // not spare the others.
            failures.push_back(killed.error().text());
          }
        }
        if (state.process) {
          processes.push_back(*state.process);
          const auto& p = *state.process;
          if (auto killed = kill_if_same_process(p.pid, p.started_sec, p.started_usec); !killed) {
            failures.push_back(killed.error().text());
          }
        }
      });
    }

    auto confirm = running_under_ci() ? limits.exit_confirm_ci : limits.exit_confirm;
    auto deadline = clock.monotonic_now() + confirm;
    while (true) {
      bool left = false;
      for (const auto& p : processes)
        left = QV_TRY(is_alive_as(p.pid, p.started_sec, p.started_usec)) || left;
      // The look-up stands before `||`, so it runs for each group even when something is already
      // known to be left.
      for (pid_t pgid : groups) left = QV_TRY(shell_group_alive(pgid)) || left;
      if (!left) {
        // A kill that failed is reported even when everything has gone by now.
        if (failures.empty()) return ok();
        return fail(fmt::format("App exit cleanup: {}", fmt::join(failures, "; ")));
      }
      if (clock.monotonic_now() >= deadline) return fail(std::string(kExitCleanupUnconfirmed));
      sleep_through(clock, limits.poll);
    }
  };
  auto outcome = body();
  if (!outcome) log::error(kPiLogTarget, "[exit child cleanup] {}", outcome.error().chain());
  return outcome;
}

ExecutorRegistry& executor_registry() {
  static ExecutorRegistry registry;
  return registry;
}

Result<void> register_shell_group(ExecutorBinding& binding, pid_t leader) {
  auto identity = QV_TRY(inspect_process(leader));
  if (!identity || identity->zombie) {
    return fail(fmt::format("The shell process {} is not running", leader));
  }
  // The kill goes to the group whose id is the leader's pid. A shell with pid 500 in group 480 is
  // refused, as signalling group 500 would miss it.
  if (identity->pgid != leader) {
    return fail(fmt::format("The shell process {} does not lead its own process group", leader));
  }
  return binding.with([&](ExecutorBinding::State& state) -> Result<void> {
    if (state.closing) return fail(std::string(kExecutorStopping));
    state.shell_groups[leader] = ShellGroup{identity->started_sec, identity->started_usec, false};
    return ok();
  });
}

// Marks the group killed once the signal is sent or nobody is left to receive it. Both callers
// hold the binding's lock, which guards `group`.
Result<void> kill_shell_group(pid_t pgid, ShellGroup& group) {
  // Makes a repeated call harmless, such as the exit clean-up after a termination that timed out.
  if (group.killed) return ok();
  auto leader = QV_TRY(inspect_process(pgid));
  bool populated = false;
  if (leader && !leader->zombie) {
    if (!leader->same_process(group.started_sec, group.started_usec) || leader->pgid != pgid) {
      return fail(std::string(kIdentityChanged));
    }
    populated = true;
  } else {
    // A group can outlive its leader, so with the leader gone or a zombie the members are looked
    // up one by one, and zombies or processes that changed group are passed over.
    for (pid_t pid : QV_TRY(list_group_pids(pgid))) {
      auto member = QV_TRY(inspect_process(pid));
      if (!member || member->zombie || member->pgid != pgid) continue;
      // A new process under the old leader's id is not the guardian.
      if (pid == pgid) return fail(std::string(kIdentityChanged));
      populated = true;
    }
  }
  // The negative id addresses the whole group. ESRCH means the group emptied after the check,
  // which is as good as killed.
  if (populated && ::kill(-pgid, SIGKILL) != 0 && errno != ESRCH) return fail_errno(errno);
  group.killed = true;
  return ok();
}

Result<void> terminate_shell_descendants(ExecutorBinding& binding, pid_t pgid,
                                         const ShellWaitLimits& limits) {
  // Three outcomes: an error when the kill was refused or failed, false when the group is not
  // registered, true when there is a group to wait for.
  auto signalled = binding.with([&](ExecutorBinding::State& state) -> Result<bool> {
    auto entry = state.shell_groups.find(pgid);
    if (entry == state.shell_groups.end()) return false;
    QV_TRY_VOID(kill_shell_group(pgid, entry->second));
    return true;
  });
  if (!signalled) return fail(signalled.error());
  if (!*signalled) return ok();
  auto wait = running_under_ci() ? limits.group_wait_ci : limits.group_wait;
  const Clock& clock = *limits.clock;
  auto deadline = clock.monotonic_now() + wait;
  while (QV_TRY(shell_group_alive(pgid))) {
    sleep_through(clock, limits.poll);
    if (clock.monotonic_now() >= deadline) return fail(std::string(kDescendantsRemain));
  }
  // Forgotten only once the group is seen to be gone. After a timeout the entry stays, so a later
  // call waits for it again without a second signal.
  binding.with([&](ExecutorBinding::State& state) { state.shell_groups.erase(pgid); });
  return ok();
}

Result<void> confirm_shell_cleanup(ExecutorBinding& binding) {
  return binding.with([](ExecutorBinding::State& state) -> Result<void> {
    if (state.cleanup_unconfirmed) return fail(std::string(kCleanupUnconfirmed));
    return ok();
  });
}

void mark_binding_closing(ExecutorBinding& binding) {
  binding.with([](ExecutorBinding::State& state) { state.closing = true; });
}

}  // namespace quorvel::harness
