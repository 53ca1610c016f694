// The workflow change throttle on a manual clock: the first request runs
// its callback at once, a burst folds into one more callback per 250 ms
// window, and a request that comes while a window's callback runs is not
// lost.
#include "session/refresh_throttle.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvel::session {
namespace {

using namespace std::chrono_literals;

class RefreshThrottleTest : public ::testing::Test {
 protected:
  void callback() {
    std::unique_lock lock(mutex_);
    ++calls_;
    changed_.notify_all();
    if (hold_ && calls_ == 2) {
      in_callback_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
    }
  }
  bool wait_calls(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Moves the clock a window at a time until `done` holds (the next window
  // is armed only once a callback has returned).
  template <typename Done>
  bool advance_until(Done done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      clock_->advance(kRefreshWindow);
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  bool idle() { return !throttle_->pending(); }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<runtime::Runtime> runtime_ =
      std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.clock = clock_});
  std::shared_ptr<RefreshThrottle> throttle_ =
      RefreshThrottle::create(*runtime_, [this] { callback(); });
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool hold_ = false;
  bool in_callback_ = false;
};

TEST_F(RefreshThrottleTest, OneRequestCallsBackAtOnceAndTheWindowClosesWithoutAnother) {
  throttle_->request();
  EXPECT_EQ(calls(), 1);
  EXPECT_TRUE(throttle_->pending());
  ASSERT_TRUE(advance_until([&] { return idle(); }));
  EXPECT_EQ(calls(), 1);
  // Idle again: the next request is answered at once.
  throttle_->request();
  EXPECT_EQ(calls(), 2);
}

TEST_F(RefreshThrottleTest, ABurstGivesOneCallbackNowAndOneAtTheEndOfTheWindow) {
  for (int i = 0; i < 10; ++i) {
    throttle_->request();
    clock_->advance(10ms);
  }
  EXPECT_EQ(calls(), 1);
  clock_->advance(100ms);
  EXPECT_EQ(calls(), 1);
  clock_->advance(50ms);  // 250 ms after the first request
  ASSERT_TRUE(wait_calls(2));
  // A window without requests ends the throttle.
  ASSERT_TRUE(advance_until([&] { return idle(); }));
  EXPECT_EQ(calls(), 2);
}

TEST_F(RefreshThrottleTest, ARequestDuringTheWindowsCallbackCausesOneMoreWindow) {
  throttle_->request();
  throttle_->request();
  {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  clock_->advance(250ms);
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return in_callback_; }));
  }
  throttle_->request();  // while the second callback runs
  {
    std::lock_guard lock(mutex_);
    hold_ = false;
  }
  changed_.notify_all();
  ASSERT_TRUE(advance_until([&] { return calls() >= 3; }));
  ASSERT_TRUE(advance_until([&] { return idle(); }));
  EXPECT_EQ(calls(), 3);
}

}  // namespace
}  // namespace quorvel::session
