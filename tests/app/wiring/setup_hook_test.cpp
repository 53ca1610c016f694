// The setup hook: the order of its steps and of the launch tasks, the asset
// scope it widens, the internal event it listens for, the analytics rule, the
// periodic sweeps on the runtime's clock, and close-to-hide.
#include "app/setup_hook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/launch_tasks.h"
#include "app/window_presentation.h"
#include "platform/shell/null/null_app.h"
#include "recording_services.h"
#include "testing/temp_dir.h"
#include "workflow/records/sample_run.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::app {
namespace {

using quorvel::testing::TempDir;
using quorvel::testing::wait_until;
using quorvel::testing::write_file;
using testing::RecordingServices;

// The App borrows the fixture's runtime, so dropping the App joins nothing.
// Declared after the App, this ends the tasks and timer callbacks still
// running (which use the App and the launch) before either goes.
struct EndsRuntimeFirst {
  runtime::Runtime& runtime;
  ~EndsRuntimeFirst() { runtime.shutdown(); }
};

class SetupHook : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_STATE_HOME", (temp / "state").c_str(), 1);
    unsetenv("QUORVEL_NO_ANALYTICS");
  }
  void TearDown() override { unsetenv("QUORVEL_NO_ANALYTICS"); }

  // Tasks run at once on the calling thread, so their start order is the
  // order of the record.
  SetupOptions inline_options() {
    SetupOptions options;
    options.services = services;
    options.data_dir = [this]() -> Result<std::filesystem::path> { return temp / "data"; };
    options.watch_sleep = false;
    options.start_task = [this](shell::App&, std::string_view name,
                                std::move_only_function<void()> task) {
      services->note("start " + std::string(name));
      task();
    };
    return options;
  }

  shell::ShellSettings settings() {
    shell::ShellSettings settings;
    settings.runtime = runtime;
    settings.presentation_handler = refresh_window_presentation;
    return settings;
  }

  TempDir temp;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<runtime::Runtime> runtime =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.clock = clock});
  std::shared_ptr<RecordingServices> services = std::make_shared<RecordingServices>();
};

TEST_F(SetupHook, StartsTheLaunchTasksInTheirOrder) {
  Launch launch(inline_options());
  shell::NullApp app(settings());
  app.manage(std::make_shared<WindowPresentationState>());
  app.listen("workflow_changed", [this](const shell::Json& payload) {
    services->note("event workflow_changed " + payload.dump());
  });
  ASSERT_TRUE(launch.setup(app));

  const std::vector<std::string> expected = {
      "start migrate_worktrees_at_startup",
      "store_startup_work",
      "start triage_recovery_task",
      "recover_triage_runs",
      "start coworker_poll_loop",
      "coworker_poll",
      "start resume_issue_tasks",
      "resume_issue_tasks",
      "start workspace_credentials_startup_task",
      "workspace_credentials",
      "start restore_autofix_watches",
      "restore_autofix_watches",
      "start attach_waiting_cloud_workflows",
      "attach_waiting_cloud_workflows",
      "clean_up_recordings",
      "start run_idle_sweep",
      "idle_sweep",
      "event workflow_changed \"*\"",
      "store_startup_done",
      "start run_housekeeping",
      "run_housekeeping",
      "start start_git_library",
      "start refresh_model_catalogue",
      "refresh_model_catalogue",
      "start report_app_started",
      "analytics:app_started",
  };
  EXPECT_EQ(services->calls(), expected);
  EXPECT_TRUE(analytics_enabled_flag().load());
}

