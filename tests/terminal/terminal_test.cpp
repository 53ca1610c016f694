// Terminals with real pseudo-terminals and real shells.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "terminal/terminal_state.h"
#include "terminal_fixture.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::terminal {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::TempDir;
using quorvel::testing::wait_until;
using testing::Recorder;
using testing::ScopedEnv;
using testing::write_script;

class TerminalTest : public ::testing::Test {
 protected:
  std::uint32_t open(TerminalOptions options = {}, std::optional<std::string> cwd = {}) {
    const std::uint32_t id = state_.take_id();
    auto opened = state_.open(id, 80, 24, cwd.value_or(dir_.path().string()), recorder_.channels(),
                              std::move(options));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
    return id;
  }

  // Acknowledges everything received so far.
  void acknowledge(std::uint32_t id) {
    if (auto session = state_.get_terminal(id))
      (void)(*session)->output->acknowledge(recorder_.total());
  }

  // Waits (acknowledging as the interface would) until the output holds `text`.
  bool wait_for_text(std::uint32_t id, const std::string& text,
                     std::chrono::milliseconds deadline = 15s) {
    return wait_until(
        [&] {
          acknowledge(id);
          return recorder_.text().find(text) != std::string::npos;
        },
        deadline);
  }
  bool wait_for_exit(std::uint32_t id, std::chrono::milliseconds deadline = 15s, bool ack = true) {
    return wait_until(
        [&] {
          if (ack) acknowledge(id);
          return recorder_.exit().has_value();
        },
        deadline);
  }
  void type(std::uint32_t id, const std::string& bytes) {
    auto session = state_.get_terminal(id);
    ASSERT_TRUE(session);
    auto& writer = *(*session)->writer;
    std::lock_guard lock(writer.mutex);
    ASSERT_TRUE(writer.value.write_all(bytes));
  }

  const std::filesystem::path home_ = quorvel::testing::test_home();
  TempDir dir_;
  Recorder recorder_;  // outlives the state, whose threads send to it
  TerminalState state_;
};

TerminalOptions with_shell(std::string shell) {
  TerminalOptions options;
  options.shell = std::move(shell);
  return options;
}

std::string osc(const std::string& body) { return "\x1b]" + body + "\x1b\\"; }

// The integration of each shell: prompt marks in order, OSC 7 with the
// folder percent-encoded, the exit status of commands, and `exit` ending
// the terminal with its code.
class ShellIntegrationTest : public TerminalTest,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(ShellIntegrationTest, MarksFoldersStatusesAndExit) {
  const std::string shell = GetParam();
  if (!testing::installed(shell.c_str())) GTEST_SKIP() << shell << " is not installed";
  const auto odd = dir_.path() / "a b" / "\xc3\xa9";
  std::filesystem::create_directories(odd);
  ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", dir_.path().string());
  const auto id = open(with_shell("/usr/bin/" + shell));

  ASSERT_TRUE(wait_for_text(id, osc("133;B"))) << recorder_.text();
  const std::string start = recorder_.text();
  // Before the first prompt: the status 0, the folder, then the prompt start.
  auto d = start.find(osc("133;D;0"));
  auto seven = start.find("\x1b]7;file://", d);
  auto a = start.find(osc("133;A"), seven);
  ASSERT_NE(d, std::string::npos) << start;
  ASSERT_NE(seven, std::string::npos) << start;
  ASSERT_NE(a, std::string::npos) << start;

  type(id, "cd 'a b/\xc3\xa9'\r");
  ASSERT_TRUE(wait_for_text(id, "/a%20b/%C3%A9" + std::string("\x1b\\"))) << recorder_.text();
  type(id, "false\r");
  ASSERT_TRUE(wait_for_text(id, osc("133;D;1"))) << recorder_.text();
  if (shell != "bash") {
    // zsh and fish report the command line, control characters as spaces,
    // at most 256 characters.
    // zsh takes a literal tab after Ctrl-V.
    type(id, std::string(shell == "zsh" ? "echo one\x16\tx " : "echo one x ") +
                 std::string(300, 'y') + "\r");
    ASSERT_TRUE(wait_for_text(id, osc("133;C;echo one x " + std::string(245, 'y'))))
        << recorder_.text();
  } else {
    EXPECT_NE(recorder_.text().find(osc("133;C")), std::string::npos);
  }
  type(id, "exit 3\r");
  ASSERT_TRUE(wait_for_exit(id));
  EXPECT_EQ(recorder_.exit(), 3);
  EXPECT_TRUE(wait_until([&] { return state_.size() == 0; }));
  EXPECT_EQ(state_.get_terminal(id).error().text(), kTerminalClosedError);
}

