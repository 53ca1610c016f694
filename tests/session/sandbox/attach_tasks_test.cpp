// The back-off of a session whose agent link keeps dropping.
#include "session/sandbox/attach_tasks.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::session::sandbox {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

TEST(DroppedLinkAttempts, QuickDropsWaitTwiceAsLongUpToAMinuteAndAQuietSpellStartsAfresh) {
  DroppedLinkAttempts attempts;
  const Time start(std::chrono::seconds(1'800'000'000));
  Time now = start;
  std::vector<long> waits;
  for (int drop = 0; drop < 10; ++drop) {
    waits.push_back(static_cast<long>(attempts.next_delay("s", now).count()));
    now += 30s;
  }
  EXPECT_EQ(waits, (std::vector<long>{0, 1, 2, 4, 8, 16, 32, 60, 60, 60}));
  // Two quiet minutes reset the series; another session has its own.
  now += 120s;
  EXPECT_EQ(attempts.next_delay("s", now).count(), 0);
  EXPECT_EQ(attempts.next_delay("s", now + 1s).count(), 1);
  EXPECT_EQ(attempts.next_delay("other", now).count(), 0);
  // A clock that went back counts as a quick drop.
  EXPECT_EQ(attempts.next_delay("s", start).count(), 2);
}

}  // namespace
}  // namespace quorvel::session::sandbox
