#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/panic_log.h"
#include "platform/runtime/bounded_pool.h"
#include "testing/temp_dir.h"

namespace quorvel::runtime {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// A gate that tasks wait behind until the test opens it (or a deadline
// passes, so a broken test fails instead of hanging).
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_condition_.wait_for(lock, 30s, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_condition_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_condition_;
  bool open_ = false;
};

TEST(WorkerPool, GrowsForBlockedTasksUpToTheCapAndRunsTheRestLater) {
  WorkerPool pool;
  Gate gate;
  std::atomic<int> finished = 0;
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(pool.spawn([&] {
      gate.wait();
      ++finished;
    }));
  }
  ASSERT_TRUE(wait_until([&] { return pool.busy_count() == 512; }, 60s));
  EXPECT_EQ(pool.thread_count(), 512u);
  EXPECT_EQ(finished.load(), 0);
  gate.open();
  ASSERT_TRUE(wait_until([&] { return finished.load() == 600; }, 60s));
  EXPECT_EQ(pool.peak_busy_count(), 512u);
}

TEST(WorkerPool, ATaskWaitingForALaterTaskIsNotStarved) {
  WorkerPool pool({.core_threads = 1});
  Gate gate;
  std::atomic<bool> done = false;
  // The first task blocks the only idle thread until the second one runs.
  ASSERT_TRUE(pool.spawn([&] {
    gate.wait();
    done = true;
  }));
  ASSERT_TRUE(pool.spawn([&] { gate.open(); }));
  EXPECT_TRUE(wait_until([&] { return done.load(); }));
}

TEST(WorkerPool, IdleThreadsAboveTheCoreExit) {
  WorkerPool pool({.core_threads = 2, .idle_timeout = 20ms});
  Gate gate;
  std::atomic<int> started = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool.spawn([&] {
      ++started;
      gate.wait();
    }));
  }
  ASSERT_TRUE(wait_until([&] { return started.load() == 8; }));
  EXPECT_EQ(pool.thread_count(), 8u);
  gate.open();
  EXPECT_TRUE(wait_until([&] { return pool.thread_count() == 2; }));
  // The pool still grows again afterwards.
  std::atomic<int> ran = 0;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.spawn([&] { ++ran; }));
  EXPECT_TRUE(wait_until([&] { return ran.load() == 4; }));
}

TEST(WorkerPool, ATaskThatThrowsDoesNotTakeItsWorkerDownAndIsRecordedAsAPanic) {
  std::mutex mutex;
  std::vector<std::optional<std::string>> recorded;
  const PanicHook before = current_panic_hook();
  set_panic_hook([&](const PanicInfo& info) {
    std::lock_guard lock(mutex);
    recorded.push_back(info.message);
  });
  {
    WorkerPool pool({.max_threads = 1});
    ASSERT_TRUE(pool.spawn([] { throw std::runtime_error("boom"); }));
    std::atomic<bool> ran = false;
    ASSERT_TRUE(pool.spawn([&] { ran = true; }));
    EXPECT_TRUE(wait_until([&] { return ran.load(); }));
  }
  // A timer's callback that throws is recorded the same way.
  {
    Runtime runtime;
    auto timer = runtime.after(0ms, [] { throw std::logic_error("tick"); });
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(mutex);
      return recorded.size() == 2;
    }));
  }
  set_panic_hook(before);
  EXPECT_EQ(recorded, (std::vector<std::optional<std::string>>{"boom", "tick"}));
}