// Block mode: a prompt is blank lines and the B mark only (one line before
// the first command, two after), a command gets its C mark whole, and
// nothing of the scripts' own workings reaches the screen.
TEST_P(ShellIntegrationTest, BlockModePromptsAreBlankLinesAndACommandIsRecorded) {
  const std::string shell = GetParam();
  if (!testing::installed(shell.c_str())) GTEST_SKIP() << shell << " is not installed";
  ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", dir_.path().string());
  ScopedEnv blocks("QUORVEL_BLOCKS", "1");
  const auto id = open(with_shell("/usr/bin/" + shell));
  ASSERT_TRUE(wait_for_text(id, osc("133;B"))) << recorder_.text();
  // The output differs from the command line as the terminal echoes it.
  const std::string command = "printf 'made-%s\\n' 42";
  type(id, command + "\r");
  ASSERT_TRUE(wait_for_text(id, "made-42")) << recorder_.text();
  // The prompt after the command.
  ASSERT_TRUE(wait_until(
      [&] {
        acknowledge(id);
        const std::string text = recorder_.text();
        const std::size_t output = text.rfind("made-42");
        const std::size_t b = text.rfind(osc("133;B"));
        return output != std::string::npos && b != std::string::npos && b > output;
      },
      15s))
      << recorder_.text();
  const std::string text = recorder_.text();
  // Every mark is terminated, and the prompt shows no text of its own.
  EXPECT_EQ(text.find("_quorvel"), std::string::npos) << text;
  EXPECT_EQ(text.find("${"), std::string::npos) << text;
  const std::string command_mark = shell == "bash" ? osc("133;C") : osc("133;C;" + command);
  EXPECT_NE(text.find(command_mark), std::string::npos) << text;
  // The prompts: one blank line before the first command, two after one ran.
  auto blank_lines_before = [&](std::size_t b) {
    const std::size_t a = text.rfind(osc("133;A"), b);
    std::string between = text.substr(a + osc("133;A").size(), b - a - osc("133;A").size());
    return std::count(between.begin(), between.end(), '\n');
  };
  const std::size_t first = text.find(osc("133;B"));
  const std::size_t last = text.rfind(osc("133;B"));
  EXPECT_EQ(blank_lines_before(first), 1) << text;
  EXPECT_EQ(blank_lines_before(last), 2) << text;
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellIntegrationTest, ::testing::Values("bash", "zsh", "fish"));

TEST_F(TerminalTest, SourcingTheRcFileAgainInstallsNothingTwice) {
  const auto id = open(with_shell("/bin/bash"));
  ASSERT_TRUE(wait_for_text(id, osc("133;B")));
  auto rc = home_ / "shell-integration" / "bash" / "bashrc";
  type(id, ". '" + rc.string() +
               "'; printf 'count=%s\\n' \"$(printf '%s' \"$PS1\" | grep -o '133;B' | wc -l)\"\r");
  ASSERT_TRUE(wait_for_text(id, "count=1")) << recorder_.text();
}

