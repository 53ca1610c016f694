// Run events: the shutdown steps in their order, the log flushed before the
// process ends with status 0, the restart path, the quit flow from the menu,
// and reopen.
#include "app/shutdown.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/app_menu.h"
#include "app/quit.h"
#include "base/log.h"
#include "platform/shell/null/null_app.h"
#include "recording_services.h"
#include "testing/temp_dir.h"

namespace quorvel::app {
namespace {

using quorvel::testing::read_file;
using quorvel::testing::TempDir;
using testing::RecordingServices;

const std::vector<std::string> kSteps = {"save_window_state",
                                         "stop_agent_shells",
                                         "detach_model_catalogue",
                                         "release_keep_awake",
                                         "close_all_terminals",
                                         "flush_session_index_at_exit",
                                         "flush_judgement_writes_at_quit",
                                         "restore_output_mute"};

// One log for the whole binary: the logger is process-wide.
const std::filesystem::path& log_dir() {
  static TempDir dir;
  static bool opened = [] { return log::init_logging(dir.path()).has_value(); }();
  EXPECT_TRUE(opened);
  return dir.path();
}

class RunEvents : public ::testing::Test {
 protected:
  shell::ShellSettings settings() {
    shell::ShellSettings settings;
    options->services = services;
    options->end = [this](shell::App&, bool restart) {
      // What the log file holds at the moment the process would end.
      services->note(restart ? "end restart" : "end");
      log_at_end = read_file(log::log_file_path());
    };
    settings.run_event_handler = [options = options](shell::App& app,
                                                     const shell::RunEvent& event) {
      handle_run_event(app, event, *options);
    };
    settings.menu_event_handler = handle_menu_event;
    return settings;
  }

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
  services->fail_window_state = true;
  shell::NullApp app(settings());
  app.request_exit(3);
  app.pump();
  auto expected = steps_then("end");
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
  EXPECT_EQ(app.events().size(), 1u);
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
  log::flush();
  EXPECT_NE(read_file(log::log_file_path()).find("[reopen] the display went away"),
            std::string::npos);
  EXPECT_TRUE(services->calls().empty());
}

TEST(EndProcess, EndsWithStatusZeroAtOnceAndARestartRunsTheExecutableAgain) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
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
    dup2(out[1], STDOUT_FILENO);
    end_process({"restarted", "--gtest_list_tests", "--gtest_filter=EndProcess.*"});
  }
  close(out[1]);
  std::string listed;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) listed.append(buffer, n);
  close(out[0]);
  ASSERT_EQ(waitpid(restarted, &status, 0), restarted);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The new program is this test binary again, with the arguments it was given.
  EXPECT_NE(listed.find("EndsWithStatusZeroAtOnceAndARestartRunsTheExecutableAgain"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::app
