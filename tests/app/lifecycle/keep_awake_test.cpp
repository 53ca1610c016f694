#include "app/keep_awake.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace quorvel::app {
namespace {

// An inhibitor whose first release faults; it counts what it is asked.
class FaultingInhibitor final : public PowerInhibitor {
 public:
  Result<int> take() override {
    ++takes;
    return 7;
  }
  Result<void> release(int) override {
    // The count goes up before the throw, so the failed attempt is included in the total.
    if (++releases == 1) throw std::runtime_error("inhibitor fault");
    return ok();
  }
  int takes = 0, releases = 0;
};

TEST(KeepAwakeState, FaultWhileDecidingTurnsLaterUpdatesAndTheExitReleaseIntoNoOps) {
  auto owned = std::make_unique<FaultingInhibitor>();
  FaultingInhibitor& inhibitor = *owned;
  KeepAwake keep_awake(std::move(owned));
  keep_awake.update(true);
  ASSERT_TRUE(keep_awake.held());
  EXPECT_THROW(keep_awake.update(false), std::runtime_error);

  // After the fault neither turning off, turning on nor the exit release may reach the inhibitor,
  // so the totals stay at one take and one release.
  keep_awake.update(false);
  keep_awake.update(true);
  keep_awake.release();
  EXPECT_EQ(inhibitor.takes, 1);
  EXPECT_EQ(inhibitor.releases, 1);
  EXPECT_TRUE(keep_awake.held());  // left as the fault found it
}

TEST(KeepAwakeState, WantedOnlyWhenEnabledAndSomeSessionIsBusy) {
  using A = AgentActivity;
  struct Case {
    std::optional<bool> setting;
    std::vector<A> sessions;
    bool want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {A::Working}, true},
      {true, {A::Idle, A::LiveStateHeld}, true},  // a held live state counts as busy
      {false, {A::Working}, false},
      {std::nullopt, {}, false},
      {true, {A::NoLocalAgent, A::Idle, A::NoLocalAgent}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_awake_wanted(c.setting, c.sessions), c.want);
  // An unset setting counts as enabled.
  EXPECT_TRUE(keep_awake_enabled(std::nullopt));
  EXPECT_FALSE(keep_awake_enabled(false));
}

}  // namespace
}  // namespace quorvel::app
