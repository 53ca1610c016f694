/*
 * Reads session event logs back and checks which lines become events, where the last turn begins,
 * and how readers answer when the path holds something other than an ordinary log. Tests build the
 * text with the fixture's helpers, write it under an id and compare the event ids that come back.
 * The longest test rebuilds an awkward file before each of three readers, then runs the summary
 * scan over the same file and, for the oversized log, appends to it.
 */
#include "store/session_events.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "history_fixture.h"
#include "store/session_detail.h"

namespace quorvel::store {
namespace {

using namespace history_testing;

class SessionEventsTest : public HistoryTest {};

// Drops the value and keeps the error, so that readers returning different types fit the one
// signature used in the reader table below.
template <typename T>
Result<void> without_value(const Result<T>& result) {
  if (!result) return fail(result.error());
  return ok();
}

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
  // Four lines: event "a", white space with a carriage return, JSON cut short, and event "b" with
  // no newline after it. The middle two must be dropped without ending the read.
  write_log("S1", line_of(prompt("a", 1, "hi")) + " \t\r\n" + "{\"id\":\n" + last);

  auto all = read_session_events(logs_, "S1");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"a", "b"}));

  // Each event comes with its line's bytes, number and place in the file.
  // (The bytes are the reader's own only while the visitor runs.)
  std::vector<std::pair<std::string, events::LogLine>> lines;
  std::string last_bytes;
  ASSERT_TRUE(
      for_each_session_event(logs_, "S1", [&](AgentEvent& event, const events::LogLine& line) {
        lines.emplace_back(event.id, line);
        last_bytes = line.bytes;
      }));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].first, "b");
  EXPECT_EQ(last_bytes, last);
  // Skipped lines count too, so "b" is number 4 although it is the second event.
  EXPECT_EQ(lines[1].second.number, 4u);
  const std::uint64_t size = fs::file_size(log_path("S1"));
  EXPECT_EQ(lines[1].second.offset, size - last.size());
  EXPECT_EQ(lines[1].second.end, size);
}

