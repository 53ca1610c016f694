/*
 * Runs real child processes through run_captured_command and checks what comes back: the output on
 * success, or an error whose chain may carry what the child wrote to its error stream. Most cases
 * are small scripts wrapped by the shell helper, and the time limit cases shorten a copy of the
 * default limits. Scripts report process ids through a file in a temporary directory, so the tests
 * can look for survivors after the call. The path source and the environment belong to the whole
 * process, so the test that changes them puts them back before it asserts.
 */
#include "sandbox/output/captured_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "../../testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The script travels as one argument after -c, so it needs quoting for the shell only. Without
// input the child's standard input is left to run_captured_command.
CapturedCommand shell(std::string script, std::optional<std::string> input = std::nullopt) {
  return CapturedCommand{.input = std::move(input),
                         .program = "/bin/sh",
                         .arguments = {"-c", std::move(script)},
                         .working_directory = fs::temp_directory_path()};
}

// Both limits are inclusive: 32 * 1024 * 1024 = 33554432 bytes of output pass and one more fails,
// and likewise 65536 and 65537 bytes of diagnostics.
TEST(CapturedCommand, OutputAndDiagnosticsAreBoundedAtTheirLimits) {
  const struct {
    std::string script;
    std::optional<std::string> error;  // none: success
    // Checked on success only; the 0 in the failing rows is a filler.
    std::size_t output_size;
  } cases[] = {
      {"head -c 33554432 /dev/zero", std::nullopt, 33554432},
      {"head -c 33554433 /dev/zero",
       "Artifact inventory exceeds the supported 32 MiB snapshot limit", 0},
      // Diagnostics at their limit are dropped on success.
      {"head -c 65536 /dev/zero >&2; printf ok", std::nullopt, 2},
      {"head -c 65537 /dev/zero >&2; printf ok", "Artifact diagnostics exceed limit", 0},
  };
  for (const auto& c : cases) {
    auto result = run_captured_command(shell(c.script));
    if (!c.error) {
      ASSERT_TRUE(result) << c.script << ": " << result.error().chain();
      EXPECT_EQ(result->size(), c.output_size) << c.script;
    } else {
      ASSERT_FALSE(result) << c.script;
      EXPECT_EQ(result.error().chain(), *c.error) << c.script;
    }
  }
}

TEST(CapturedCommand, AnEndlessWriterIsStoppedAtTheLimitNotAtTheTimeLimit) {
  const auto started = Clock::now();
  // The script never ends by itself, so only a limit can end the call, and the error text tells
  // which one did. With exec, cat takes the shell's place and is the direct child.
  auto endless = run_captured_command(shell("exec cat /dev/zero"));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().text(), capture_limits.output_exceeded);
  auto noisy = run_captured_command(shell("exec cat /dev/zero >&2"));
  ASSERT_FALSE(noisy);
  EXPECT_EQ(noisy.error().text(), capture_limits.diagnostics_exceeded);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
}

