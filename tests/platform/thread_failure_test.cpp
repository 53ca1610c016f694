// What the runtime does when the system refuses a new thread. This binary's
// own pthread_create stands in front of the real one and fails on demand, so
// it is a binary of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/runtime/bounded_pool.h"
#include "platform/runtime/runtime.h"
#include "testing/temp_dir.h"

namespace {

// Threads still allowed before creation fails; negative: no limit.
std::atomic<int> g_threads_left{-1};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  int left = g_threads_left.load();
  while (left >= 0) {
    if (left == 0) return EAGAIN;
    if (g_threads_left.compare_exchange_weak(left, left - 1)) break;
  }
  return real(thread, attr, start, arg);
}

namespace quorvel::runtime {
namespace {

using namespace std::chrono_literals;

std::size_t live_threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

struct ThreadLimit {
  explicit ThreadLimit(int threads) { g_threads_left = threads; }
  ~ThreadLimit() { g_threads_left = -1; }
};

TEST(ThreadCreationFailure, APoolThatCannotStartAllItsThreadsThrowsAndLeavesNoneRunning) {
  const auto before = live_threads();
  {
    ThreadLimit limit(2);
    EXPECT_THROW(BoundedPool({.threads = 4, .queue_limit = 4, .thread_name = "test-pool"}),
                 std::system_error);
  }
  EXPECT_TRUE(testing::wait_until([&] { return live_threads() == before; }, 5s));
  BoundedPool pool({.threads = 2, .queue_limit = 4, .thread_name = "test-pool"});
  std::atomic<bool> ran = false;
  pool.submit([&] { ran = true; });
  EXPECT_TRUE(ran.load());
}

TEST(ThreadCreationFailure, ARefusedDedicatedThreadThrowsAndTheEndedOnesAreStillJoined) {
  Runtime runtime;
  std::atomic<int> ended = 0;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(runtime.start_thread("short", [&](std::stop_token) { ++ended; }));
  ASSERT_TRUE(testing::wait_until([&] { return ended.load() == 2; }, 5s));
  // The two ended threads are collected by the next start, which fails.
  {
    ThreadLimit limit(0);
    EXPECT_THROW(runtime.start_thread("refused", [](std::stop_token) {}), std::system_error);
  }
  std::atomic<bool> ran = false;
  EXPECT_TRUE(runtime.start_thread("after", [&](std::stop_token) { ran = true; }));
  EXPECT_TRUE(testing::wait_until([&] { return ran.load(); }, 5s));
  runtime.shutdown();
}

}  // namespace
}  // namespace quorvel::runtime
