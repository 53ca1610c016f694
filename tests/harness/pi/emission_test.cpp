#include "harness/pi/emission.h"

#include <gtest/gtest.h>

#include "platform/shell/null/null_app.h"

namespace quorvel::pi {
namespace {

TEST(EmitAgentEvent, ThePageGetsTheStoredLineAsAgentEvent) {
  shell::NullApp app(shell::ShellSettings{});
  std::vector<shell::Json> heard;
  app.listen("agent_event", [&](const shell::Json& payload) { heard.push_back(payload); });
  events::AgentEvent event = events::make_agent_event(
      "s1", events::HarnessKind::pi(),
      events::payload::AssistantText{events::BlockRef{"m1", 2}, "caf\xc3\xa9 \xff", {}});
  event.seq = 41;
  ASSERT_TRUE(emit_agent_event(app, event));

  const auto page = app.events();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].first, "agent_event");
  // What the page gets reads back as the event that was stored.
  const auto back = events::parse_agent_event(page[0].second.dump());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(events::serialize_agent_event(*back), events::serialize_agent_event(event));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], page[0].second);
}

}  // namespace
}  // namespace quorvel::pi