TEST_F(TerminalTest, AFloodIsHeldAtTwoChunksAndResumesOnAcknowledgement) {
  const auto id = open(with_shell("/bin/bash"));
  ASSERT_TRUE(wait_for_text(id, osc("133;B")));
  type(id, "head -c 6000000 /dev/zero | tr '\\0' x; echo EN''D\r");
  auto session = *state_.get_terminal(id);
  // No acknowledgement: at most two chunks go out (one, when the reader
  // filled the limit before the flusher took any), then the reader stops at
  // the limit. Output that arrived after the last acknowledgement (the typed
  // line's echo) is not acknowledged, so the mark is read from the output.
  const std::uint64_t acknowledged = session->output->snapshot().acknowledged;
  ASSERT_TRUE(wait_until([&] {
    auto now = session->output->snapshot();
    return !now.boundaries.empty() &&
           now.pending + (now.sent - now.acknowledged) >= kMaxBufferedBytes - 16384;
  })) << session->output->snapshot().pending
      << " pending after\n"
      << recorder_.text().substr(0, 4096);
  std::this_thread::sleep_for(100ms);
  auto held = session->output->snapshot();
  EXPECT_GE(held.boundaries.size(), 1u);
  EXPECT_LE(held.boundaries.size(), 2u);
  EXPECT_LE(held.pending + (held.sent - held.acknowledged), kMaxBufferedBytes);
  EXPECT_EQ(held.acknowledged, acknowledged);
  const auto chunks = recorder_.chunk_count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder_.chunk_count(), chunks);
  // Acknowledging lets the rest through.
  ASSERT_TRUE(wait_for_text(id, "END\r\n", 30s));
  const std::string all = recorder_.text();
  EXPECT_GE(std::count(all.begin(), all.end(), 'x'), 6000000);
}

TEST_F(TerminalTest, DeviceQueriesAtStartAreAnsweredAndKeptFromTheInterface) {
  auto probe = write_script(dir_ / "bin" / "probe",
                            "stty raw -echo\n"
                            "printf '\\033[c'\n"
                            "reply=$(dd bs=1 count=7 2>/dev/null | od -An -c | tr -s ' ')\n"
                            "stty sane\n"
                            "printf 'reply:%s\\n' \"$reply\"\n"
                            "printf 'again\\033[c\\n'\n");
  const auto id = open(with_shell(probe.string()));
  ASSERT_TRUE(wait_for_exit(id));
  const std::string output = recorder_.text();
  EXPECT_EQ(output.find("\x1b[c"), output.find("again") + 5) << output;
  EXPECT_NE(output.find("reply: 033 [ ? 1 ; 2 c"), std::string::npos) << output;
  EXPECT_EQ(recorder_.exit(), 0);
}

TEST_F(TerminalTest, AShellThatEndsAtOnceLeavesNoEntry) {
  const auto id = open(with_shell("/bin/true"));
  ASSERT_TRUE(wait_for_exit(id));
  EXPECT_EQ(recorder_.exit(), 0);
  EXPECT_TRUE(wait_until([&] { return state_.size() == 0; }));
  EXPECT_FALSE(state_.get_terminal(id));
}

TEST_F(TerminalTest, ClosingAndLettingGoEndTheShellAndStillReportItsExit) {
  const auto first = open(with_shell("/bin/bash"));
  ASSERT_TRUE(wait_for_text(first, osc("133;B")));
  auto removed = state_.remove_terminal(first);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(close_terminal_session(removed));
  EXPECT_TRUE(close_terminal_session(removed));  // a second close does nothing more
  removed.reset();
  ASSERT_TRUE(wait_for_exit(first, 15s, false));
  EXPECT_EQ(recorder_.exit(), 129);  // hung up
  EXPECT_FALSE(state_.remove_terminal(first));

  // A shell that ignores the hang-up is ended after the grace period; the
  // record is simply let go here.
  Recorder second_recorder;
  const auto second = state_.take_id();
  ASSERT_TRUE(
      state_.open(second, 80, 24, dir_.path().string(), second_recorder.channels(),
                  with_shell(write_script(dir_ / "bin" / "stubborn",
                                          "trap '' HUP\necho ready\nwhile :; do sleep 1; done\n")
                                 .string())));
  ASSERT_TRUE(
      wait_until([&] { return second_recorder.text().find("ready") != std::string::npos; }));
  state_.remove_terminal(second).reset();
  EXPECT_TRUE(wait_until([&] { return second_recorder.exit().has_value(); }, 10s));
  EXPECT_EQ(second_recorder.exit(), 128 + 9);
}

