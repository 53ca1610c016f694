// Run events: the shutdown steps in their order, the log flushed before the
// process ends with status 0, the restart path, the quit flow from the menu,
// and reopen.
#include "app/shutdown.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "app/app_menu.h"
#include "app/quit.h"
#include "base/log.h"
#include "git/runner.h"
#include "platform/process/run.h"
#include "platform/shell/null/null_app.h"
#include "recording_services.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace quorvel::app {
namespace {

using quorvel::testing::read_file;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;
namespace fs = std::filesystem;
using testing::RecordingServices;

// Tests compare the whole recorded call list with this one, so a step that is added, dropped or
// moved must change here at the same position.
const std::vector<std::string> kSteps = {"save_window_state",
                                         "stop_agent_shells",
                                         "detach_model_catalogue",
                                         "release_keep_awake",
                                         "close_all_terminals",
                                         "flush_session_index_at_exit",
                                         "flush_judgement_writes_at_quit",
                                         "restore_output_mute",
                                         "end_child_runs"};

// One log for the whole binary: the logger is process-wide.
const std::filesystem::path& log_dir() {
  static TempDir dir;
  // Both statics are set up on the first call only, the folder before the logger that writes into
  // it. Later calls return the same folder but repeat the check below, so a failed start of the
  // log shows in each test of the fixture.
  static bool opened = [] { return log::init_logging(dir.path()).has_value(); }();
  EXPECT_TRUE(opened);
  return dir.path();
}

class RunEvents : public ::testing::Test {
 protected:
  // The end callback captures the fixture itself, so the app built from these settings must not
  // outlive it. Each test keeps its app as a local, which is destroyed first.
  shell::ShellSettings settings() {
    shell::ShellSettings settings;
    options->services = services;
    // Standing in for the real end keeps the test process alive and adds one last entry behind the
    // recorded steps.
    options->end = [this](shell::App&, bool restart) {
      // What the log file holds at the moment the process would end.
      services->note(restart ? "end restart" : "end");
      // Reading here, and not after the pump, shows only what had reached the file by this moment.
      // A later read could find lines that were flushed too late.
      log_at_end = read_file(log::log_file_path());
    };
    // The handler holds its own shared pointer to the options, so they live as long as it does.
    settings.run_event_handler = [options = options](shell::App& app,
                                                     const shell::RunEvent& event) {
      handle_run_event(app, event, *options);
    };
    settings.menu_event_handler = handle_menu_event;
    return settings;
  }

  // For example, "end" gives the nine steps followed by "end", ten entries in all.
  std::vector<std::string> steps_then(const std::string& end) {
    auto expected = kSteps;
    expected.push_back(end);
    return expected;
  }

  void SetUp() override { (void)log_dir(); }

