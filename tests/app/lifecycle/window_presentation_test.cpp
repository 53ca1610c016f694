/*
 * Checks when a change in the window's visibility or the system's sleep state is published to the
 * page. A test alters the in-process window, calls presentation_changed and compares the
 * window_presentation events with the expected JSON. The shared WindowPresentationState remembers
 * the last reading and a revision number, which goes up by one when a reading differs from it. An
 * event goes out for such a change if the main window exists.
 */
#include "app/window_presentation.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/shell/null/null_app.h"

namespace quorvel::app {
namespace {

// The in-process shell with the presentation handler wired as the program
// wires it; `window_label` other than "main" leaves the main window missing.
std::unique_ptr<shell::NullApp> presentation_app(std::string window_label = "main") {
  shell::ShellSettings settings;
  settings.window.label = std::move(window_label);
  settings.presentation_handler = refresh_window_presentation;
  auto app = std::make_unique<shell::NullApp>(std::move(settings));
  app->manage(std::make_shared<WindowPresentationState>());
  return app;
}

// Returns the payloads as JSON text in the order they were sent, so a comparison covers their
// number, order and contents at once.
std::vector<std::string> published(shell::NullApp& app) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : app.events()) {
    EXPECT_EQ(name, "window_presentation");
    out.push_back(payload.dump());
  }
  return out;
}

PresentationSnapshot stored(shell::NullApp& app) {
  return app.state<WindowPresentationState>()->current();
}

// The argument carries the sleep state. Without a value the stored one is kept, and just the
// window's visibility is read anew.
constexpr std::optional<bool> kUnchanged = std::nullopt;

TEST(Presentation, VisibleAtStartPublishesNothing) {
  auto app = presentation_app();
  // A visible window and a system that is awake match the starting state, so the revision stays 0
  // and no event is sent.
  app->presentation_changed(kUnchanged);
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(window_presentation_payload(stored(*app)).dump(),
            R"({"revision":0,"occluded":false,"sleeping":false})");
}

// Five readings give three revisions: covered is 1, the repeat adds none, uncovered is 2 and
// minimised is 3.
TEST(Presentation, CoverAndUncoverPublishTwoRevisions) {
  auto app = presentation_app();
  app->main_window().set_covered(true);
  app->presentation_changed(kUnchanged);
  app->presentation_changed(kUnchanged);  // the same reading again changes nothing
  app->main_window().set_covered(false);
  app->presentation_changed(kUnchanged);
  ASSERT_TRUE(app->main_window().minimize());  // a minimised window cannot be seen either
  app->presentation_changed(kUnchanged);
  EXPECT_EQ(published(*app),
            (std::vector<std::string>{R"({"revision":1,"occluded":true,"sleeping":false})",
                                      R"({"revision":2,"occluded":false,"sleeping":false})",
                                      R"({"revision":3,"occluded":true,"sleeping":false})"}));
}

TEST(Presentation, SleepAndWakeKeepOcclusionAndRepeatsDoNotBump) {
  auto app = presentation_app();
  app->main_window().set_covered(true);
  app->presentation_changed(kUnchanged);
  // The window stays covered throughout, so occluded must remain true while sleeping changes. The
  // second true repeats the stored state, which is why waking is revision 3 and not 4.
  app->presentation_changed(true);
  app->presentation_changed(true);
  app->presentation_changed(false);
  EXPECT_EQ(published(*app),
            (std::vector<std::string>{R"({"revision":1,"occluded":true,"sleeping":false})",
                                      R"({"revision":2,"occluded":true,"sleeping":true})",
                                      R"({"revision":3,"occluded":true,"sleeping":false})"}));
}

TEST(Presentation, WithoutMainWindowTheChangeIsStoredButNotPublished) {
  auto app = presentation_app("secondary");
  app->presentation_changed(true);
  app->presentation_changed(false);
  EXPECT_TRUE(app->events().empty());
  // Both changes were counted although no event went out: sleeping made revision 1 and waking
  // revision 2, with both flags false again.
  EXPECT_EQ(stored(*app), (PresentationSnapshot{2, false, false}));
}

TEST(Presentation, PoisonedLockIsUsedAllTheSame) {
  auto app = presentation_app();
  auto& snapshot = app->state<WindowPresentationState>()->snapshot;
  try {
    // The guard is dropped by the exception without having changed the snapshot. The lock is
    // poisoned but the revision is still 0, so the next change is published as 1.
    auto guard = snapshot.lock();
    throw std::runtime_error("fault while holding the snapshot");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(snapshot.poisoned());
  app->presentation_changed(true);
  EXPECT_EQ(published(*app),
            (std::vector<std::string>{R"({"revision":1,"occluded":false,"sleeping":true})"}));
}

}  // namespace
}  // namespace quorvel::app