TEST_F(SessionEventsTest, LastTurnStartsAtTheLastPromptOfTheSessionsOwnAgent) {
  events::Subagent helper{"sub-1", std::nullopt};
  write_log("S1", log_of({reply("r0", 0), prompt("p1", 1, "one"), reply("r1", 2),
                          prompt("p2", 3, "two"), reply("r2", 4),
                          prompt("sp", 5, "from a subagent", std::nullopt), reply("r3", 6)}));
  // Mark "sp" as a subagent's by rewriting the log with it.
  std::vector<AgentEvent> events = *read_session_events(logs_, "S1");
  // Index 5 is "sp" in r0, p1, r1, p2, r2, sp, r3. Unmarked, it would be the newest prompt and the
  // turn would be just sp and r3. Marked, it no longer starts a turn, so the turn goes back to p2
  // and keeps "sp" inside it.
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

// What a user or another program may leave in a log's place. Every reader
// answers at once, and a log past the cap is refused by those that answer
// with it but still scanned for its summary, so the session goes on.
TEST_F(SessionEventsTest, WhatIsNotAnOrdinaryLogIsRefusedAtOnceAndLeftAsItIs) {
  enum class Hostile { kFifo, kLinkToEndlessDevice, kLinkToLog, kTooLong };
  const std::string tail = line_of(prompt("p", 7, "last"));
  // The path of S1 must be free before this runs, as neither mkfifo nor create_symlink replaces an
  // existing entry. A failed ASSERT in here leaves just the lambda.
  auto make = [&](Hostile kind) {
    fs::create_directories(data() / "sessions");
    switch (kind) {
      case Hostile::kFifo:
        // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain
        // open would hang.
        ASSERT_EQ(::mkfifo(log_path("S1").c_str(), 0600), 0);
        break;
      case Hostile::kLinkToEndlessDevice:
        fs::create_symlink("/dev/zero", log_path("S1"));
        break;
      case Hostile::kLinkToLog:
        write_log("S2", tail);
        fs::create_symlink(log_path("S2"), log_path("S1"));
        break;
      case Hostile::kTooLong:
        // Sparse: a cut line of zeros past the cap, then a whole event.
        write_log("S1", "");
        // Resizing fills bytes 0 to the cap with zeros, cap + 1 of them. The newline appended next
        // sits at cap + 1, so the whole event starts at cap + 2, the offset the summary scan must
        // report.
        fs::resize_file(log_path("S1"), events::kSessionLogReadCap + 1);
        {
          std::FILE* file = std::fopen(log_path("S1").c_str(), "ab");
          std::fputs(("\n" + tail).c_str(), file);
          std::fclose(file);
        }
        break;
    }
  };
  struct Reader {
    const char* name;
    std::function<Result<void>()> read;
  };
  std::vector<Reader> readers = {
      {"events", [&]() -> Result<void> { return without_value(read_session_events(logs_, "S1")); }},
      {"last turn",
       [&]() -> Result<void> { return without_value(read_session_log_events(logs_, "S1")); }},
      {"detail",
       [&]() -> Result<void> {
         SessionIndexItem row;
         row.session_id = "S1";
         return without_value(
             session_detail_json(row, "S1", log_path("S1"), [](AgentEvent&) { return true; }));
       }},
  };
  for (Hostile kind :
       {Hostile::kFifo, Hostile::kLinkToEndlessDevice, Hostile::kLinkToLog, Hostile::kTooLong}) {
    for (const Reader& reader : readers) {
      // Removing takes away the FIFO or link itself, not the link's target, and does nothing on
      // the first pass. The log state held for S1 is dropped too, so an answer cannot rest on the
      // previous round's file.
      fs::remove(log_path("S1"));
      logs_.forget_session_log("S1");
      make(kind);
      // launch::async forces a separate thread; a deferred task would make wait_for report
      // deferred, and the read would not start until get().
      auto answer = std::async(std::launch::async, reader.read);
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready)
          << reader.name << " blocked on kind " << static_cast<int>(kind);
      Result<void> read = answer.get();
      if (kind == Hostile::kTooLong && std::string_view(reader.name) == "last turn") {
        // Only the last turn is read, which is short.
        EXPECT_TRUE(read) << read.error().chain();
        continue;
      }
      ASSERT_FALSE(read) << reader.name << " read kind " << static_cast<int>(kind);
      // The file is slightly longer than 128 MiB and the message says 129, so the size shown is
      // rounded up.
      const std::string expected = kind == Hostile::kTooLong
                                       ? "This session's history is too long to open (129 MiB in " +
                                             log_path("S1").string() + ", more than 128 MiB)"
                                       : log_path("S1").string() + " is not a regular file";
      EXPECT_NE(read.error().chain().find(expected), std::string::npos)
          << reader.name << " kind " << static_cast<int>(kind) << ": " << read.error().chain();
      if (kind == Hostile::kTooLong) {
        // Its own sentence is what the user is shown.
        EXPECT_TRUE(read.error().text().starts_with("This session's history is too long"))
            << reader.name;
      }
    }
    // The summary scan refuses what is not a regular file and reads any length.
    auto summary = std::async(std::launch::async, [&] { return logs_.scan_session_log("S1"); });
    ASSERT_EQ(summary.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto scanned = summary.get();
    if (kind != Hostile::kTooLong) {
      EXPECT_FALSE(scanned) << static_cast<int>(kind);
      continue;
    }
    ASSERT_TRUE(scanned) << scanned.error().chain();
    EXPECT_EQ(scanned->newest_seq, 7u);
    EXPECT_EQ(scanned->last_prompt_offset, events::kSessionLogReadCap + 2);
    EXPECT_EQ(scanned->bytes, fs::file_size(log_path("S1")));
    // New events still go to the long log, numbered after the last.
    auto appended = logs_.append_numbered_event("S1", reply("r", 0));
    ASSERT_TRUE(appended) << appended.error().chain();
    // The reply went in with 0 and comes back with 8, one after the prompt's 7: the number is
    // taken from the log, not from the event.
    EXPECT_EQ(appended->seq, 8u);
    auto turn = read_session_log_events(logs_, "S1");
    ASSERT_TRUE(turn) << turn.error().chain();
    EXPECT_EQ(ids_of(*turn), (std::vector<std::string>{"p", "r"}));
    EXPECT_EQ(fs::file_size(log_path("S1")),
              events::kSessionLogReadCap + 2 + tail.size() + line_of(*appended).size());
  }
}

TEST_F(SessionEventsTest, AnUnreadableLogIsAnError) {
  // A folder stands where the log should be. That must be an error, unlike a missing log, which
  // reads as no events.
  fs::create_directories(log_path("S1"));
  auto all = read_session_events(logs_, "S1");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "could not open session file");
}

}  // namespace
}  // namespace quorvel::store
