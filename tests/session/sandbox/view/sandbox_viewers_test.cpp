/*
 * Checks the registry of which session's sandbox each window shows, with times passed in as plain
 * numbers. A claim names a window, a revision and perhaps a session, and counts for 90'000 ms. The
 * revision decides whether a late claim may replace the entry, and the deadline decides whether
 * the entry still counts as viewing.
 */
#include <gtest/gtest.h>

#include <string>

#include "sandbox/management/run_state.h"

namespace quorvel::sandbox {
namespace {

TEST(SandboxViewers, ALateCallNeverUndoesANewerOne) {
  // fresh is what claim() returns, and after is the entry left behind, which a refused call must
  // not alter. At an equal revision, clearing the session wins over setting one, whichever comes
  // first.
  struct Call {
    std::uint64_t revision;
    std::optional<std::string> session;
    std::uint64_t now;
    bool fresh;
    SandboxViewer after;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
  } cases[] = {
      {"older revision second",
       {{5, "s", 1000, true, {"s", 5, 91'000}}, {4, "t", 2000, false, {"s", 5, 91'000}}}},
      {"same revision, none then a session",
       {{7, std::nullopt, 1000, true, {std::nullopt, 7, 91'000}},
        {7, "s", 2000, false, {std::nullopt, 7, 91'000}}}},
      {"same revision, a session then none",
       {{7, "s", 1000, true, {"s", 7, 91'000}},
        {7, std::nullopt, 2000, true, {std::nullopt, 7, 92'000}}}},
      {"first call at revision 0", {{0, "s", 0, true, {"s", 0, 90'000}}}},
      {"heartbeat moves the deadline",
       {{3, "s", 1000, true, {"s", 3, 91'000}}, {3, "s", 31'000, true, {"s", 3, 121'000}}}},
      {"an expired entry still decides staleness",
       {{9, "s", 0, true, {"s", 9, 90'000}}, {8, "s", 500'000, false, {"s", 9, 90'000}}}},
  };
  for (const auto& c : cases) {
    SandboxViewers viewers;
    for (const auto& call : c.calls) {
      auto held = viewers.hold();
      EXPECT_EQ(held.claim("win", call.revision, call.session, call.now), call.fresh) << c.name;
      EXPECT_EQ(held.entry("win"), call.after) << c.name;
    }
  }
}

TEST(SandboxViewers, AClaimCountsUntilItsDeadlineForItsOwnSessionOnly) {
  SandboxViewers viewers;
  auto held = viewers.hold();
  held.claim("main", 1, "s", 10'000);
  held.claim("other", 1, std::nullopt, 10'000);
  // Claimed at 10'000, the entry ends at 100'000, and that last instant no longer counts.
  EXPECT_TRUE(held.is_viewing("s", 99'999));
  EXPECT_FALSE(held.is_viewing("s", 100'000));
  EXPECT_FALSE(held.is_viewing("S", 10'000));
  EXPECT_TRUE(held.is_current("main", 1, "s", 10'000));
  EXPECT_FALSE(held.is_current("main", 2, "s", 10'000));
  EXPECT_FALSE(held.is_current("main", 1, "t", 10'000));
  EXPECT_FALSE(held.is_current("main", 1, "s", 100'000));
  EXPECT_FALSE(held.is_current("other", 1, "s", 10'000));
}

TEST(SandboxViewers, ManyWindowsDropOnlyExpiredEntries) {
  SandboxViewers viewers;
  auto held = viewers.hold();
  held.claim("live", 4, "t", 150'000);
  // Starting at 1 leaves room for "live", so the registry is exactly full. These entries ended at
  // 90'000, while "live" lasts until 240'000.
  for (std::size_t i = 1; i < SandboxViewers::kMaxEntries; ++i)
    held.claim("old-" + std::to_string(i), 1, "s", 0);
  EXPECT_TRUE(held.entry("old-1"));
  held.claim("new", 1, "u", 200'000);
  EXPECT_FALSE(held.entry("old-1"));
  EXPECT_TRUE(held.is_viewing("t", 200'000));
  EXPECT_TRUE(held.is_viewing("u", 200'000));
}

}  // namespace
}  // namespace quorvel::sandbox