// The page is gone (its channel refuses): the terminal closes as by
// `terminal_close`, so no shell is left blocked on output nobody reads.
// The channel goes once the prompt is up: a hang-up during the shell's
// start-up may wait on its rc file's subshells past the kill grace.
TEST_F(TerminalTest, ALostDataChannelClosesTheTerminal) {
  Recorder exits;
  auto channels = exits.channels();
  std::atomic<bool> gone = false;
  channels.on_data = [&gone, inner = channels.on_data](std::string data) -> Result<void> {
    if (gone) return fail("the page navigated");
    return inner(std::move(data));
  };
  const auto id = state_.take_id();
  ASSERT_TRUE(state_.open(id, 80, 24, dir_.path().string(), channels, with_shell("/bin/bash")));
  ASSERT_TRUE(wait_until(
      [&] {
        if (auto session = state_.get_terminal(id))
          (void)(*session)->output->acknowledge(exits.total());
        return exits.text().find(osc("133;B")) != std::string::npos;
      },
      15s));
  gone = true;
  type(id, "echo gone\r");
  ASSERT_TRUE(wait_until([&] { return exits.exit().has_value(); }));
  EXPECT_EQ(exits.exit(), 129);
  EXPECT_TRUE(wait_until([&] { return state_.size() == 0; }));
}

TEST_F(TerminalTest, CloseAllClosesEveryTerminalAndCountsThem) {
  EXPECT_EQ(state_.close_all_terminals(), 0u);
  for (int i = 0; i < 3; ++i) open(with_shell("/bin/bash"));
  EXPECT_EQ(state_.size(), 3u);
  EXPECT_EQ(state_.close_all_terminals(), 3u);
  EXPECT_EQ(state_.size(), 0u);
}

TEST_F(TerminalTest, UnacknowledgedOutputAfterTheExitTimesOutWithMinusOne) {
  auto talker = write_script(dir_ / "bin" / "talker", "printf 'last words\\n'\n");
  auto options = with_shell(talker.string());
  auto clock = std::make_shared<ManualClock>();
  options.limits.clock = clock;
  options.limits.drain_limit = 300ms;
  open(options);
  // The clock moves on whenever the terminal's threads wait on it (the
  // flusher's pause, the drain), until the exit.
  ASSERT_TRUE(wait_until(
      [&] {
        if (clock->await_sleepers(1, 1ms)) clock->advance(10ms);
        return recorder_.exit().has_value();
      },
      10s));
  EXPECT_EQ(recorder_.exit(), -1);
  EXPECT_NE(recorder_.text().find("last words"), std::string::npos);
}

