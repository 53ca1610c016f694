// Keep-awake and sleep observation against a fake logind on a private bus
// that stands in for the system bus.
#include <gtest/gtest.h>

#include "app/keep_awake.h"
#include "app/window_presentation.h"
#include "fakes/logind/fake_logind.h"
#include "log_capture.h"
#include "platform/shell/null/null_app.h"
#include "testing/temp_dir.h"

namespace quorvel::app {
namespace {

using testing::FakeLogind;
using testing::PrivateBus;
using testing::TempDir;
using testing::wait_until;

// Gives each test a bus of its own. The fake logind is started separately, so a test can also run
// with a bus on which no logind answers.
class SystemBus : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = std::make_unique<PrivateBus>(folder.path());
    // A skip in SetUp also keeps the test body from running, so the bodies can count on a running
    // bus.
    if (!bus->running()) GTEST_SKIP() << "dbus-daemon could not be started";
  }
  void start_logind() {
    logind = std::make_unique<FakeLogind>(bus->address());
    ASSERT_TRUE(logind->ready());
  }
  // Polls instead of looking once, because held() turning false on this side does not show that
  // logind has already noticed the release.
  bool no_locks() {
    return wait_until([&] { return logind->active_locks().empty(); });
  }

  // Members are destroyed in reverse order: logind leaves before its bus stops, and the folder
  // goes last.
  TempDir folder;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<FakeLogind> logind;
};

TEST_F(SystemBus, KeepAwakeHoldsOneLockWhileWantedAndReleasesIt) {
  start_logind();
  KeepAwake keep_awake(logind_inhibitor());
  keep_awake.update(true);
  // Repeating the wanted state must not take a second lock, so the count of inhibit calls stays at
  // 1.
  keep_awake.update(true);
  ASSERT_TRUE(keep_awake.held());
  EXPECT_EQ(logind->inhibit_calls(), 1);
  auto locks = logind->active_locks();
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].what, "sleep:idle");
  EXPECT_EQ(locks[0].who, "quorvel");
  EXPECT_EQ(locks[0].why, "quorvel: a local agent is working");
  EXPECT_EQ(locks[0].mode, "block");

  keep_awake.update(false);
  EXPECT_FALSE(keep_awake.held());
  EXPECT_TRUE(no_locks());

  // Taken again on the next busy refresh, and released once at exit.
  keep_awake.update(true);
  EXPECT_EQ(logind->active_locks().size(), 1u);
  keep_awake.release();
  keep_awake.release();
  EXPECT_FALSE(keep_awake.held());
  EXPECT_TRUE(no_locks());
  // Two busy spells make two calls in all; the repeated update and the repeated release add none.
  EXPECT_EQ(logind->inhibit_calls(), 2);
}

TEST_F(SystemBus, RefusedLockIsLoggedWithTheBusErrorAndRetriedNextTime) {
  testing::LogCapture log;
  start_logind();
  logind->refuse_inhibit("org.freedesktop.DBus.Error.AccessDenied");
  KeepAwake keep_awake(logind_inhibitor());
  keep_awake.update(true);
  EXPECT_FALSE(keep_awake.held());
  std::string text = log.text();
  EXPECT_NE(text.find("[qib_lib::keep_awake::iokit][WARN] keep awake: the power assertion was "
                      "refused (logind refused the inhibitor lock: "),
            std::string::npos)
      << text;
  // The error name is looked for separately, so the wording between it and the start of the
  // message stays open.
  EXPECT_NE(text.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << text;

  logind->refuse_inhibit("");
  // The wanted state was true before and is true again. An update that acted on changes of that
  // value alone would not retry, so it has to go by whether a lock is held.
  keep_awake.update(true);
  EXPECT_TRUE(keep_awake.held());
  EXPECT_EQ(logind->active_locks().size(), 1u);
}

TEST_F(SystemBus, WithoutLogindNothingIsHeldAndNothingBreaks) {
  testing::LogCapture log;
  // No logind was started here: the bus runs, but nobody on it answers the request for a lock.
  KeepAwake keep_awake(logind_inhibitor());
  keep_awake.update(true);
  EXPECT_FALSE(keep_awake.held());
  EXPECT_TRUE(log.contains("keep awake: the power assertion was refused ("));
  keep_awake.release();
}

TEST_F(SystemBus, SleepAndWakeBecomePresentationRefreshesOnTheMainThread) {
  start_logind();
  shell::ShellSettings settings;
  settings.presentation_handler = refresh_window_presentation;
  shell::NullApp app(std::move(settings));
  // The presentation handler works on this state, so it is registered before the observer can
  // deliver a signal.
  app.manage(std::make_shared<WindowPresentationState>());
  auto observer = watch_system_sleep(app);
  ASSERT_NE(observer, nullptr);
  // The observer connects on its own thread, never the caller's.
  ASSERT_TRUE(observer->wait_until_watching(std::chrono::seconds(10)));
  // Events appear while the app's loop is pumped, so the wait pumps in short steps of 5 ms. It
  // accepts more events than asked for; the exact count is checked at the end.
  auto pump_until = [&](std::size_t events) {
    return wait_until([&] {
      app.pump(std::chrono::milliseconds(5));
      return app.events().size() >= events;
    });
  };

  logind->emit_prepare_for_sleep(true);
  // Waiting for the first event before sending the second signal ties revision 1 to going to sleep
  // and revision 2 to waking.
  ASSERT_TRUE(pump_until(1));
  logind->emit_prepare_for_sleep(false);
  ASSERT_TRUE(pump_until(2));

  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second.dump(), R"({"revision":1,"occluded":false,"sleeping":true})");
  EXPECT_EQ(events[1].second.dump(), R"({"revision":2,"occluded":false,"sleeping":false})");
}

TEST(SystemBusMissing, NoBusMeansNoObserverAndNoLock) {
  // The bus address set below points into this new folder, at a socket that was never created, so
  // connecting fails. The variable belongs to the whole process and is removed again at the end.
  TempDir folder;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder / "none").string()).c_str(), 1);
  auto observer = SleepObserver::start([](bool) {});
  // An observer object exists even without a bus; the failure shows in this wait, which returns
  // false.
  EXPECT_FALSE(observer->wait_until_watching(std::chrono::seconds(10)));
  KeepAwake keep_awake(logind_inhibitor());
  keep_awake.update(true);
  EXPECT_FALSE(keep_awake.held());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace quorvel::app
