#include "store/session_detail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "events/agent_event.h"
#include "events/session_log_reader.h"
#include "store_fixture.h"
#include "testing/temp_dir.h"

namespace quorvel::store {
namespace {

using testing_support::make_row;
namespace fs = std::filesystem;

events::AgentEvent notice(std::uint64_t seq, std::string text) {
  events::AgentEvent event;
  event.id = "e" + std::to_string(seq);
  event.session_id = "s1";
  event.seq = seq;
  event.ts = "2026-01-02T03:04:05.000Z";
  event.payload = events::payload::HostNotice{std::move(text)};
  return event;
}

std::string line(const events::AgentEvent& event) { return events::serialize_agent_event(event); }

// Shows everything but notices saying "hidden", and trims "long" ones.
bool keep_for_test(events::AgentEvent& event) {
  auto& payload = std::get<events::payload::HostNotice>(event.payload);
  if (payload.text == "hidden") return false;
  if (payload.text.starts_with("long")) payload.text = "long";
  return true;
}

std::string detail_prefix(const SessionIndexItem& row) {
  std::string text = serialize_session_index_item(row);
  text.pop_back();
  return text + ",\"events\":[";
}

// Adds `event` to a log's content and to the answer expected of it.
void add_shown(std::string& content, std::string& expected, const events::AgentEvent& event) {
  content += line(event) + "\n";
  if (!expected.ends_with('[')) expected += ",";
  expected += line(event);
}

class SessionDetailTest : public ::testing::Test {
 protected:
  fs::path log_file() const { return temp_.path() / "s1.jsonl"; }
  Result<std::string> detail_showing_all() const {
    return session_detail_json(row_, "s1", log_file(), [](events::AgentEvent&) { return true; });
  }
  testing::TempDir temp_;
  SessionIndexItem row_ = make_row("s1");
};

TEST_F(SessionDetailTest, WithoutALogTheRowHasAnEmptyEventList) {
  row_.effort = Effort::kUltra;  // the interface sees the level itself
  auto detail = session_detail_json(row_, "s1", log_file(), keep_for_test);
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(*detail, detail_prefix(row_) + "]}");
  EXPECT_NE(detail->find("\"effort\":\"ultra\""), std::string::npos);
}

TEST_F(SessionDetailTest, UnreadableAndBlankLinesAreSkippedAndHiddenEventsLeftOut) {
  ASSERT_TRUE(log::init_logging(temp_.path() / "logs"));
  const std::string content = line(notice(1, "first")) + "\n" +      // line 1
                              " \t\r\f\n" +                          // 2: blank
                              "{\"id\":\"torn\n" +                   // 3: unreadable
                              line(notice(4, "hidden")) + "\n" +     // 4: left out
                              "\n" +                                 // 5: empty
                              line(notice(6, "long text to trim"));  // 6: no final line feed
  testing::write_file(log_file(), content);
  auto detail = session_detail_json(row_, "s1", log_file(), keep_for_test);
  log::shutdown();
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(*detail,
            detail_prefix(row_) + line(notice(1, "first")) + "," + line(notice(6, "long")) + "]}");
  EXPECT_TRUE(nlohmann::json::accept(*detail));

  const std::string logged = testing::read_file(temp_.path() / "logs" / "quorvel.log");
  EXPECT_NE(logged.find("[qib_lib::store][WARN] session s1: retained unreadable event line 3: "),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("retained unreadable"), logged.rfind("retained unreadable"));
  EXPECT_EQ(testing::read_file(log_file()), content);
}

TEST_F(SessionDetailTest, ALongLogStreamsAcrossTheReadBuffer) {
  std::string content, expected = detail_prefix(row_);
  for (std::uint64_t seq = 1; seq <= 400; ++seq) {
    // Lines of varying length, so line ends fall everywhere in the 64 KiB
    // reads, and one line spans several of them.
    add_shown(content, expected,
              notice(seq, std::string(seq * 131 % 997 + (seq == 200 ? 150'000 : 0), 'x')));
  }
  testing::write_file(log_file(), content);
  auto detail = detail_showing_all();
  ASSERT_TRUE(detail);
  EXPECT_EQ(*detail, expected + "]}");
}

// A log of several megabytes is read in blocks on several threads: the
// answer is the single pass's, with blocks that keep nothing (a long run of
// hidden events first), unreadable and blank lines, and trimmed events.
TEST_F(SessionDetailTest, AManyBlockLogGivesTheAnswerInFileOrder) {
  std::string content, kept;
  std::uint64_t seq = 0;
  const auto add = [&](const std::string& text) {
    const auto event = notice(++seq, text);
    content += line(event) + "\n";
    if (text == "hidden") return;
    if (!kept.empty()) kept += ",";
    kept += line(notice(seq, text.starts_with("long") ? "long" : text));
  };
  while (content.size() < 600'000) add("hidden");
  for (int i = 0; content.size() < 5'000'000; ++i) {
    if (i % 13 == 0) content += "{\"id\":\"torn\n";
    if (i % 17 == 0) content += " \t\n";
    if (i % 7 == 0)
      add("hidden");
    else if (i % 11 == 0)
      add("long " + std::string(i % 3000, 'y'));
    else
      add(std::string(i * 131 % 997, 'a' + i % 26));
  }
  add("last");
  testing::write_file(log_file(), content);
  auto detail = session_detail_json(row_, "s1", log_file(), keep_for_test);
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(*detail, detail_prefix(row_) + kept + "]}");
}

// Every character past ASCII, in the row and in events of the blocks read
// on the pool and of the last, reaches the page as its escape: the same
// values in a text of ASCII only.
TEST_F(SessionDetailTest, CharactersPastAsciiAreWrittenAsTheirEscapes) {
  row_.title = "Fix the parser \u2014 again";
  const std::vector<std::string> texts = {"caf\u00e9", "\u2713 12 checks",
                                          "smile \U0001F642 and \u00ff"};
  std::string content, expected = detail_prefix(row_);
  std::uint64_t seq = 0;
  for (int round = 0; content.size() < 700'000; ++round) {
    for (const std::string& text : texts)
      add_shown(content, expected, notice(++seq, text + std::string(round % 400, 'x')));
  }
  testing::write_file(log_file(), content);
  auto detail = detail_showing_all();
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(std::count_if(detail->begin(), detail->end(),
                          [](char c) { return static_cast<unsigned char>(c) >= 0x80; }),
            0);
  EXPECT_EQ(nlohmann::json::parse(*detail), nlohmann::json::parse(expected + "]}"));
  EXPECT_NE(detail->find(R"(Fix the parser \u2014 again)"), std::string::npos);
  EXPECT_NE(detail->find(R"(smile \ud83d\ude42 and \u00ff)"), std::string::npos);
}

// A line of the log: `payload` in an envelope of session s1.
std::string stored_line(std::uint64_t seq, const std::string& payload) {
  return R"({"id":"e)" + std::to_string(seq) + R"(","sessionId":"s1","harness":"pi","seq":)" +
         std::to_string(seq) +
         R"(,"ts":"2026-01-02T03:04:05.000Z","turnId":null,"subagent":null,"payload":)" + payload +
         "}";
}

std::string prompt_payload(const std::string& text) {
  return R"({"type":"user_message","text":")" + text + R"(","images":[]})";
}
std::string start_payload(const std::string& call) {
  return R"({"type":"tool_call_started","callId":")" + call +
         R"(","name":"bash","toolType":"shell","input":{"command":"ls"}})";
}
std::string end_payload(const std::string& call, std::size_t bytes) {
  return R"({"type":"tool_call_completed","callId":")" + call + R"(","result":{"text":")" +
         std::string(bytes, 'o') + R"(","isError":false}})";
}