  std::shared_ptr<RecordingServices> services = std::make_shared<RecordingServices>();
  std::shared_ptr<ShutdownOptions> options = std::make_shared<ShutdownOptions>();
  std::string log_at_end;
};

TEST_F(RunEvents, ExitRunsTheStepsInOrderAndEndsAfterTheLogIsFlushed) {
  shell::NullApp app(settings());
  app.manage(std::make_shared<TerminalState>());
  app.request_exit(0);
  app.pump();
  EXPECT_EQ(services->calls(), steps_then("end"));
  EXPECT_NE(log_at_end.find(std::string(kShutdownStartLog)), std::string::npos);
  EXPECT_NE(log_at_end.find(std::string(kShutdownEndLog)), std::string::npos);
}

TEST_F(RunEvents, NoTerminalStateSkipsTheTerminalsAndAFailedStepStopsNothing) {
  // The failing step still notes its call, so "save_window_state" stays in the expected list and
  // the warning in the log is the only trace of the failure.
  services->fail_window_state = true;
  shell::NullApp app(settings());
  app.request_exit(3);
  app.pump();
  auto expected = steps_then("end");
  // Erasing the end iterator would be undefined, so this name must stay in the list of steps.
  expected.erase(std::find(expected.begin(), expected.end(), "close_all_terminals"));
  EXPECT_EQ(services->calls(), expected);
  EXPECT_NE(
      log_at_end.find("[qib_lib][WARN] [save window state] the window-state file is read-only"),
      std::string::npos);
}

TEST_F(RunEvents, ARestartRequestRunsTheSameStepsAndStartsAgain) {
  shell::NullApp app(settings());
  app.manage(std::make_shared<TerminalState>());
  app.request_restart();
  app.pump();
  EXPECT_EQ(services->calls(), steps_then("end restart"));
  EXPECT_NE(log_at_end.find(std::string(kShutdownRestartLog)), std::string::npos);
}

TEST_F(RunEvents, TheFirstQuitAsksThePageAndASecondOneQuits) {
  shell::NullApp app(settings());
  app.manage(std::make_shared<PendingQuit>());
  // Starting minimized lets the checks below show that the first quit brings the window back, so
  // that the question can be seen.
  app.main_window().state.minimized = true;
  app.menu_event("quit");
  app.pump();
  EXPECT_TRUE(services->calls().empty());
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "quit_requested");
  EXPECT_FALSE(app.main_window().state.minimized);
  EXPECT_TRUE(app.main_window().state.focused);

  app.menu_event("quit");
  app.pump();
  // Still one event: the second quit did not ask the page again.
  EXPECT_EQ(app.events().size(), 1u);
  // Only the last entry is compared, since no terminal state is managed here and the full list
  // would not match.
  EXPECT_EQ(services->calls().back(), "end");
}

TEST_F(RunEvents, ReopenShowsAndFocusesAHiddenMainWindowOnly) {
  shell::NullApp app(settings());
  auto& window = app.main_window();
  window.state.visible = false;
  window.state.focused = false;
  app.reopen();
  EXPECT_TRUE(window.state.visible);
  EXPECT_TRUE(window.state.focused);

  // Visible but not focused: a reopen leaves it as it is.
  window.state.focused = false;
  app.reopen();
  EXPECT_FALSE(window.state.focused);

  // Showing fails: the focus step is skipped and the failure logged.
  window.state.visible = false;
  window.fail_next_show = "the display went away";
  app.reopen();
  EXPECT_FALSE(window.state.focused);
  // The line must be in the file before it is read back.
  log::flush();
  EXPECT_NE(read_file(log::log_file_path()).find("[reopen] the display went away"),
            std::string::npos);
  EXPECT_TRUE(services->calls().empty());
}

TEST(EndProcess, EndsWithStatusZeroAtOnceAndARestartRunsTheExecutableAgain) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Ending the process does not return, so it is tried in a forked child and judged by the wait
  // status.
  pid_t plain = fork();
  ASSERT_GE(plain, 0);
  if (plain == 0) {
    // Registered clean-up would change the status; `end_process` runs none.
    std::atexit([] { _exit(7); });
    end_process({});
  }
  int status = 0;
  ASSERT_EQ(waitpid(plain, &status, 0), plain);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  pid_t restarted = fork();
  ASSERT_GE(restarted, 0);
  if (restarted == 0) {
    // The redirected standard output survives the exec, so what the new program prints arrives in
    // the pipe.
    dup2(out[1], STDOUT_FILENO);
    // Listing prints the test names without running them, so the restarted binary does not fork
    // and restart in turn.
    end_process({"restarted", "--gtest_list_tests", "--gtest_filter=EndProcess.*"});
  }
  // While the parent holds this write end, the read loop would never see the end of the input.
  close(out[1]);
  std::string listed;
  char buffer[256];
  // Draining the pipe before waiting keeps the child from blocking on a full one.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) listed.append(buffer, n);
  close(out[0]);
  ASSERT_EQ(waitpid(restarted, &status, 0), restarted);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The new program is this test binary again, with the arguments it was given.
  EXPECT_NE(listed.find("EndsWithStatusZeroAtOnceAndARestartRunsTheExecutableAgain"),
            std::string::npos);
}

