/*
 * Checks, on real child processes, how an executor's process and its shell groups are recorded,
 * refused and killed. An ExecutorBinding holds the shared state, reached through with(); the
 * registry ties one process to it, and the shell group functions add and end process groups by
 * their leader's id. A leader is recognised by its start time as well as its id, because the
 * system hands ids out again. Stopping comes last in a registry's life: it calls the stop hooks,
 * waits out a grace, kills what remains, and refuses later registrations.
 */
#include "harness/executor_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>

#include "platform/process/child.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

// Sleeps far longer than a test takes, so within a test the child ends only by a signal.
process::Child spawn_sleep() {
  auto child = process::spawn(process::Command("sleep")
                                  .arg("300")
                                  .standard_output(process::Stdio::null)
                                  .standard_error(process::Stdio::null));
  EXPECT_TRUE(child) << child.error().chain();
  return std::move(*child);
}

// A zombie counts as gone: it has died and only waits to be reaped. A failed inspection counts as
// not gone, so callers that poll go on trying.
bool gone(pid_t pid) {
  auto identity = inspect_process(pid);
  return identity && (!*identity || (*identity)->zombie);
}

TEST(ExecutorRegistry, RegistrationRefusals) {
  ExecutorRegistry registry;
  auto binding = std::make_shared<ExecutorBinding>();

  auto done = process::spawn(process::Command("true").standard_output(process::Stdio::null));
  ASSERT_TRUE(done);
  pid_t reaped = done->pid();
  // Waiting reaps the child, after which its id names no process. The refusal that follows must
  // leave the binding free, since it is used again below.
  ASSERT_TRUE(done->wait());
  EXPECT_EQ(registry.register_process(binding, reaped).error().text(), kExitedBeforeRegistration);

  auto first = spawn_sleep();
  ASSERT_TRUE(registry.register_process(binding, first.pid()));
  auto second = spawn_sleep();
  EXPECT_EQ(registry.register_process(binding, second.pid()).error().text(), kAlreadyBound);
  EXPECT_EQ(binding->with([](auto& state) { return state.process->pid; }), first.pid());
  // Neither refused registration left an entry behind.
  EXPECT_EQ(registry.size(), 1u);
}

TEST(ExecutorRegistry, AZombieRegistersMarkedAsOne) {
  ExecutorRegistry registry;
  auto binding = std::make_shared<ExecutorBinding>();
  auto child = process::spawn(process::Command("true").standard_output(process::Stdio::null));
  ASSERT_TRUE(child);
  // The child is deliberately not waited for, as that would remove the zombie this test needs.
  ASSERT_TRUE(testing::wait_until([&] {
    auto identity = inspect_process(child->pid());
    return identity && *identity && (*identity)->zombie;
  }));
  ASSERT_TRUE(registry.register_process(binding, child->pid()));
  EXPECT_TRUE(binding->with([](auto& state) { return state.process->zombie; }));
}

TEST(ExecutorRegistry, RegisteringWhileExitingKillsTheChild) {
  ExecutorRegistry registry;
  ASSERT_TRUE(registry.stop_agent_shells());  // nothing registered: returns at once
  auto child = spawn_sleep();
  auto refused = registry.register_process(std::make_shared<ExecutorBinding>(), child.pid());
  EXPECT_EQ(refused.error().text(), kAppExiting);
  auto status = child.wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
}

TEST(ShellGroups, AReusedLeaderIdIsNeverSignalled) {
  auto child = spawn_sleep();
  ShellGroup forged{1, 0, false};  // another start time than the real leader's
  auto refused = kill_shell_group(child.pid(), forged);
  EXPECT_EQ(refused.error().text(), kIdentityChanged);
  EXPECT_FALSE(forged.killed);
  // The star unwraps the result; the empty value inside means there is no exit status yet, so the
  // child still runs.
  EXPECT_FALSE(*child.try_wait());
}