// A log made of turns, the events the detail shows of it, and its part.
struct TurnLog {
  void add(const std::string& payload) { lines.push_back(stored_line(++seq, payload)); }
  // A prompt, a call and its end (its output `bytes` long), a reply.
  void add_turn(const std::string& prompt, std::size_t bytes) {
    add(prompt_payload(prompt));
    const std::string call = "c" + std::to_string(seq);
    add(start_payload(call));
    add(end_payload(call, bytes));
    add(R"({"type":"assistant_text","text":"reply to )" + prompt + R"("})");
  }
  fs::path file() const { return temp.path() / "s1.jsonl"; }
  void write() const {
    std::string content;
    for (const std::string& text : lines) content += text + "\n";
    testing::write_file(file(), content);
  }
  nlohmann::json detail_events() const {
    auto detail = session_detail_json(make_row("s1"), "s1", file(), show_all);
    EXPECT_TRUE(detail) << detail.error().text();
    return detail ? nlohmann::json::parse(*detail)["events"] : nlohmann::json();
  }
  Result<std::string> tail() const { return session_tail_json(file(), show_all); }
  static bool show_all(events::AgentEvent&) { return true; }

  testing::TempDir temp;
  std::vector<std::string> lines;
  std::uint64_t seq = 0;
};

// The part is the detail's own end, read from the end of the log only: from
// the latest prompt at least `kTailEvents` back, or, where the log's end
// holds fewer, the earliest prompt it holds; a call's end whose start comes
// before a prompt keeps the part from beginning there.
TEST(SessionTail, ThePartIsTheDetailsEndFromAPromptHoldingTheStartsOfItsCalls) {
  struct Case {
    const char* name;
    std::function<void(TurnLog&)> make;
    // The prompt the part begins with, counted from the last one.
    std::size_t prompts_back;
  };
  const Case cases[] = {
      {"a long log",
       [](TurnLog& t) {
         for (int turn = 0; turn < 400; ++turn) t.add_turn("p" + std::to_string(turn), 2000);
       },
       kTailEvents / 4 - 1},
      {"a short log begins at its first prompt",
       [](TurnLog& t) {
         t.add(R"({"type":"host_notice","text":"before any prompt"})");
         for (int turn = 0; turn < 3; ++turn) t.add_turn("p" + std::to_string(turn), 10);
       },
       2},
      {"a call ended after later prompts",
       [](TurnLog& t) {
         for (int turn = 0; turn < 400; ++turn) t.add_turn("p" + std::to_string(turn), 2000);
         t.add(prompt_payload("opens a call"));
         t.add(start_payload("slow"));
         for (int turn = 0; turn < 20; ++turn) t.add_turn("q" + std::to_string(turn), 10);
         t.add(end_payload("slow", 10));
         t.add_turn("last", 10);
       },
       21},
      // The decision's row tells the rule chosen on the request's card.
      {"a decision made after later prompts",
       [](TurnLog& t) {
         for (int turn = 0; turn < 400; ++turn) t.add_turn("p" + std::to_string(turn), 2000);
         t.add(R"({"type":"permission_requested","requestId":"r1","toolUseId":"r1",)"
               R"("toolName":"bash","input":{"command":"ls"},"options":[{"id":"s",)"
               R"("label":"Allow here","kind":"session_rule","behavior":"allow"}]})");
         for (int turn = 0; turn < 20; ++turn) t.add_turn("q" + std::to_string(turn), 10);
         t.add(R"({"type":"permission_decided","requestId":"r1","toolUseId":"r1",)"
               R"("behavior":"allow","label":"Allow here","automatic":false})");
         t.add_turn("last", 10);
       },
       21},
      // An answer's card is its questions.
      {"questions answered in the last turn",
       [](TurnLog& t) {
         for (int turn = 0; turn < 400; ++turn) t.add_turn("p" + std::to_string(turn), 2000);
         t.add(prompt_payload("asks"));
         t.add(R"({"type":"questions_asked","requestId":"q1","toolUseId":"q1","questions":[]})");
         t.add(R"({"type":"permission_decided","requestId":"q1","toolUseId":"q1",)"
               R"("behavior":"allow","label":"A","automatic":false})");
         t.add(R"({"type":"assistant_text","text":"thanks"})");
       },
       kTailEvents / 4 - 1},
      // A call started before a queued prompt may be told again after it.
      {"prompts queued inside a turn",
       [](TurnLog& t) {
         for (int turn = 0; turn < 400; ++turn) t.add_turn("p" + std::to_string(turn), 2000);
         t.add(prompt_payload("long"));
         for (int step = 0; step < 30; ++step) {
           t.add(R"({"type":"user_message","text":"more","images":[],"queued":true})");
           t.add(start_payload("k" + std::to_string(step)));
           t.add(end_payload("k" + std::to_string(step), 10));
         }
         t.add(R"({"type":"assistant_text","text":"done"})");
       },
       30},
  };
  for (const Case& c : cases) {
    TurnLog t;
    c.make(t);
    t.write();
    const nlohmann::json whole = t.detail_events();
    auto part = t.tail();
    ASSERT_TRUE(part) << c.name << ": " << part.error().text();
    const nlohmann::json events = nlohmann::json::parse(*part)["events"];
    ASSERT_GT(events.size(), 0u) << c.name;
    ASSERT_LE(events.size(), whole.size()) << c.name;
    EXPECT_EQ(events, nlohmann::json(whole.end() - events.size(), whole.end())) << c.name;
    std::size_t prompts = 0;
    for (const auto& event : events) prompts += event["payload"]["type"] == "user_message";
    EXPECT_EQ(events[0]["payload"]["type"], "user_message") << c.name;
    EXPECT_EQ(prompts, c.prompts_back + 1) << c.name;
  }
}

