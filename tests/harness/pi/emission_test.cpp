/*
 * Sends agent events through a shell without a window and checks what arrives at the page. Each
 * event reaches both the app's own record and a registered listener, and the two must hold the
 * same payload. The reference is the serialized event, the form in which it is stored, so page and
 * store cannot drift apart. One test covers an ordinary event, the other the streamed pieces that
 * are passed on without being parsed.
 */
#include "harness/pi/emission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // Both sides are compared in serialized form, so the invalid \xff byte is judged by what
  // serializing makes of it.
  EXPECT_EQ(events::serialize_agent_event(*back), events::serialize_agent_event(event));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], page[0].second);
}

// A streamed piece goes to the page as its stored line, unread: that line
// is what reading it back and writing it out again gives, whatever its text.
TEST(EmitAgentEvent, AStreamedPieceReachesThePageAsTheGeneralWayWritesIt) {
  using Delta = events::payload::Delta;
  // Besides escapes and whole characters, the texts include an incomplete UTF-8 sequence and an
  // unfinished JSON object, which has to stay a plain string.
  const std::string texts[] = {
      "plain words",
      "quotes \" and \\ back, / slash",
      "controls \x01\x1f\x7f \b\f\n\r\t end",
      "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
      "cut \xe2\x9c and bad \xff",
      "{\"partial\": [1.5, -2e3, null",
      std::string(5000, 'x'),
  };
  shell::NullApp app(shell::ShellSettings{});
  std::vector<shell::Json> heard;
  app.listen("agent_event", [&](const shell::Json& payload) { heard.push_back(payload); });
  std::vector<std::string> written;
  for (const auto& text : texts) {
    // Each text travels twice, as answer text and as tool input from a subagent, so seven texts
    // make fourteen events.
    for (bool input : {false, true}) {
      events::AgentEvent event = events::make_agent_event(
          "s1", events::HarnessKind::pi(),
          input ? Delta{Delta::InputDelta{events::BlockRef{"m1", 1}, text}}
                : Delta{Delta::TextDelta{events::BlockRef{"m1", 0}, text}});
      event.seq = 7;
      if (input) event.subagent = events::Subagent{"call-1", "helper"};
      const std::string line = events::serialize_agent_event(event);
      // Establishes that parsing the stored line and writing it again gives the same bytes; the
      // comparison of page text with stored lines below rests on this.
      EXPECT_EQ(shell::to_json_text(shell::Json::parse(line)), line) << line;
      ASSERT_TRUE(emit_agent_event(app, event));
      written.push_back(line);
    }
  }
  const auto page = app.events();
  ASSERT_EQ(page.size(), written.size());
  ASSERT_EQ(heard.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(page[i].first, "agent_event");
    EXPECT_EQ(shell::to_json_text(page[i].second), written[i]);
    EXPECT_EQ(heard[i], page[i].second);
  }
}

}  // namespace
}  // namespace quorvel::pi