TEST(ShellGroups, TerminateKillsTheWholeGroupAndForgetsIt) {
  // A leader that has exited while its group member lives on.
  auto shell = process::spawn(process::Command("sh").args({"-c", "sleep 300 & echo $!; exit 0"}));
  ASSERT_TRUE(shell);
  pid_t pgid = shell->pid();
  auto output = shell->take_stdout();
  // Reads one line and not to the end: the background sleep inherits the pipe and would hold it
  // open for 300 seconds.
  auto member_line = output->read_line();
  ASSERT_TRUE(member_line && *member_line);
  pid_t member = std::stoi(**member_line);
  ExecutorBinding binding;
  // The start time has to be read before the wait below, because a reaped leader can no longer be
  // inspected.
  auto leader = inspect_process(pgid);
  ASSERT_TRUE(leader && *leader);
  binding.with([&](auto& state) {
    state.shell_groups[pgid] = ShellGroup{(*leader)->started_sec, (*leader)->started_usec, false};
  });
  ASSERT_TRUE(shell->wait());  // the leader is gone, the member is not
  ASSERT_TRUE(*shell_group_alive(pgid));
  ASSERT_TRUE(terminate_shell_descendants(binding, pgid));
  EXPECT_TRUE(gone(member));
  EXPECT_TRUE(binding.with([](auto& state) { return state.shell_groups.empty(); }));
  // Not registered (any more): nothing to do.
  EXPECT_TRUE(terminate_shell_descendants(binding, pgid));
}

TEST(ShellGroups, RegistrationChecksTheLeaderAndRefusesAClosingExecutor) {
  ExecutorBinding binding;
  auto child = spawn_sleep();  // leads its own group
  ASSERT_TRUE(register_shell_group(binding, child.pid()));
  EXPECT_FALSE(register_shell_group(binding, 0x3fffffff));
  mark_binding_closing(binding);
  // The same child was accepted a moment ago, so only the closing mark can cause this refusal.
  EXPECT_EQ(register_shell_group(binding, child.pid()).error().text(), kExecutorStopping);
  binding.with([](auto& state) { state.cleanup_unconfirmed = true; });
  EXPECT_EQ(confirm_shell_cleanup(binding).error().text(), kCleanupUnconfirmed);
}

TEST(ExitCleanup, AsksPolitelyThenKillsChildrenAndGroups) {
  ExecutorRegistry registry;
  auto polite = spawn_sleep();
  auto stubborn = spawn_sleep();
  auto group_leader = spawn_sleep();
  auto asked = std::make_shared<ExecutorBinding>();
  auto ignores = std::make_shared<ExecutorBinding>();
  pid_t polite_pid = polite.pid();
  asked->with(
      [&](auto& state) { state.stop_hook = [polite_pid] { ::kill(polite_pid, SIGTERM); }; });
  ignores->with([](auto& state) { state.stop_hook = [] {}; });
  ASSERT_TRUE(registry.register_process(asked, polite.pid()));
  ASSERT_TRUE(registry.register_process(ignores, stubborn.pid()));
  ASSERT_TRUE(register_shell_group(*ignores, group_leader.pid()));

  auto clock = std::make_shared<ManualClock>();
  ShellWaitLimits limits;
  limits.clock = clock;
  // Runs on another thread because it sleeps on the manual clock, which this thread has to
  // advance.
  auto cleanup = std::async(std::launch::async, [&] { return registry.stop_agent_shells(limits); });
  // The grace lasts while the stubborn child lives on, even once the polite
  // one has gone; then the kills' confirmation polls until both are gone.
  EXPECT_TRUE(testing::wait_until([&] { return gone(polite_pid); }));
  // Advancing only once the cleanup is asleep makes sure that the whole grace is counted from its
  // sleep.
  EXPECT_TRUE(clock->await_sleepers(1, std::chrono::seconds(5)));
  EXPECT_TRUE(ignores->with([](auto& state) { return !state.closing; }));
  clock->advance(limits.exit_grace);
  // How many polls the kills need depends on the system, so the clock moves one poll at a time,
  // and only when the cleanup sleeps again.
  while (cleanup.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (clock->await_sleepers(1, std::chrono::milliseconds(10))) clock->advance(limits.poll);
  }
  ASSERT_TRUE(cleanup.get());
  // The signals tell the paths apart: SIGTERM came from the hook, SIGKILL from the cleanup after
  // the grace.
  EXPECT_EQ(polite.wait()->signal, SIGTERM);
  EXPECT_EQ(stubborn.wait()->signal, SIGKILL);
  EXPECT_EQ(group_leader.wait()->signal, SIGKILL);
  EXPECT_TRUE(ignores->with([](auto& state) { return state.closing; }));
}

}  // namespace
}  // namespace quorvel::harness