// The fan-out pool never grows: work beyond its threads waits in the queue,
// work beyond the queue runs on the caller, and so does a part that fans
// out again from a pool thread, which would otherwise wait for itself.
TEST(BoundedPool, FixedThreadsABoundedQueueAndTheCallerRunsTheRest) {
  BoundedPool pool({.threads = 2, .queue_limit = 1, .thread_name = "test-fanout"});
  Gate gate;
  std::atomic<int> started{0};
  const auto caller = std::this_thread::get_id();
  auto blocked = [&] {
    ++started;
    gate.wait();
    return std::this_thread::get_id();
  };
  // Each is taken by a thread before the next comes, so neither finds the
  // one place in the queue taken.
  auto first = pool.submit(blocked);
  ASSERT_TRUE(wait_until([&] { return started == 1; }));
  auto second = pool.submit(blocked);
  ASSERT_TRUE(wait_until([&] { return started == 2; }));
  auto queued = pool.submit([] { return std::this_thread::get_id(); });
  // The queue is full: this one runs here, at once.
  EXPECT_EQ(pool.submit([] { return std::this_thread::get_id(); }).get(), caller);
  gate.open();
  EXPECT_NE(first.get(), caller);
  EXPECT_NE(second.get(), caller);
  EXPECT_NE(queued.get(), caller);
  EXPECT_EQ(pool.peak_queue_length(), 1u);

  // Nested parts run on the pool thread that asked for them.
  auto nested = pool.submit([&pool] {
    const auto outer = std::this_thread::get_id();
    return pool.submit([] { return std::this_thread::get_id(); }).get() == outer;
  });
  EXPECT_TRUE(nested.get());

  // A part that throws hands its exception to the waiter.
  auto thrown = pool.submit([]() -> int { throw std::runtime_error("git went away"); });
  EXPECT_THROW(thrown.get(), std::runtime_error);

  pool.shutdown();
  EXPECT_EQ(pool.submit([] { return std::this_thread::get_id(); }).get(), caller);
}

// The areas' fan-outs go to the pool the application installed, and back to
// the process-wide one once it is taken back.
TEST(BoundedPool, FanOutsRunOnTheInstalledPool) {
  const auto thread_name = [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  install_fanout_pool(std::make_shared<BoundedPool>(
      BoundedPoolOptions{.threads = 1, .queue_limit = 4, .thread_name = "test-installed"}));
  EXPECT_EQ(in_fanout(thread_name).get(), "test-installed");
  install_fanout_pool(nullptr);
  EXPECT_EQ(in_fanout(thread_name).get(), "quorvel-fanout");
}

// A future dropped unread waits for its work, so work that borrows the
// caller's locals never outlives them.
TEST(BoundedPool, ADroppedFutureWaitsForItsWork) {
  BoundedPool pool({.threads = 1, .queue_limit = 4, .thread_name = "test-fanout"});
  std::atomic<bool> finished{false};
  {
    auto dropped = pool.submit([&] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished);
}

TEST(Runtime, ShutdownStopsRunningTasksLetsQueuedOnesRunAndRefusesNewOnes) {
  Runtime runtime({.pool = {.max_threads = 1}});
  std::atomic<bool> looping = false;
  std::atomic<bool> saw_stop = false;
  std::atomic<bool> queued_ran = false;
  std::atomic<bool> thread_saw_stop = false;
  ASSERT_TRUE(runtime.spawn([&](std::stop_token stop) {
    looping = true;
    while (!stop.stop_requested()) std::this_thread::yield();
    saw_stop = true;
  }));
  ASSERT_TRUE(runtime.spawn([&] { queued_ran = true; }));
  ASSERT_TRUE(runtime.start_thread("test-loop", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
    thread_saw_stop = true;
  }));
  ASSERT_TRUE(wait_until([&] { return looping.load(); }));

  runtime.shutdown();
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(queued_ran);
  EXPECT_TRUE(thread_saw_stop);
  EXPECT_EQ(runtime.pool().thread_count(), 0u);
  EXPECT_FALSE(runtime.spawn([] {}));
  EXPECT_FALSE(runtime.start_thread("late", [](std::stop_token) {}));
  EXPECT_FALSE(runtime.after(0s, [] {}).active());
}

TEST(Runtime, FinishedDedicatedThreadsAreJoinedAsNewOnesStart) {
  Runtime runtime;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(runtime.start_thread("short", [&](std::stop_token) { ++ran; }));
  }
  EXPECT_TRUE(wait_until([&] { return ran.load() == 50; }));
}

class ManualTimers : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Runtime runtime{{.clock = clock}};

  // Waits until a fresh one-shot timer due now has fired: every timer due at
  // the current manual time has been handed to the pool by then.
  void settle() {
    std::atomic<bool> fired = false;
    auto marker = runtime.after(0s, [&] { fired = true; });
    ASSERT_TRUE(wait_until([&] { return fired.load(); }));
  }
};

