/*
 * Checks the decision between asking the user and quitting, and the poisoning lock that guards its
 * one flag. A request sets the flag and sends quit_requested to the page; another request while
 * the flag is set exits instead. The tests drive request_quit, dismiss_quit and confirm_quit on an
 * in-process shell, then read its events, exit state and the flag. Exits take effect when the
 * shell's loop is pumped, so tests that look for one call pump() first.
 */
#include "app/quit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "log_capture.h"
#include "platform/shell/null/null_app.h"

namespace quorvel::app {
namespace {

using shell::NullApp;

TEST(Poisonable, GuardDroppedByAnExceptionPoisonsAndLaterGuardsSeeIt) {
  Poisonable<int> value(1);
  {
    auto guard = value.lock();
    EXPECT_FALSE(guard.poisoned());
    *guard = 2;
  }
  EXPECT_FALSE(value.poisoned());
  try {
    auto guard = value.lock();
    *guard = 3;
    // The guard is destroyed while this exception unwinds the block, and that is what poisons the
    // value. The 3 written before it is not rolled back.
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.poisoned());
  auto guard = value.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(*guard, 3);  // the value stays usable for those who accept it
}

TEST(Poisonable, GuardTakenInsideACatchHandlerDoesNotPoison) {
  Poisonable<int> value(0);
  try {
    throw std::runtime_error("earlier");
  } catch (const std::runtime_error&) {
    // The earlier exception is already caught here, so the guard goes away by a normal scope exit.
    // Poisoning must depend on unwinding and not on whether an exception is being handled.
    auto guard = value.lock();
    *guard = 1;
  }
  EXPECT_FALSE(value.poisoned());
}

TEST(Poisonable, TryLockFailsWhileAnotherThreadHoldsTheLock) {
  Poisonable<int> value(0);
  // The two flags fix the order: the main thread tries the lock after held is set, and the holder
  // keeps its guard until release is set.
  std::atomic<bool> held = false, release = false;
  std::thread holder([&] {
    auto guard = value.lock();
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  EXPECT_FALSE(value.try_lock().has_value());
  release = true;
  holder.join();
  EXPECT_TRUE(value.try_lock().has_value());
}

// An in-process shell whose window is "main", or another label when a test
// needs the main window missing.
std::unique_ptr<NullApp> quit_app(std::string window_label = "main") {
  shell::ShellSettings settings;
  settings.window.label = std::move(window_label);
  auto app = std::make_unique<NullApp>(std::move(settings));
  // The quit functions and pending() work on this shared state, so it is registered before a test
  // gets the app.
  app->manage(std::make_shared<PendingQuit>());
  return app;
}

// Reads through the guard whether or not the lock is poisoned, and lets the lock go again at the
// end of the statement.
bool pending(NullApp& app) { return *app.state<PendingQuit>()->pending.lock(); }

// Counts the events and also fails the test if one of them is not a quit_requested with a null
// payload.
std::size_t quit_questions(NullApp& app) {
  std::size_t count = 0;
  for (const auto& [name, payload] : app.events()) {
    EXPECT_EQ(name, "quit_requested");
    EXPECT_TRUE(payload.is_null());
    ++count;
  }
  return count;
}

enum class Step { Request, Dismiss, Confirm, Minimize };

struct QuitCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // or underscores.
  const char* name;
  std::vector<Step> steps;
  std::size_t want_questions;
  bool want_exit;
  bool want_pending;
};

class QuitDecisions : public ::testing::TestWithParam<QuitCase> {};

TEST_P(QuitDecisions, FollowTheStateTable) {
  const QuitCase& c = GetParam();
  auto app = quit_app();
  auto& window = app->main_window();
  for (Step step : c.steps) {
    switch (step) {
      case Step::Request:
        request_quit(*app);
        break;
      case Step::Dismiss:
        dismiss_quit(*app);
        break;
      case Step::Confirm:
        confirm_quit(*app);
        break;
      case Step::Minimize:
        (void)window.hide();
        (void)window.minimize();
        break;
    }
  }
  app->pump();  // exit requests are posted to the loop
  EXPECT_EQ(quit_questions(*app), c.want_questions);
  EXPECT_EQ(app->exited(), c.want_exit);
  if (c.want_exit) {
    EXPECT_EQ(app->exit_code(), 0);
  }
  EXPECT_EQ(pending(*app), c.want_pending);
}

// For two requests, the first sets the flag and asks, and the second finds it set and exits, which
// gives one question and a flag still true. A dismissal clears the flag, so the next request asks
// again, for two questions and no exit; hiding and minimising the window in between makes no
// difference. Confirming exits without touching the flag.
INSTANTIATE_TEST_SUITE_P(
    Table, QuitDecisions,
    ::testing::Values(
        QuitCase{"FirstRequestAsks", {Step::Request}, 1, false, true},
        QuitCase{
            "SecondRequestQuitsWithoutAskingAgain", {Step::Request, Step::Request}, 1, true, true},
        QuitCase{"DismissThenRequestAsksAgain",
                 {Step::Request, Step::Dismiss, Step::Minimize, Step::Request},
                 2,
                 false,
                 true},
        QuitCase{"DismissWithNothingPending", {Step::Dismiss}, 0, false, false},
        QuitCase{"ConfirmWithNothingPendingStillQuits", {Step::Confirm}, 0, true, false},
        QuitCase{"ConfirmLeavesTheFlag", {Step::Request, Step::Confirm}, 1, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuitRequest, AMinimisedHiddenWindowIsBroughtForwardBeforeTheQuestion) {
  auto app = quit_app();
  auto& window = app->main_window();
  ASSERT_TRUE(window.hide() && window.minimize());
  request_quit(*app);
  // Focus is refused to a hidden or minimised window: all three steps ran, in order.
  EXPECT_FALSE(window.state.minimized);
  EXPECT_TRUE(window.state.visible);
  EXPECT_TRUE(window.state.focused);
  EXPECT_EQ(quit_questions(*app), 1u);
}

TEST(QuitRequest, RevealFailuresAreWarningsAndTheQuestionStillGoesOut) {
  testing::LogCapture log;
  auto app = quit_app();
  auto& window = app->main_window();
  ASSERT_TRUE(window.hide());
  // The window was hidden but not minimised, so the first reveal step succeeds without a warning.
  // The failed show leaves it hidden, which makes the focus step fail as well: two warnings from
  // one fault.
  window.fail_next_show = "The window system refused to map the window.";
  request_quit(*app);
  EXPECT_EQ(quit_questions(*app), 1u);
  std::string text = log.text();
  EXPECT_EQ(text.find("[reveal unminimize]"), std::string::npos);
  EXPECT_NE(text.find("[qib_lib::quit][WARN] [reveal show] The window system refused to map the "
                      "window."),
            std::string::npos);
  EXPECT_NE(text.find("[qib_lib::quit][WARN] [reveal focus] "), std::string::npos);
}

TEST(QuitRequest, WithoutAMainWindowTheQuestionStillGoesOut) {
  auto app = quit_app("secondary");
  request_quit(*app);
  app->pump();
  EXPECT_EQ(quit_questions(*app), 1u);
  EXPECT_FALSE(app->exited());
}

TEST(QuitRequest, APoisonedFlagMakesRequestsQuitAtOnceAndDismissANoOp) {
  auto app = quit_app();
  auto state = app->state<PendingQuit>();
  try {
    auto guard = state->pending.lock();
    *guard = true;
    // Unwinding poisons the lock while the flag is true, so the state says both pending and
    // poisoned.
    throw std::runtime_error("fault while a request was pending");
  } catch (const std::runtime_error&) {
  }
  // The dismissal leaves the poisoned flag as it is, and the request after it exits without
  // sending a question.
  dismiss_quit(*app);
  EXPECT_TRUE(pending(*app));
  request_quit(*app);
  app->pump();
  EXPECT_TRUE(app->exited());
  EXPECT_EQ(quit_questions(*app), 0u);
}

}  // namespace
}  // namespace quorvel::app