TEST(CapturedCommand, FailuresCarryTheDiagnosticsUntrimmed) {
  auto failed = run_captured_command(shell("printf 'bad\\n' >&2; exit 2"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Artifact inspection failed");
  // The chain adds the diagnostics after a colon, final newline included.
  EXPECT_EQ(failed.error().chain(), "Artifact inspection failed: bad\n");

  // The octal 377 is the byte 0xFF, which is never valid UTF-8, so it comes back as U+FFFD, the
  // bytes EF BF BD. The child dies by a signal here and gets the same message as one with a bad
  // exit code.
  auto invalid = run_captured_command(shell("printf 'x\\377y' >&2; kill -9 $$"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().chain(), "Artifact inspection failed: x\xEF\xBF\xBDy");

  CapturedCommand missing = shell("");
  missing.program = "/nonexistent/program";
  auto not_started = run_captured_command(missing);
  ASSERT_FALSE(not_started);
  EXPECT_NE(not_started.error().chain().find("No such file or directory (os error 2)"),
            std::string::npos)
      << not_started.error().chain();
}

TEST(CapturedCommand, TheTimeLimitKillsTheChildWhetherItPrintsOrNot) {
  quorvel::testing::TempDir dir;
  CaptureLimits limits = capture_limits;
  limits.time_limit = std::chrono::milliseconds(300);
  // Still holding its pipes, then with them closed (the wait for its exit).
  for (const char* tail : {"exec sleep 30", "exec >&- 2>&-; exec sleep 30"}) {
    const fs::path pid_file = dir / "pid";
    const auto started = Clock::now();
    // The shell writes its own id, and exec keeps that id, so the file names the sleep that must
    // be killed.
    auto result =
        run_captured_command(shell("echo $$ > '" + pid_file.string() + "'; " + tail), limits);
    ASSERT_FALSE(result) << tail;
    EXPECT_EQ(result.error().chain(), "Artifact inspection timed out") << tail;
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10)) << tail;
    const pid_t pid = std::stoi(quorvel::testing::read_file(pid_file));
    errno = 0;
    // Signal 0 only tests whether the process exists. A zombie would still be found, so ESRCH
    // shows that the child was also reaped before the call returned.
    EXPECT_EQ(::kill(pid, 0), -1) << tail;
    EXPECT_EQ(errno, ESRCH) << tail;
  }
}

// Gone, or a zombie waiting for whoever adopted it.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The line reads like "42 (sleep) Z 1", and the name may itself hold parentheses or spaces. The
  // state is therefore taken two characters after the last closing one.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(CapturedCommand, TheTimeLimitKillsWhatTheChildStartedToo) {
  quorvel::testing::TempDir dir;
  CaptureLimits limits = capture_limits;
  limits.time_limit = std::chrono::milliseconds(300);
  const fs::path pid_file = dir / "pid";
  // The background sleep starts before the shell closes its own streams, so it still holds the
  // pipes while the shell waits.
  auto result = run_captured_command(
      shell("sleep 30 & echo $! > '" + pid_file.string() + "'; exec >&- 2>&-; wait"), limits);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "Artifact inspection timed out");
  const pid_t grandchild = std::stoi(quorvel::testing::read_file(pid_file));
  // The killed shell can't reap its child, so another process does, at a time of its own; hence
  // the polling. The 20 seconds stay below the sleep's 30, so a sleep that merely ran out can't
  // pass for a killed one.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!process_ended(grandchild) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(process_ended(grandchild));
}

TEST(CapturedCommand, InputIsWrittenWhileOutputIsReadAndAbsentInputIsAnEmptyStream) {
  // Far more than a pipe holds. Writing all of it before reading would block both sides: cat on
  // its full output, the parent on its full input.
  std::string input(4 * 1024 * 1024, 'i');
  input.back() = '!';
  // cat fills its output pipe long before its input is all written.
  auto echoed = run_captured_command(shell("cat; cat >&2 </dev/null", input));
  ASSERT_TRUE(echoed) << echoed.error().chain();
  EXPECT_EQ(*echoed, input);

  // wc counts until the end of its input, so it would hang if the stream were left open.
  auto empty = run_captured_command(shell("wc -c"));
  ASSERT_TRUE(empty) << empty.error().chain();
  EXPECT_EQ(*empty, "0\n");
}

TEST(CapturedCommand, TheChildGetsTheAgentsPathTheDirectoryAndNoGitVariables) {
  quorvel::testing::TempDir dir;
  fs::create_directories(dir / "bin");
  // The form ${GIT_DIR-none} prints "none" only if the variable is unset; an empty one would print
  // nothing.
  quorvel::testing::write_file(
      dir / "bin" / "probe",
      "#!/bin/sh\necho \"${GIT_DIR-none} ${GIT_WORK_TREE-none} $HOME $QV_PROBE $(pwd)\"\n"
      "echo \"$PATH\"\n");
  fs::permissions(dir / "bin" / "probe", fs::perms::owner_all);
  ::setenv("GIT_DIR", "/elsewhere/.git", 1);
  ::setenv("GIT_WORK_TREE", "/elsewhere", 1);
  ::setenv("QV_PROBE", "kept", 1);
  const std::string agent_path = (dir / "bin").string() + ":/usr/bin:/bin";
  set_captured_command_path_source([&] { return std::optional(agent_path); });

  // The bare name is found on the child's PATH, not on this process's.
  CapturedCommand probe{
      .input = std::nullopt, .program = "probe", .arguments = {}, .working_directory = dir.path()};
  auto seen = run_captured_command(probe);
  // The source refers to the local agent_path, and a failed ASSERT leaves the function at once.
  // Clearing it first keeps later tests from calling it with that string gone.
  set_captured_command_path_source(nullptr);
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  ::unsetenv("QV_PROBE");
  ASSERT_TRUE(seen) << seen.error().chain();
  EXPECT_EQ(*seen, "none none " + std::string(std::getenv("HOME")) + " kept " +
                       fs::canonical(dir.path()).string() + "\n" + agent_path + "\n");

  // Without an agent the inherited PATH stands.
  auto inherited = run_captured_command(shell("printf %s \"$PATH\""));
  ASSERT_TRUE(inherited);
  EXPECT_EQ(*inherited, std::getenv("PATH"));
}

}  // namespace
}  // namespace quorvel::sandbox