TEST_F(ManualTimers, OneShotTimersFireOnlyOnceTheirDelayHasPassed) {
  std::atomic<int> early = 0;
  std::atomic<int> late = 0;
  auto early_timer = runtime.after(20min, [&] { ++early; });
  auto late_timer = runtime.after(2h, [&] { ++late; });

  clock->advance(19min);
  settle();
  EXPECT_EQ(early.load(), 0);
  clock->advance(1min);
  ASSERT_TRUE(wait_until([&] { return early.load() == 1; }));
  EXPECT_EQ(late.load(), 0);
  EXPECT_FALSE(early_timer.active());
  EXPECT_TRUE(late_timer.active());

  clock->advance(5h);
  ASSERT_TRUE(wait_until([&] { return late.load() == 1; }));
  clock->advance(5h);
  settle();
  EXPECT_EQ(early.load(), 1);
  EXPECT_EQ(late.load(), 1);
}

TEST_F(ManualTimers, PeriodicTimerCatchesUpEveryPeriodAndStopsWhenCancelled) {
  std::atomic<int> ticks = 0;
  auto timer = runtime.every(1min, [&] { ++ticks; });
  clock->advance(3h);
  ASSERT_TRUE(wait_until([&] { return ticks.load() == 180; }));
  clock->advance(30s);
  settle();
  EXPECT_EQ(ticks.load(), 180);
  clock->advance(30s);
  ASSERT_TRUE(wait_until([&] { return ticks.load() == 181; }));

  timer.cancel();
  EXPECT_FALSE(timer.active());
  clock->advance(1h);
  settle();
  EXPECT_EQ(ticks.load(), 181);
}

TEST_F(ManualTimers, DroppingTheHandleCancelsButDetachingDoesNot) {
  std::atomic<int> dropped = 0;
  std::atomic<int> detached = 0;
  {
    auto timer = runtime.after(1min, [&] { ++dropped; });
  }
  runtime.after(1min, [&] { ++detached; }).detach();
  clock->advance(1min);
  ASSERT_TRUE(wait_until([&] { return detached.load() == 1; }));
  EXPECT_EQ(dropped.load(), 0);
}

TEST_F(ManualTimers, APeriodicTimerMayCancelItselfFromItsCallback) {
  std::atomic<int> ticks = 0;
  // The manual clock has not moved, so `timer` is set before the first call.
  Timer timer = runtime.every(1min, [&] {
    if (++ticks == 3) timer.cancel();
  });
  clock->advance(1h);
  ASSERT_TRUE(wait_until([&] { return ticks.load() == 3; }));
  settle();
  clock->advance(1h);
  settle();
  EXPECT_EQ(ticks.load(), 3);
  EXPECT_FALSE(timer.active());
}

TEST_F(ManualTimers, CancelWaitsForTheRunningCallbackToFinish) {
  Gate gate;
  std::atomic<bool> started = false;
  std::atomic<bool> finished = false;
  auto timer = runtime.after(1s, [&] {
    started = true;
    gate.wait();
    finished = true;
  });
  clock->advance(1s);
  ASSERT_TRUE(wait_until([&] { return started.load(); }));

  std::atomic<bool> cancel_returned = false;
  bool finished_when_cancel_returned = false;
  std::thread canceller([&] {
    timer.cancel();
    finished_when_cancel_returned = finished.load();
    cancel_returned = true;
  });
  EXPECT_FALSE(wait_until([&] { return cancel_returned.load(); }, 100ms));
  gate.open();
  canceller.join();
  EXPECT_TRUE(finished_when_cancel_returned);
}

TEST_F(ManualTimers, ShutdownStopsTimersAndHandlesOutliveTheRuntime) {
  std::atomic<int> ticks = 0;
  Timer survivor;
  {
    auto local_clock = std::make_shared<ManualClock>();
    Runtime local({.clock = local_clock});
    survivor = local.every(1min, [&] { ++ticks; });
    local_clock->advance(1min);
    ASSERT_TRUE(wait_until([&] { return ticks.load() == 1; }));
    local.shutdown();
    EXPECT_FALSE(survivor.active());
    local_clock->advance(1h);
  }
  survivor.cancel();
  EXPECT_EQ(ticks.load(), 1);
}

TEST(SystemClockTimers, FireInRealTime) {
  Runtime runtime;
  std::atomic<int> ticks = 0;
  std::atomic<bool> once = false;
  auto periodic = runtime.every(5ms, [&] { ++ticks; });
  auto single = runtime.after(10ms, [&] { once = true; });
  EXPECT_TRUE(wait_until([&] { return ticks.load() >= 3 && once.load(); }));
}

}  // namespace
}  // namespace quorvel::runtime
