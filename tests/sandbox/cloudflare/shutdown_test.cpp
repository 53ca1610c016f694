/*
 * Checks that a wait for a free cloud sandbox ends soon after another thread stops the waits, with
 * the stop's own error.
 */
#include <gtest/gtest.h>

#include <thread>

#include "cloud_fixture.h"
#include "sandbox/cloudflare/cloud_waits.h"
#include "sandbox/cloudflare/free_sandbox_wait.h"

// Stopping the waits is for good, so this binary holds nothing else.
namespace quorvel::sandbox::testing {
namespace {

const std::string kCapacity = R"({"error":"No cloud sandbox is free right now"})";

TEST_F(CloudTest, ShutdownEndsAWait) {
  service.script(task_path("/checkpoint"), {{503, {{"Retry-After", "3"}}, kCapacity}});
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop_cloud_waits();
  });
  const auto began = std::chrono::steady_clock::now();
  const auto answer = wait_for_free_cloud_sandbox(std::chrono::seconds(5), client(), kTask,
                                                  task_path("/checkpoint"));
  // Joined before the first ASSERT, because returning early with a joinable thread would terminate
  // the program.
  stopper.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), kCloudWaitsStopped);
  // Retry-After asks for 3 s, so ending within 2 s shows the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

}  // namespace
}  // namespace quorvel::sandbox::testing
