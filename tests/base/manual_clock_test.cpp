// The manual clock's sleepers: a test moves the clock and then learns that a
// waiting thread has seen the new time and gone back to sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "testing/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Sleeps on the clock until its time reaches `until`, as area code does.
class Sleeper {
 public:
  Sleeper(ManualClock& clock, Clock::MonotonicTime until)
      : listener_(clock.listen([this] { wake(); })), thread_([this, &clock, until] {
          std::unique_lock lock(mutex_);
          while (!stop_ && clock.monotonic_now() < until) clock.wait_until(woken_, lock, until);
          done_ = true;
        }) {}
  ~Sleeper() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    woken_.notify_all();
    thread_.join();
  }
  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  void wake() {
    { std::lock_guard lock(mutex_); }
    woken_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stop_ = false;
  bool done_ = false;
  ClockListener listener_;
  std::thread thread_;
};

TEST(ManualClock, AwaitSleepersCountsOnlyWaitsBegunSinceTheLastMoveWithADeadlineAhead) {
  ManualClock clock;
  EXPECT_FALSE(clock.await_sleepers(1, 10ms));
  const auto start = clock.monotonic_now();
  Sleeper sleeper(clock, start + 100ms);
  ASSERT_TRUE(clock.await_sleepers(1, 5s));
  EXPECT_FALSE(clock.await_sleepers(2, 10ms));

  // Woken by the move, it sleeps again for the rest.
  clock.advance(60ms);
  ASSERT_TRUE(clock.await_sleepers(1, 5s));
  EXPECT_FALSE(sleeper.done());

  // Past its deadline it ends, and a wait left over from before the move
  // does not count.
  clock.advance(40ms);
  EXPECT_FALSE(clock.await_sleepers(1, 50ms));
  EXPECT_TRUE(testing::wait_until([&] { return sleeper.done(); }, 5s));
}

TEST(SleepThrough, AManualClockEndsThePauseOnlyOnceItHasMovedTheWholePeriod) {
  ManualClock clock;
  std::atomic<bool> woke = false;
  std::thread pause([&] {
    sleep_through(clock, 1h);
    woke = true;
  });
  ASSERT_TRUE(clock.await_sleepers(1, 5s));
  clock.advance(59min);
  ASSERT_TRUE(clock.await_sleepers(1, 5s));
  EXPECT_FALSE(woke);
  clock.advance(1min);
  pause.join();
  EXPECT_TRUE(woke);

  // The real clock sleeps for real, and a period already over returns at once.
  const auto start = std::chrono::steady_clock::now();
  sleep_through(*SystemClock::instance(), 20ms);
  sleep_through(*SystemClock::instance(), 0ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace quorvel
