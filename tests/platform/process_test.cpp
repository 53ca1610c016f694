/*
 * Runs real programs such as sh, cat and env and checks exit status, captured output, error text
 * and which processes are left behind. The Run tests hand a Command to `run`, mostly through a
 * helper that turns a failure into a test failure, while the Child tests keep the handle from
 * `spawn` and drive its pipes, waits and kills directly. What became of a process is checked from
 * outside, through /proc and waitpid. The waitpid check covers the whole test process, so a child
 * left over from one test would show up in another.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process/child.h"
#include "platform/process/run.h"
#include "testing/temp_dir.h"

namespace quorvel::process {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::wait_until;

Command shell(const std::string& script) { return Command("sh").args({"-c", script}); }

Output run_ok(Command command, const RunOptions& options = {}) {
  // A failed run is recorded and an empty Output returned, so the caller goes on with its own
  // expectations instead of dereferencing a missing result.
  auto output = run(std::move(command), options);
  EXPECT_TRUE(output.has_value()) << (output ? "" : output.error().chain());
  return output ? *output : Output{};
}

// Dead: no longer in /proc, or a zombie waiting for a parent that is not us.
bool process_dead(pid_t pid) {
  auto stat = testing::read_file(fmt::format("/proc/{}/stat", pid));
  if (stat.empty()) return true;
  // The state letter follows the parenthesised name: in "12 (sleep) Z 1" the match is at the
  // closing bracket, and two further on is 'Z'.
  auto state = stat.find(") ");
  return state != std::string::npos && (stat[state + 2] == 'Z' || stat[state + 2] == 'X');
}

bool has_unreaped_children() {
  int raw = 0;
  // waitpid gives 0 for children that still run, a pid for a zombie (which this call then reaps),
  // and -1 when there are no children at all. So a child left running counts too.
  return ::waitpid(-1, &raw, WNOHANG) >= 0;
}

void write_script(const std::filesystem::path& path, const std::string& body, bool executable) {
  testing::write_file(path, "#!/bin/sh\n" + body + "\n");
  // Without any execute bit the exec is refused even for root, so the "not executable" case does
  // not depend on who runs the tests.
  std::filesystem::permissions(
      path, executable ? std::filesystem::perms::owner_all
                       : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Run, ReportsExitCodesAndTerminatingSignals) {
  struct Case {
    std::string script;
    ExitStatus expected;
    std::string description;
  };
  const Case cases[] = {
      {"exit 0", {.code = 0, .signal = std::nullopt}, "exit status 0"},
      {"exit 3", {.code = 3, .signal = std::nullopt}, "exit status 3"},
      {"kill -TERM $$", {.code = std::nullopt, .signal = SIGTERM}, "signal 15 (Terminated)"},
      {"kill -KILL $$", {.code = std::nullopt, .signal = SIGKILL}, "signal 9 (Killed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto output = run_ok(shell(c.script));
    EXPECT_EQ(output.status, c.expected);
    EXPECT_EQ(output.status.describe(), c.description);
    // An empty code never equals 0, so death by a signal is expected to be no success.
    EXPECT_EQ(output.success(), c.expected.code == 0);
  }
}

TEST(Run, CapturesBothStreamsAndCutsEachAtItsCapWhileDrainingTheRest) {
  // The script reaches printf and exit 4 only once head has written all 10,000,000 bytes, so
  // output past the cap of 1000 still has to be read.
  auto output = run_ok(shell("head -c 10000000 /dev/zero; printf 'warning' >&2; exit 4"),
                       {.standard_output_limit = 1000, .standard_error_limit = 4});
  EXPECT_EQ(output.status.code, 4);  // not blocked on a full pipe, not killed by SIGPIPE
  EXPECT_EQ(output.standard_output, std::string(1000, '\0'));
  EXPECT_TRUE(output.standard_output_truncated);
  EXPECT_EQ(output.standard_error, "warn");
  EXPECT_TRUE(output.standard_error_truncated);

  // Output that just fills its cap is not truncated: 3 bytes against a limit of 3.
  auto exact = run_ok(shell("printf abc; printf de >&2"),
                      {.standard_output_limit = 3, .standard_error_limit = 3});
  EXPECT_EQ(exact.standard_output, "abc");
  EXPECT_FALSE(exact.standard_output_truncated);
  EXPECT_EQ(exact.standard_error, "de");
  EXPECT_FALSE(exact.standard_error_truncated);
}

TEST(Run, FeedsStandardInputLargerThanAPipeAndSurvivesAChildThatNeverReads) {
  std::string input;
  // Counting lines make a lost, repeated or swapped chunk visible. As cat echoes while it reads,
  // input and output must move together, or both sides would stall on full pipes.
  for (int i = 0; input.size() < 1'000'000; ++i) input += std::to_string(i) + "\n";
  auto echoed = run_ok(Command("cat"), {.input = input});
  EXPECT_EQ(echoed.standard_output, input);
  EXPECT_TRUE(echoed.success());

  // Writing to a child that exits without reading must not raise SIGPIPE here.
  auto ignored = run_ok(shell("exit 0"), {.input = input});
  EXPECT_TRUE(ignored.success());
}

TEST(Run, TimeLimitKillsTheWholeProcessGroup) {
  auto started = std::chrono::steady_clock::now();
  // The shell prints the pid of its background sleep and then waits, so both are alive at the
  // limit and the sleep also holds the output pipe open.
  auto output = run_ok(shell("sleep 100 & echo $!; wait"), {.time_limit = 300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(output.timed_out);
  EXPECT_FALSE(output.success());
  EXPECT_EQ(output.status.signal, SIGKILL);
  pid_t grandchild = std::atoi(output.standard_output.c_str());
  ASSERT_GT(grandchild, 0);
  // The grandchild is not ours to wait for, so its end can only be polled for.
  EXPECT_TRUE(wait_until([&] { return process_dead(grandchild); }));

  // A leader that closed its pipes but keeps running is bounded too.
  auto silent = run_ok(shell("exec >/dev/null 2>&1; sleep 100"), {.time_limit = 300ms});
  // Both pipes reach end of file long before the sleep is over, so the limit has to cover the wait
  // for the exit as well.
  EXPECT_TRUE(silent.timed_out);
  EXPECT_FALSE(has_unreaped_children());
}

TEST(Run, StopTokenKillsTheChildAndEndsWithAnError) {
  TempDir dir;
  std::stop_source stop;
  std::thread stopper([&] {
    // Stopping only once the marker file exists makes sure the script is already running.
    wait_until([&] { return std::filesystem::exists(dir / "started"); });
    stop.request_stop();
  });
  auto output =
      run(shell("touch started; sleep 100").current_dir(dir.path()), {.stop = stop.get_token()});
  // Joined before the first ASSERT, which may return from the test: destroying a joinable thread
  // would terminate the program.
  stopper.join();
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().text(), kRunStoppedError);
  EXPECT_FALSE(has_unreaped_children());
}

TEST(Run, TheChildGetsExactlyTheGivenEnvironment) {
  auto only = run_ok(Command("env").environment(Environment::empty().set("ONLY", "1")));
  EXPECT_EQ(only.standard_output, "ONLY=1\n");

  ::setenv("QV_SCRUB_TOKEN", "secret", 1);
  ::setenv("QV_SCRUB_OTHER", "secret", 1);
  ::setenv("QV_KEEP", "kept", 1);
  Command command("env");
  command.environment().remove_if_prefix("QV_SCRUB_").set("ADDED", "a=b");
  command.env_remove("HOME");
  ::unsetenv("QV_SCRUB_TOKEN");
  ::unsetenv("QV_SCRUB_OTHER");
  ::unsetenv("QV_KEEP");
  // The variables are already unset here, so QV_KEEP can reach the child only if the command took
  // its copy of the environment earlier.
  auto scrubbed = run_ok(command).standard_output;
  EXPECT_EQ(scrubbed.find("QV_SCRUB_"), std::string::npos);
  EXPECT_EQ(scrubbed.find("\nHOME="), std::string::npos);
  EXPECT_NE(scrubbed.find("QV_KEEP=kept\n"), std::string::npos);
  EXPECT_NE(scrubbed.find("ADDED=a=b\n"), std::string::npos);
}

TEST(Run, RunsInTheGivenWorkingDirectory) {
  TempDir dir;
  auto output = run_ok(Command("pwd").current_dir(dir.path()));
  EXPECT_EQ(output.standard_output, std::filesystem::canonical(dir.path()).string() + "\n");

  auto missing = run(Command("pwd").current_dir(dir / "missing"));
  ASSERT_FALSE(missing.has_value());
  // ENOENT alone could also mean a missing program, so the text has to name the directory.
  EXPECT_NE(missing.error().text().find((dir / "missing").string()), std::string::npos);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

TEST(Spawn, ProgramsThatCannotRunFailWithTheSystemsTextAndLeaveNoZombie) {
  TempDir dir;
  write_script(dir / "plain", "exit 0", false);
  write_script(dir / "tool", "echo tool ran", true);
  std::filesystem::create_directory(dir / "folder");
  // Relative lookups would resolve against this process's own directory.
  struct InDirectory {
    // Initialised before the constructor body runs, so it holds the directory from before the
    // change.
    std::filesystem::path previous = std::filesystem::current_path();
    explicit InDirectory(const std::filesystem::path& to) { std::filesystem::current_path(to); }
    ~InDirectory() { std::filesystem::current_path(previous); }
  };
  // Declared after `dir`, so an early return from an ASSERT leaves the directory before it is
  // removed. The optional allows leaving it sooner, by reset.
  std::optional<InDirectory> in_dir(std::in_place, dir.path());

  struct Case {
    std::string name;
    Command command;
    std::string text;
  };
  Case cases[] = {
      {"bare name not on PATH", Command("quorvel-no-such-program"),
       "No such file or directory (os error 2)"},
      {"explicit missing path", Command((dir / "missing").string()),
       "No such file or directory (os error 2)"},
      {"not executable", Command((dir / "plain").string()), "Permission denied (os error 13)"},
      {"a folder", Command((dir / "folder").string()), "Permission denied (os error 13)"},
      // Empty and relative entries never mean the current directory.
      {"empty PATH entries", Command("tool").env("PATH", ":"),
       "No such file or directory (os error 2)"},
      {"relative PATH entries", Command("tool").env("PATH", ".:./"),
       "No such file or directory (os error 2)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn(c.command);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().text(), c.text);
    EXPECT_FALSE(has_unreaped_children());
  }
  in_dir.reset();

  // The lookup has to get past a relative and an empty entry to the absolute one, where the tool
  // is.
  auto found = run_ok(Command("tool").env("PATH", "relative::" + dir.path().string()));
  EXPECT_EQ(found.standard_output, "tool ran\n");

  // The explicit length 3 keeps the NUL and the 'b'; built from the literal alone, the string
  // would end after "a".
  auto with_nul = spawn(Command("echo").arg(std::string("a\0b", 3)));
  ASSERT_FALSE(with_nul.has_value());
  EXPECT_EQ(with_nul.error().text(), "argument 1 of echo contains a NUL byte");
}

TEST(Spawn, TheChildSeesNoOtherDescriptorsDefaultSignalsAndAnEmptyMask) {
  // A descriptor opened without close-on-exec, as other libraries may do.
  int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
  // F_DUPFD picks the lowest free number from 100 up and leaves close-on-exec off, so a plain exec
  // would pass the descriptor on.
  ASSERT_GE(leaked, 100);
  auto fds = run_ok(Command("ls").arg("/proc/self/fd"));
  ::close(leaked);
  EXPECT_EQ(fds.standard_output.find(std::to_string(leaked)), std::string::npos)
      << fds.standard_output;

  // Ignored and blocked signals here must not be so in the child.
  auto previous_handler = std::signal(SIGPIPE, SIG_IGN);
  sigset_t term, previous_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Both an ignored signal and the mask survive exec. With SIGTERM still blocked, the second
  // script would run on to its exit 0.
  pthread_sigmask(SIG_BLOCK, &term, &previous_mask);
  auto pipe_output = run_ok(shell("yes | head -c 1"));
  auto killed = run_ok(shell("kill -TERM $$; exit 0"));
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  std::signal(SIGPIPE, previous_handler);

  EXPECT_EQ(pipe_output.standard_output, "y");
  EXPECT_EQ(pipe_output.standard_error, "");  // `yes` died of SIGPIPE, no "Broken pipe"
  EXPECT_EQ(killed.status.signal, SIGTERM);
}

TEST(Child, TalksLineByLineThroughItsPipes) {
  auto child = spawn(shell("while read line; do echo \"got $line\"; done; echo finished >&2")
                         .standard_input(Stdio::pipe));
  ASSERT_TRUE(child.has_value()) << child.error().chain();
  auto input = child->take_stdin();
  auto output = child->take_stdout();
  auto errors = child->take_stderr();
  ASSERT_TRUE(input && output && errors);
  // Each pipe end is handed out once; a second take is empty.
  EXPECT_FALSE(child->take_stdin().has_value());

  ASSERT_TRUE(input->write_all("first\nsecond\n"));
  EXPECT_EQ(output->read_line().value(), "got first");
  EXPECT_EQ(output->read_line().value(), "got second");
  // Closing our end gives the shell's read loop end of file, and only then does it print
  // "finished" and exit.
  input->close();
  // End of output is a successful read holding no line, distinct from a read error.
  EXPECT_EQ(output->read_line().value(), std::nullopt);
  EXPECT_EQ(errors->read_to_end().value(), "finished\n");
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(child->wait().value(), *status);  // a second wait gives the same
}

TEST(Child, ClosingOneChildsInputIsNotHeldOpenByAnother) {
  auto reader = spawn(Command("cat").standard_input(Stdio::pipe));
  ASSERT_TRUE(reader.has_value());
  // Started while our end of the reader's input is open: if it inherited a copy, cat would never
  // see end of file.
  auto bystander = spawn(Command("sleep").arg("100"));
  ASSERT_TRUE(bystander.has_value());
  reader->take_stdin()->close();
  auto status = reader->wait_for(10s);
  // This only says that waiting did not fail; running out of the 10 seconds is an empty optional
  // inside the result.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->value_or(ExitStatus{}).code, 0);
}

TEST(Child, DroppingTheHandleKillsTheGroupAndReapsTheLeader) {
  pid_t leader = 0;
  pid_t grandchild = 0;
  {
    auto child = spawn(shell("sleep 100 & echo $!; wait"));
    ASSERT_TRUE(child.has_value());
    leader = child->pid();
    // Reading the pid also makes sure the grandchild exists before the handle is dropped.
    auto line = child->take_stdout()->read_line();
    ASSERT_TRUE(line && *line);
    grandchild = std::atoi((*line)->c_str());
    ASSERT_GT(grandchild, 0);
    // The group id is the leader's pid, so one signal to the group reaches both.
    EXPECT_EQ(::getpgid(grandchild), leader);
  }
  EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_TRUE(wait_until([&] { return process_dead(grandchild); }));
}

TEST(Child, KillFromAnotherThreadEndsAWaitInProgress) {
  auto child = spawn(Command("sleep").arg("100"));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->wait_for(50ms).value(), std::nullopt);
  EXPECT_EQ(child->try_wait().value(), std::nullopt);

  std::optional<ExitStatus> waited;
  // Nothing orders the wait against the kill below, so either may come first and both must end
  // with SIGTERM. A failed wait becomes a default status, which the signal check then rejects.
  std::thread waiter([&] { waited = child->wait().value_or(ExitStatus{}); });
  ASSERT_TRUE(child->kill_group(SIGTERM));
  waiter.join();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->signal, SIGTERM);
  // Once reaped, the pid may belong to an unrelated process, so a late kill must succeed without
  // signalling.
  EXPECT_TRUE(child->kill_group());  // after the reap: nothing is sent
}

}  // namespace
}  // namespace quorvel::process
