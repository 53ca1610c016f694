#include "store/session_events.h"

#include <gtest/gtest.h>

#include "history_fixture.h"

namespace quorvel::store {
namespace {

using namespace history_testing;

class SessionEventsTest : public HistoryTest {};

TEST_F(SessionEventsTest, MissingLogReadsAsNoEvents) {
  auto all = read_session_events(logs_, "S1");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_TRUE(all->empty());
  auto turn = read_session_log_events(logs_, "S1");
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_TRUE(turn->empty());
}

TEST_F(SessionEventsTest, SkipsBlankAndBrokenLinesAndKeepsAnUnterminatedLastLine) {
  std::string last = events::serialize_agent_event(reply("b", 2));
  write_log("S1", line_of(prompt("a", 1, "hi")) + " \t\r\n" + "{\"id\":\n" + last);

  auto all = read_session_events(logs_, "S1");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"a", "b"}));

  auto lines = read_session_log_lines(logs_, "S1");
  ASSERT_TRUE(lines) << lines.error().text();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[1].line, last);
  EXPECT_EQ((*lines)[1].event.id, "b");
}

TEST_F(SessionEventsTest, LastTurnStartsAtTheLastPromptOfTheSessionsOwnAgent) {
  events::Subagent helper{"sub-1", std::nullopt};
  write_log("S1", log_of({reply("r0", 0), prompt("p1", 1, "one"), reply("r1", 2),
                          prompt("p2", 3, "two"), reply("r2", 4),
                          prompt("sp", 5, "from a subagent", std::nullopt), reply("r3", 6)}));
  // Mark "sp" as a subagent's by rewriting the log with it.
  std::vector<AgentEvent> events = *read_session_events(logs_, "S1");
  events[5].subagent = helper;
  write_log("S1", log_of(events) + "not json\n");

  auto turn = read_session_log_events(logs_, "S1");
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(ids_of(*turn), (std::vector<std::string>{"p2", "r2", "sp", "r3"}));

  // A prompt appended later starts the next turn.
  ASSERT_TRUE(logs_.append_agent_event("S1", prompt("p3", 7, "three")));
  turn = read_session_log_events(logs_, "S1");
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(ids_of(*turn), (std::vector<std::string>{"p3"}));
}

TEST_F(SessionEventsTest, LogWithoutAMainPromptHasNoLastTurn) {
  AgentEvent sub_prompt = prompt("sp", 1, "sub");
  sub_prompt.subagent = events::Subagent{"sub-1", std::nullopt};
  write_log("S1", log_of({reply("r0", 0), sub_prompt, reply("r1", 2)}));
  auto turn = read_session_log_events(logs_, "S1");
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_TRUE(turn->empty());
}

TEST_F(SessionEventsTest, RefusesIdsThatCannotNameAFile) {
  for (std::string id : {std::string(129, 'a'), std::string("a/b"), std::string()}) {
    auto all = read_session_events(logs_, id);
    ASSERT_FALSE(all) << id;
    EXPECT_EQ(all.error().text(), "Invalid task identity");
    auto turn = read_session_log_events(logs_, id);
    ASSERT_FALSE(turn) << id;
    EXPECT_EQ(turn.error().text(), "Invalid task identity");
  }
  EXPECT_FALSE(fs::exists(data() / "sessions" / "a"));
}

TEST_F(SessionEventsTest, AnUnreadableLogIsAnError) {
  fs::create_directories(log_path("S1"));
  auto all = read_session_events(logs_, "S1");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "could not open session file");
}

}  // namespace
}  // namespace quorvel::store