// A background job that keeps printing cannot keep the terminal open: the
// reader stops after what is readable at once, 2 MiB or 30 seconds, and the
// job loses its terminal.
TEST_F(TerminalTest, DescendantsWritingAfterTheShellExitedCannotKeepItOpen) {
  auto leaver =
      write_script(dir_ / "bin" / "leaver", "yes &\necho $! > yes.pid\nsleep 0.2\nexit 0\n");
  const auto id = open(with_shell(leaver.string()));
  ASSERT_TRUE(wait_for_exit(id, 40s));
  EXPECT_TRUE(recorder_.exit() == -1 || recorder_.exit() == 0) << *recorder_.exit();
  EXPECT_TRUE(wait_until([&] { return state_.size() == 0; }));
  const std::string pid = quorvel::testing::read_file(dir_ / "yes.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(wait_until([&] {
    std::string stat =
        quorvel::testing::read_file("/proc/" + pid.substr(0, pid.size() - 1) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << "yes is still running";
}

TEST_F(TerminalTest, TheShellGetsItsEnvironmentAndArguments) {
  // Stand-ins named like the shells record what they were started with.
  const std::string record =
      "{ for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; env; } > record\n";
  ScopedEnv session("QUORVEL_SESSION_ID", "secret-session");
  ScopedEnv bash_env("BASH_ENV", "/tmp/x");
  ScopedEnv node_path("NODE_PATH", "/tmp/y");
  ScopedEnv term("TERM", "dumb");
  ScopedEnv lc_all("LC_ALL", "C");
  ScopedEnv lc_ctype("LC_CTYPE", std::nullopt);
  ScopedEnv lang("LANG", std::nullopt);
  ScopedEnv zdotdir("ZDOTDIR", std::nullopt);
  ScopedEnv user_zdotdir("QUORVEL_USER_ZDOTDIR", std::nullopt);

  auto run = [&](const std::string& name) {
    Recorder recorder;
    TerminalState state;
    auto shell = write_script(dir_ / "bin" / name, record);
    std::filesystem::remove(dir_ / "record");
    EXPECT_TRUE(state.open(state.take_id(), 80, 24, dir_.path().string(), recorder.channels(),
                           with_shell(shell.string())));
    EXPECT_TRUE(wait_until([&] { return recorder.exit().has_value(); }));
    return quorvel::testing::read_file(dir_ / "record");
  };
  const auto zsh_folder = (home_ / "shell-integration" / "zsh").string();

  std::string zsh = run("zsh");
  EXPECT_NE(zsh.find("arg=-l\n"), std::string::npos) << zsh;
  EXPECT_NE(zsh.find("\nZDOTDIR=" + zsh_folder + "\n"), std::string::npos) << zsh;
  EXPECT_EQ(zsh.find("QUORVEL_USER_ZDOTDIR"), std::string::npos);
  EXPECT_NE(zsh.find("\nTERM=xterm-256color\n"), std::string::npos);
  EXPECT_NE(zsh.find("\nCOLORTERM=truecolor\n"), std::string::npos);
  EXPECT_NE(zsh.find("\nQUORVEL_TERMINAL=1\n"), std::string::npos);
  EXPECT_NE(zsh.find("\nLANG=en_US.UTF-8\n"), std::string::npos);
  EXPECT_NE(zsh.find("\nLC_ALL=C\n"), std::string::npos);
  for (const char* hidden : {"QUORVEL_SESSION_ID", "BASH_ENV", "NODE_PATH"}) {
    EXPECT_EQ(zsh.find(std::string(hidden) + "="), std::string::npos) << hidden;
  }
  EXPECT_TRUE(std::filesystem::exists(zsh_folder + "/.zshrc"));

  {
    ScopedEnv own("ZDOTDIR", "/home/someone/zsh");
    ScopedEnv utf8("LC_ALL", "en_US.utf8");
    std::string nested = run("zsh");
    EXPECT_NE(nested.find("\nQUORVEL_USER_ZDOTDIR=/home/someone/zsh\n"), std::string::npos);
    EXPECT_EQ(nested.find("LANG="), std::string::npos);
  }
  {
    // Started from one of our own terminals: the inherited value stays.
    ScopedEnv own("ZDOTDIR", zsh_folder + "/");
    ScopedEnv inherited("QUORVEL_USER_ZDOTDIR", "/original");
    std::string nested = run("zsh");
    EXPECT_NE(nested.find("\nQUORVEL_USER_ZDOTDIR=/original\n"), std::string::npos) << nested;
  }

  std::string bash = run("bash");
  const auto rc = (home_ / "shell-integration" / "bash" / "bashrc").string();
  EXPECT_NE(bash.find("arg=--rcfile\narg=" + rc + "\narg=-i\n"), std::string::npos) << bash;

  ScopedEnv home("HOME", (dir_ / "home").string());
  std::string fish = run("fish");
  EXPECT_NE(fish.find("arg=-i\narg=-C\narg=functions -q __quorvel_install_prompt; and "
                      "__quorvel_install_prompt\n"),
            std::string::npos)
      << fish;
  EXPECT_NE(fish.find("\nfish_features=no-mark-prompt\n"), std::string::npos);
  EXPECT_TRUE(
      std::filesystem::exists(dir_ / "home" / ".config" / "fish" / "conf.d" / "quorvel.fish"));

  std::string other = run("ksh-like");
  EXPECT_EQ(other.find("arg="), std::string::npos) << other;
}

TEST_F(TerminalTest, AnUnwritableDataFolderStartsTheShellWithoutIntegration) {
  // A file where the integration folder goes: it cannot be made.
  const auto integration =
      quorvel::testing::fresh_test_home({"shell-integration"}) / "shell-integration";
  quorvel::testing::write_file(integration, "x");
  const auto id = open(with_shell("/bin/bash"));
  type(id, "echo st''arted; exit 4\r");
  ASSERT_TRUE(wait_for_exit(id));
  EXPECT_EQ(recorder_.exit(), 4);
  EXPECT_NE(recorder_.text().find("started"), std::string::npos);
  EXPECT_EQ(recorder_.text().find(osc("133;A")), std::string::npos);
  std::filesystem::remove(integration);
}

}  // namespace
}  // namespace quorvel::terminal