// Whether `pid` is gone or only waits to be reaped, within a few seconds
// (a process whose parent died is reaped by whoever inherits it).
bool ends_soon(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    // The state letter follows the last parenthesis, because the program name may hold some
    // itself: in "41 (a) b) Z 1" the last one leads to "Z", the first would not.
    const auto state = stat.rfind(')');
    if (!stat_file || state == std::string::npos || stat.substr(state + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A commit in flight at the quit, its hook still running and the index
// locked; ends with the process status: 0 when the exit step ended all of
// it and left no lock, 1 with the reasons on standard error.
[[noreturn]] void quit_during_a_commit() {
  TempDir temp;
  const fs::path repo = temp.path() / "repo";
  quorvel::testing::init_git_repository(repo);
  quorvel::testing::git(repo, {"config", "user.name", "Test"});
  quorvel::testing::git(repo, {"config", "user.email", "test@example.invalid"});
  write_file(repo / "a.txt", "changed\n");
  const fs::path pids = temp.path() / "pids";
  const fs::path hook = repo / ".git" / "hooks" / "pre-commit";
  // The rename makes both numbers appear at once, so a reader never finds half a file. The exec
  // keeps the shell's process id, so the second number is also that of the sleep.
  write_file(hook, "#!/bin/sh\necho $PPID $$ > '" + pids.string() + ".part'\nmv '" + pids.string() +
                       ".part' '" + pids.string() + "'\nexec sleep 60\n");
  fs::permissions(hook, fs::perms::owner_all);
  std::optional<Result<void>> committed;
  // The call blocks until the commit ends, so it needs its own thread. Its result is read only
  // after the join.
  std::thread commit([&] {
    committed = git::run_git_checked_with_env(repo, {}, {"commit", "-q", "-a", "-m", "late"});
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(pids) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // When the file never appeared, both stay 0 and the checks on the processes are skipped.
  pid_t git_pid = 0, hook_pid = 0;
  std::ifstream(pids) >> git_pid >> hook_pid;
  std::vector<std::string> faults;
  if (git_pid <= 0 || hook_pid <= 0) faults.push_back("the hook never ran");
  // Without a lock at this point, its absence after the quit would prove nothing.
  if (!fs::exists(repo / ".git" / "index.lock")) faults.push_back("the commit held no lock");

  const auto quit = std::chrono::steady_clock::now();
  AreaServices().end_child_runs();
  const auto took = std::chrono::steady_clock::now() - quit;
  // The hook sleeps for 60 seconds, so a step that merely waited for it would be caught here.
  if (took > std::chrono::seconds(4)) faults.push_back("the step waited past its limit");
  if (git_pid > 0 && !ends_soon(git_pid)) faults.push_back("git outlived the quit");
  if (hook_pid > 0 && !ends_soon(hook_pid)) faults.push_back("the hook outlived the quit");
  if (fs::exists(repo / ".git" / "index.lock")) faults.push_back("index.lock was left");
  commit.join();
  if (!committed || *committed) faults.push_back("the commit did not fail");
  // Once the step has run, a new child must be refused, or it could outlive the quit.
  if (process::run(process::Command("true"))) faults.push_back("a later run started");
  for (const auto& fault : faults) std::fprintf(stderr, "%s\n", fault.c_str());
  std::_Exit(faults.empty() ? 0 : 1);
}

TEST(ChildRunsAtQuit, AGitInFlightEndsWithTheQuitAndLeavesNoLock) {
  // This style runs the test binary afresh for the child instead of going on from a bare fork,
  // which matters because the child starts threads. The empty pattern also demands that no fault
  // was printed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(quit_during_a_commit(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace quorvel::app
