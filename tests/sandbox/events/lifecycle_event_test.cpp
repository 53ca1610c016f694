/*
 * Checks how a sandbox phase becomes the event that the interface receives, how phases and their
 * words convert both ways, and how sessions with an unknown cloud task are marked. Events are sent
 * through an app that keeps them in a list, so the tests can read back their name, order and exact
 * JSON.
 */
#include "sandbox/events/lifecycle_event.h"

#include <gtest/gtest.h>

#include "platform/shell/null/null_app.h"

namespace quorvel::sandbox {
namespace {

// Six of the eight phases are sent. Setup and Ready are emitted as well but must leave no event,
// so the count has to equal the table's size.
TEST(SandboxLifecycleEvent, EverySentPhaseCarriesItsWordTheMessageAndAvailable) {
  shell::NullApp app{shell::ShellSettings{}};
  const struct {
    SandboxPhase phase;
    std::string_view message;
    std::string_view word;
  } cases[] = {
      {SandboxPhase::Preparing, kPreparingPrivateCopy, "preparing"},
      {SandboxPhase::Starting, kStartingVm, "starting"},
      {SandboxPhase::Running, kCloudSandboxRunning, "running"},
      {SandboxPhase::Stopped, "", "stopped"},
      {SandboxPhase::Trashed, kFinishedFilesTrashed, "trashed"},
      {SandboxPhase::Error, "pi exited: \"quoted\"\n", "error"},
  };
  for (const auto& c : cases) emit_sandbox_lifecycle(app, "s-1", c.phase, c.message);
  // The view-only phases never reach the interface.
  emit_sandbox_lifecycle(app, "s-1", SandboxPhase::Setup, "x");
  emit_sandbox_lifecycle(app, "s-1", SandboxPhase::Ready, "x");

  const auto events = app.events();
  // Has to stop the test on a mismatch, because the loop below uses the event's index to pick its
  // row in `cases`.
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "sandbox_lifecycle");
    // Members in this order; an empty message stays an empty string.
    EXPECT_EQ(events[i].second.dump(), shell::Json({{"sessionId", "s-1"},
                                                    {"available", true},
                                                    {"phase", cases[i].word},
                                                    {"message", cases[i].message}})
                                           .dump());
  }
  // The punctuation is spelled as UTF-8 bytes, U+2026 here and U+00B7 below, so the check does not
  // depend on how this source is encoded.
  EXPECT_EQ(kStartingVm, "Starting VM\xE2\x80\xA6");
  EXPECT_EQ(kStoppedFilesRetained, "Stopped \xC2\xB7 files retained");
}

TEST(SandboxLifecycleEvent, PhaseWordsReadBackAndUnknownWordsAreRefused) {
  const char* words[] = {"setup",   "preparing", "ready",   "starting",
                         "running", "stopped",   "trashed", "error"};
  // The cast ties the numeric order of the enum to the list: 0 is setup and 7 is error. Moving a
  // phase or inserting one breaks this test even if its word is right.
  for (int i = 0; i < 8; ++i) {
    const auto phase = static_cast<SandboxPhase>(i);
    EXPECT_EQ(sandbox_phase_text(phase), words[i]);
    EXPECT_EQ(sandbox_phase_from_text(words[i]), phase);
  }
  // Words match exactly: a capital letter or a trailing space is enough to be refused.
  for (const char* word : {"", "Running", "paused", "running "})
    EXPECT_FALSE(sandbox_phase_from_text(word)) << word;
}

// Marks are not counted. "a" is marked twice, and a single clear removes it.
TEST(UnknownCloudTasks, MarksAreClearedOnceAndClearingUnmarkedSessionsChangesNothing) {
  UnknownCloudTasks tasks;
  tasks.mark("a");
  tasks.mark("a");
  tasks.mark("b");
  tasks.clear("never-marked");
  EXPECT_TRUE(tasks.contains("a"));
  tasks.clear("a");
  tasks.clear("a");
  EXPECT_FALSE(tasks.contains("a"));
  EXPECT_TRUE(tasks.contains("b"));

  // The process-wide set starts empty and is the one the clearing call uses.
  EXPECT_FALSE(unknown_cloud_tasks().contains("c"));
  // This set outlives the test, so the mark is taken away again below. The second clear shows that
  // repeating it does no harm.
  unknown_cloud_tasks().mark("c");
  clear_unknown_task_mark("c");
  clear_unknown_task_mark("c");
  EXPECT_FALSE(unknown_cloud_tasks().contains("c"));
}

}  // namespace
}  // namespace quorvel::sandbox
