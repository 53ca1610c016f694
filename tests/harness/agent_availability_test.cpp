/*
 * Pins the exact JSON that agent_availability reports for pi when both lookups fail and when both
 * succeed, then checks single fields of the entries availability_entry builds for other names.
 */
#include "harness/agent_availability.h"

#include <gtest/gtest.h>

namespace quorvel::harness {
namespace {

TEST(AgentAvailability, FoundOrMissingPi) {
  auto missing = agent_availability([](std::string_view) { return false; },
                                    [](std::string_view) { return false; });
  EXPECT_EQ(
      missing.dump(),
      R"([{"harness":"pi","available":false,"label":"pi","reason":"pi isn't installed, so this session can't start.","installCommand":"curl -fsSL https://pi.dev/install.sh | sh","docsUrl":"https://pi.dev/docs/latest"}])");
  auto found = agent_availability([](std::string_view) { return true; },
                                  [](std::string_view) { return true; });
  // A found pi still carries a reason, so a non-null reason doesn't mean unavailable;
  // installCommand and docsUrl are what turn null.
  EXPECT_EQ(
      found.dump(),
      R"([{"harness":"pi","available":true,"label":"pi","reason":"quorvel can't run pi sessions yet.","installCommand":null,"docsUrl":null}])");
  EXPECT_EQ(availability_entry("pi_sandbox", true, false)["label"], "Sandbox");
  auto other = availability_entry("codex", false, false);
  EXPECT_EQ(other["reason"], "codex isn't installed, so this session can't start.");
  // An empty string, not the null of a found pi.
  EXPECT_EQ(other["installCommand"], "");
}

}  // namespace
}  // namespace quorvel::harness