TEST_F(SetupHook, PeriodicTasksRunAgainAfterTheirPauseOnTheRuntimesClock) {
  Launch launch(inline_options());
  shell::NullApp app(settings());
  EndsRuntimeFirst ends_runtime_first{*runtime};
  app.manage(std::make_shared<WindowPresentationState>());
  app.listen("workflow_changed", [this](const shell::Json& payload) {
    services->note("event workflow_changed " + payload.dump());
  });
  ASSERT_TRUE(launch.setup(app));
  for (const char* task : {"coworker_poll", "idle_sweep"}) {
    EXPECT_EQ(services->count(task), 1u) << task;
  }
  EXPECT_EQ(services->count("sandbox_sweep"), 0u);   // first a pause after launch
  EXPECT_EQ(services->count("worktree_sweep"), 0u);  // first after its period
  EXPECT_EQ(services->count("workflow_maintenance"), 0u);

  clock->advance(std::chrono::seconds(60));
  ASSERT_TRUE(wait_until([&] {
    return services->count("coworker_poll") == 2 && services->count("idle_sweep") == 2 &&
           services->count("sandbox_sweep") == 1;
  }));
  EXPECT_EQ(services->count("worktree_sweep"), 0u);

  clock->advance(std::chrono::seconds(240));
  ASSERT_TRUE(wait_until([&] { return services->count("worktree_sweep") == 1; }));
  // The worktree sweep goes on every 300 s, each sweep followed by its event
  // (sent once the next sweep is planned).
  ASSERT_TRUE(wait_until([&] { return services->count("event workflow_changed \"*\"") == 2; }));
  clock->advance(std::chrono::seconds(299));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(services->count("worktree_sweep"), 1u);
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(wait_until([&] { return services->count("event workflow_changed \"*\"") == 3; }));
  EXPECT_EQ(services->count("worktree_sweep"), 2u);

  // The maintenance pass sweeps as well; the loop's next sweep, a period
  // after its last one ended, comes on its own.
  clock->advance(std::chrono::seconds(21'600 - 600));
  ASSERT_TRUE(wait_until([&] {
    return services->count("workflow_maintenance") == 1 && services->count("idle_sweep") == 361;
  }));
  ASSERT_TRUE(wait_until([&] { return services->count("worktree_sweep") == 4; }));
  // The store's start-up event, three sweeps' and the pass's; the App must
  // outlive them.
  ASSERT_TRUE(wait_until([&] { return services->count("event workflow_changed \"*\"") == 5; }));
}

// A store pass that takes 100 s of the runtime's clock.
class SlowStorePass : public RecordingServices {
 public:
  explicit SlowStorePass(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  void workflow_maintenance(shell::App& app) override {
    RecordingServices::workflow_maintenance(app);
    clock_->advance(std::chrono::seconds(100));
  }

 private:
  std::shared_ptr<ManualClock> clock_;
};

// The back-off of a dropped link and the issue tasks' polls.
TEST_F(SetupHook, APauseOnTheRuntimeEndsWithItsClockOrAtOnceWhenTheRuntimeStops) {
  std::optional<bool> waited;
  std::thread pause([&] { waited = pause_on_runtime(*runtime, std::chrono::seconds(30)); });
  ASSERT_TRUE(clock->await_sleepers(1, std::chrono::seconds(5)));
  clock->advance(std::chrono::seconds(29));
  ASSERT_TRUE(clock->await_sleepers(1, std::chrono::seconds(5)));
  clock->advance(std::chrono::seconds(1));
  pause.join();
  EXPECT_EQ(waited, true);

  std::thread stopped([&] { waited = pause_on_runtime(*runtime, std::chrono::seconds(30)); });
  ASSERT_TRUE(clock->await_sleepers(1, std::chrono::seconds(5)));
  runtime->shutdown();
  stopped.join();
  EXPECT_EQ(waited, false);
  EXPECT_FALSE(pause_on_runtime(*runtime, std::chrono::seconds(30)));
}

TEST_F(SetupHook, MaintenanceRunsItsStepsInOrderAPeriodAfterTheLastPassEnded) {
  services = std::make_shared<SlowStorePass>(clock);
  Launch launch(inline_options());
  shell::NullApp app(settings());
  EndsRuntimeFirst ends_runtime_first{*runtime};
  app.manage(std::make_shared<WindowPresentationState>());
  app.listen("workflow_changed", [this](const shell::Json& payload) {
    services->note("event workflow_changed " + payload.dump());
  });
  ASSERT_TRUE(launch.setup(app));
  const std::vector<std::string> pass = {"run_housekeeping", "clean_up_recordings",
                                         "workflow_maintenance", "worktree_sweep",
                                         "event workflow_changed \"*\""};
  auto maintenance_calls = [&] {
    std::vector<std::string> kept;
    for (const auto& call : services->calls()) {
      if (std::find(pass.begin(), pass.end(), call) != pass.end()) kept.push_back(call);
    }
    return kept;
  };
  // The start-up sweep: once, 300 s after launch, then the event.
  clock->advance(std::chrono::seconds(300));
  ASSERT_TRUE(wait_until([&] { return services->count("event workflow_changed \"*\"") == 2; }));
  auto calls = maintenance_calls();
  std::vector<std::string> tail(calls.end() - 2, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"worktree_sweep", "event workflow_changed \"*\""}));

  // Up to a second before the pass: the worktree loop's own sweep (once
  // for the jump) and nothing of the pass.
  clock->advance(std::chrono::seconds(21'600 - 300 - 1));
  ASSERT_TRUE(wait_until([&] { return services->count("event workflow_changed \"*\"") == 3; }));
  EXPECT_EQ(services->count("workflow_maintenance"), 0u);
  const std::size_t at_start = maintenance_calls().size();
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(wait_until([&] { return services->count("event workflow_changed \"*\"") == 4; }));
  calls = maintenance_calls();
  EXPECT_EQ(
      std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(at_start), calls.end()),
      pass);

  // The pass took 100 s; the next one is a whole period after it ended,
  // not a period after the last one began.
  clock->advance(std::chrono::seconds(21'600 - 1));
  ASSERT_TRUE(wait_until([&] { return services->count("event workflow_changed \"*\"") == 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(services->count("workflow_maintenance"), 1u);
  clock->advance(std::chrono::seconds(1));
  // Waits for the whole pass: the App goes before the pass would end.
  ASSERT_TRUE(wait_until([&] { return services->count("event workflow_changed \"*\"") == 6; }));
  EXPECT_EQ(services->count("workflow_maintenance"), 2u);
}

// Coworker polls that take 100 s of the runtime's clock each.
class SlowCoworkerPoll : public RecordingServices {
 public:
  explicit SlowCoworkerPoll(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  void coworker_poll(shell::App& app) override {
    clock_->advance(std::chrono::seconds(100));
    RecordingServices::coworker_poll(app);
  }

 private:
  std::shared_ptr<ManualClock> clock_;
};

TEST_F(SetupHook, TheNextCoworkerPollBeginsAMinuteAfterTheLastOneEnded) {
  services = std::make_shared<SlowCoworkerPoll>(clock);
  // The passes move the clock past every sweep's period: the launch, and so
  // its timers, end before the application they emit on.
  shell::NullApp app(settings());
  Launch launch(inline_options());
  app.manage(std::make_shared<WindowPresentationState>());
  ASSERT_TRUE(launch.setup(app));
  EXPECT_EQ(services->count("coworker_poll"), 1u);
  // A fixed-rate timer would fire again at once after each pass (its next
  // minute already passed), and again, without end.
  for (std::size_t pass = 2; pass <= 3; ++pass) {
    // The pass sets its timer just after it returns, still on its worker:
    // an idle pool says the timer is set, so the minute starts from there.
    ASSERT_TRUE(wait_until([&] { return runtime->pool().busy_count() == 0; }));
    clock->advance(std::chrono::seconds(59));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(services->count("coworker_poll"), pass - 1);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(wait_until([&] { return services->count("coworker_poll") == pass; }));
  }
}

// One finished run, last changed 31 days ago: the first pass prunes it.
void store_month_old_run(const std::filesystem::path& database, const std::string& id) {
  auto store =
      workflow::store::open_workflow_store(database, workflow::store::current_host_epoch());
  ASSERT_TRUE(store) << store.error().chain();
  auto run = workflow::serialize_workflow_run(workflow::sample_run(id, "s1", "/w/" + id));
  ASSERT_TRUE(run);
  (*run)["status"] = "completed";
  (*run)["attempts"][0]["status"] = "completed";
  (*run)["updatedAt"] = workflow::store::now_unix_ms() - 31ull * 86'400'000;
  ASSERT_TRUE(workflow::store::insert_new_run(*store, {*run, std::nullopt}));
}

std::int64_t stored_runs(const std::filesystem::path& database) {
  auto store =
      workflow::store::open_workflow_store(database, workflow::store::current_host_epoch());
  if (!store) return -1;
  return store->connection.query_int("SELECT count(*) FROM runs").value_or(-1);
}

TEST_F(SetupHook, TheStoresFirstSetupOnThePoolStartsOneMaintenancePassForItsPath) {
  const auto database = temp / "orchestration" / "runtime.sqlite";
  store_month_old_run(database, "old");
  workflow::store::forget_setup_for_testing();
  {
    Launch launch(inline_options());
    shell::NullApp app(settings());
    app.manage(std::make_shared<WindowPresentationState>());
    ASSERT_TRUE(launch.setup(app));
    // Off the pool there is no runtime to start the pass on; the path then
    // counts as set up like any other.
    EXPECT_EQ(stored_runs(database), 1);
    EXPECT_EQ(services->count("start workflow_maintenance_after_setup"), 0u);

    workflow::store::forget_setup_for_testing();
    const auto open_on_pool = [&] {
      std::atomic<bool> opened = false;
      app.runtime().spawn([&] {
        (void)workflow::store::open_workflow_store(database, workflow::store::current_host_epoch());
        opened = true;
      });
      return wait_until([&] { return opened.load(); });
    };
    ASSERT_TRUE(open_on_pool());
    EXPECT_EQ(services->count("start workflow_maintenance_after_setup"), 1u);
    EXPECT_EQ(stored_runs(database), 0);

    // Later opens of the path start no other pass.
    store_month_old_run(database, "old2");
    ASSERT_TRUE(open_on_pool());
    EXPECT_EQ(services->count("start workflow_maintenance_after_setup"), 1u);
    EXPECT_EQ(stored_runs(database), 1);
  }
}

TEST_F(SetupHook, AttachmentsAtAnyDepthAreServedAndTheRestOfTheDataFolderIsNot) {
  Launch launch(inline_options());
  shell::NullApp app(settings());
  app.manage(std::make_shared<WindowPresentationState>());
  ASSERT_TRUE(launch.setup(app));
  std::filesystem::create_directories(temp / "data/attachments/s1/deep/er");
  write_file(temp / "data/attachments/s1/deep/er/picture.png", "png");
  write_file(temp / "data/settings.json", "{}");
  EXPECT_TRUE(app.asset_scope().is_allowed(temp / "data/attachments/s1/deep/er/picture.png"));
  EXPECT_TRUE(app.asset_scope().is_allowed(temp / "data/attachments"));
  EXPECT_FALSE(app.asset_scope().is_allowed(temp / "data/settings.json"));
  EXPECT_FALSE(app.asset_scope().is_allowed(temp / "data/attachments/../settings.json"));
}

TEST_F(SetupHook, AnUnresolvableDataFolderFailsTheSetup) {
  auto options = inline_options();
  options.data_dir = []() -> Result<std::filesystem::path> {
    return fail("could not resolve the app data directory");
  };
  Launch launch(std::move(options));
  shell::NullApp app(settings());
  app.manage(std::make_shared<WindowPresentationState>());
  auto done = launch.setup(app);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().chain().find("could not resolve the app data directory"),
            std::string::npos);
  EXPECT_TRUE(services->calls().empty());
}

TEST_F(SetupHook, ADroppedLinkReattachesOnlyForAStringPayloadFromTheCore) {
  Launch launch(inline_options());
  shell::NullApp app(settings());
  app.manage(std::make_shared<WindowPresentationState>());
  ASSERT_TRUE(launch.setup(app));
  ASSERT_TRUE(app.emit_internal("sandbox_link_dropped", "s-42"));
  ASSERT_TRUE(app.emit_internal("sandbox_link_dropped", 42));
  ASSERT_TRUE(app.emit_internal("sandbox_link_dropped", shell::Json{{"sessionId", "s-7"}}));
  ASSERT_TRUE(app.emit_internal("sandbox_link_dropped", nullptr));
  auto calls = services->calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& call) { return call.starts_with("reattach:"); }),
            1);
  EXPECT_EQ(services->count("reattach:s-42"), 1u);
}

TEST_F(SetupHook, AppStartedIsSentOnlyWithTheSettingOnAndNoOptOutVariable) {
  struct Case {
    const char* name;
    std::optional<std::string> settings_file;
    std::optional<std::string> opt_out;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"no settings file", std::nullopt, std::nullopt, true},
      {"setting on", R"({"analyticsEnabled":true})", std::nullopt, true},
      {"setting off", R"({"analyticsEnabled":false})", std::nullopt, false},
      {"opt-out variable, even empty", std::nullopt, "", false},
      {"opt-out variable with setting on", R"({"analyticsEnabled":true})", "1", false},
      {"unreadable settings", "{not json", std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir data;
    auto local = std::make_shared<RecordingServices>();
    SetupOptions options;
    options.services = local;
    options.watch_sleep = false;
    options.data_dir = [&]() -> Result<std::filesystem::path> { return data.path(); };
    options.start_task = [](shell::App&, std::string_view, std::move_only_function<void()> task) {
      task();
    };
    if (c.settings_file) write_file(data / "settings.json", *c.settings_file);
    if (c.opt_out) {
      setenv("QUORVEL_NO_ANALYTICS", c.opt_out->c_str(), 1);
    } else {
      unsetenv("QUORVEL_NO_ANALYTICS");
    }
    Launch launch(std::move(options));
    shell::NullApp app(settings());
    app.manage(std::make_shared<WindowPresentationState>());
    ASSERT_TRUE(launch.setup(app)) << c.name;
    EXPECT_EQ(local->count("analytics:app_started"), c.sent ? 1u : 0u) << c.name;
    EXPECT_EQ(analytics_enabled_flag().load(), c.sent) << c.name;
  }
}

TEST_F(SetupHook, TheDefaultStarterRunsTheTasksOnTheShellsPool) {
  auto options = inline_options();
  options.start_task = {};
  Launch launch(std::move(options));
  shell::NullApp app(settings());
  EndsRuntimeFirst ends_runtime_first{*runtime};
  app.manage(std::make_shared<WindowPresentationState>());
  ASSERT_TRUE(launch.setup(app));
  ASSERT_TRUE(wait_until([&] {
    return services->count("store_startup_done") == 1 && services->count("run_housekeeping") == 1 &&
           services->count("refresh_model_catalogue") == 1 &&
           services->count("analytics:app_started") == 1;
  }));
}

TEST_F(SetupHook, ClosingTheMainWindowHidesItAndKeepsTheApplication) {
  Launch launch(inline_options());
  auto shell_settings = settings();
  shell_settings.window_event_handler = handle_window_event;
  shell::NullApp app(std::move(shell_settings));
  auto window = app.window("main");
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->show());
  EXPECT_FALSE(app.close_requested(*window));
  EXPECT_FALSE(app.main_window().state.visible);
  EXPECT_FALSE(app.exited());
  EXPECT_TRUE(app.page()->alive());
}

}  // namespace
}  // namespace quorvel::app
