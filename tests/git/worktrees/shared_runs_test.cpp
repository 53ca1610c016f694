/*
 * Checks how SharedRuns answers overlapping calls under one key, using work that blocks until the
 * test lets it go. Each test starts a call on another thread, polls the caller count until that
 * call is registered, adds further calls, then releases the first run and compares answers and run
 * counts. Registering before releasing is what makes the overlap certain rather than a matter of
 * timing.
 */
#include "git/shared_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvel::git {
namespace {
using namespace std::chrono_literals;

// Work whose first run is held open until released; each run answers the
// state it saw when it started.
struct HeldWork {
  std::atomic<int> state{0};
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  SharedRuns::Work work() {
    return [this]() -> std::optional<std::string> {
      // Read before the wait, so a held run still answers 0 when state becomes 1 while it is
      // blocked.
      const int seen = state.load();
      // fetch_add returns the earlier count, so only the first run sees 0 and waits; later ones
      // pass straight through.
      if (runs.fetch_add(1) == 0) released.wait();
      return std::to_string(seen);
    };
  }
};

void wait_for_callers(const SharedRuns& shared, const std::string& key, int count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (shared.callers(key) < count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(shared.callers(key), count);
}

TEST(SharedRuns, CallsDuringARunShareOneLaterRunThatSawWhatCameBeforeThem) {
  SharedRuns shared;
  HeldWork held;
  auto first = std::async(std::launch::async, [&] { return shared.run("repo", held.work()); });
  wait_for_callers(shared, "repo", 1);
  // The tree changes while the first run is under way: the calls after it
  // must not be answered by the run that started before the change.
  held.state = 1;
  std::vector<std::future<std::optional<std::string>>> later;
  for (int i = 0; i < 3; ++i)
    later.push_back(
        std::async(std::launch::async, [&] { return shared.run("repo", held.work()); }));
  // One call running plus three waiting; releasing sooner could let a late call start a run of its
  // own.
  wait_for_callers(shared, "repo", 4);
  held.release.set_value();

  EXPECT_EQ(first.get(), "0");
  for (auto& call : later) EXPECT_EQ(call.get(), "1");
  // Four calls, two runs: the held one and the one the three later calls share.
  EXPECT_EQ(held.runs.load(), 2);
  EXPECT_EQ(shared.callers("repo"), 0);
}

TEST(SharedRuns, OneKeyNeverWaitsForAnother) {
  SharedRuns shared;
  HeldWork held;
  auto blocked = std::async(std::launch::async, [&] { return shared.run("a", held.work()); });
  wait_for_callers(shared, "a", 1);
  // Runs on the test's own thread before the release, so waiting on "a" here would hang.
  EXPECT_EQ(shared.run("b", [] { return std::optional<std::string>("b"); }), "b");
  held.release.set_value();
  EXPECT_EQ(blocked.get(), "0");
}

TEST(SharedRuns, AFailedOrThrowingRunLeavesTheWaitersTheirOwnRun) {
  SharedRuns shared;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> runs{0};
  auto throwing = std::async(std::launch::async, [&] {
    return shared.run("repo", [&]() -> std::optional<std::string> {
      ++runs;
      released.wait();
      throw std::runtime_error("git went away");
    });
  });
  wait_for_callers(shared, "repo", 1);
  auto waiting = std::async(std::launch::async, [&] {
    return shared.run("repo", [&]() -> std::optional<std::string> {
      ++runs;
      return std::nullopt;
    });
  });
  wait_for_callers(shared, "repo", 2);
  release.set_value();
  EXPECT_THROW(throwing.get(), std::runtime_error);
  EXPECT_EQ(waiting.get(), std::nullopt);
  // The thrower's run and the waiter's own: the exception reaches only the first caller.
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(shared.callers("repo"), 0);
}

}  // namespace
}  // namespace quorvel::git