TEST(SessionTail, WithoutAPromptToBeginAtThePartIsNull) {
  struct Case {
    const char* name;
    std::function<void(TurnLog&)> make;
  };
  const Case cases[] = {
      {"no log", [](TurnLog&) {}},
      {"no prompt",
       [](TurnLog& t) {
         t.add(R"({"type":"host_notice","text":"only this"})");
         t.write();
       }},
      // One turn longer than the read: its prompt lies before it.
      {"a long last turn",
       [](TurnLog& t) {
         t.add_turn("first", 10);
         for (int call = 0; call < 200; ++call) {
           t.add(start_payload("k" + std::to_string(call)));
           t.add(end_payload("k" + std::to_string(call), 2000));
         }
         t.write();
       }},
      // Every prompt comes before the end of a call never started.
      {"an orphan end",
       [](TurnLog& t) {
         t.add_turn("first", 10);
         t.add_turn("second", 10);
         t.add(end_payload("gone", 10));
         t.write();
       }},
  };
  for (const Case& c : cases) {
    TurnLog t;
    c.make(t);
    auto part = t.tail();
    ASSERT_TRUE(part) << c.name << ": " << part.error().text();
    EXPECT_EQ(*part, "null") << c.name;
  }
}

// The detail refuses a log past the read cap; its end is not read either,
// and none of the lines before the window is.
TEST(SessionTail, ALogTooLongForTheDetailHasNoPart) {
  TurnLog t;
  const std::string padding =
      stored_line(1, R"({"type":"host_notice","text":")" + std::string(1 << 20, 'x') + "\"}") +
      "\n";
  std::string content;
  content.reserve(events::kSessionLogReadCap + (4u << 20));
  while (content.size() <= events::kSessionLogReadCap) content += padding;
  for (int turn = 0; turn < 10; ++turn) t.add_turn("p" + std::to_string(turn), 10);
  for (const std::string& text : t.lines) content += text + "\n";
  testing::write_file(t.file(), content);
  auto part = t.tail();
  ASSERT_TRUE(part) << part.error().text();
  EXPECT_EQ(*part, "null");
}

TEST_F(SessionDetailTest, ALogThatCannotBeReadFailsWithItsCause) {
  fs::create_directories(log_file());
  auto detail = session_detail_json(row_, "s1", log_file(), keep_for_test);
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().chain(), "could not read session file: Is a directory (os error 21)");
}

}  // namespace
}  // namespace quorvel::store
