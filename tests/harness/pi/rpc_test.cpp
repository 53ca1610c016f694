/*
 * Exercises the request channel to pi with the test thread playing pi. A request blocks in
 * std::async, the test takes its line from stdin_queue, and an answer line given to
 * resolve_pi_response wakes the waiter with the same id. The line has to be taken before the
 * answer is given, because an answer whose id has no waiter is stray. fail_pending_requests ends a
 * connection: it fails the waiters, queues a close marker and makes later sends fail. The last two
 * tests run pump_pi_lines, which moves the queue into a real pipe.
 */
#include "harness/pi/rpc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>
#include <thread>

#include "base/clock.h"
#include "platform/process/child.h"

namespace quorvel::pi {
namespace {

using namespace std::chrono_literals;

// Plays pi: takes the next line the host queued.
std::string next_line(const PiConnection& connection) {
  // The time limit turns a line that never comes into a test failure instead of a hang.
  auto item = connection.stdin_queue().receive_for(10s);
  EXPECT_TRUE(item.has_value());
  if (!item) return {};
  // A close marker is also a queue item, so the flag is checked before the line is used.
  EXPECT_FALSE(item->close);
  return item->line;
}

TEST(PiRpc, NumbersCommandsAndWritesPayloadMembersInKeyOrder) {
  PiConnection connection;
  // The call blocks until its answer arrives, so it runs on another thread while this one answers.
  auto first =
      std::async(std::launch::async, [&] { return pi_rpc_call(connection, "get_state", nullptr); });
  // Taking this line before the second request starts settles which request gets "d1". A null
  // payload adds no members.
  EXPECT_EQ(next_line(connection), "{\"id\":\"d1\",\"type\":\"get_state\"}");
  auto second = std::async(std::launch::async, [&] {
    return pi_rpc_call(connection, "set_model",
                       JsonValue{{"provider", "p"}, {"modelId", "m"}, {"a", {{"z", 1}, {"b", 2}}}});
  });
  // Keys are sorted at each depth, and "id" and "type" are sorted in among the payload's own
  // members.
  EXPECT_EQ(next_line(connection),
            "{\"a\":{\"b\":2,\"z\":1},\"id\":\"d2\",\"modelId\":\"m\",\"provider\":\"p\",\"type\":"
            "\"set_model\"}");

  // Answers are matched by id alone, in any order; no "data" is null.
  EXPECT_EQ(resolve_pi_response(
                connection,
                "{\"type\":\"response\",\"id\":\"d2\",\"command\":\"set_model\",\"success\":true}")
                .kind,
            LineRoute::Kind::kDelivered);
  // A leading space and a "type" that comes last do not stop the line from being read as a
  // response.
  EXPECT_EQ(
      resolve_pi_response(
          connection,
          " {\"id\":\"d1\",\"success\":true,\"data\":{\"b\":1,\"a\":2},\"type\":\"response\"}")
          .kind,
      LineRoute::Kind::kDelivered);
  auto second_answer = second.get();
  ASSERT_TRUE(second_answer.has_value());
  EXPECT_TRUE(second_answer->is_null());
  auto first_answer = first.get();
  ASSERT_TRUE(first_answer.has_value());
  EXPECT_EQ(first_answer->dump(), "{\"a\":2,\"b\":1}");
  EXPECT_EQ(connection.pending_requests(), 0u);

  // A payload cannot send another command or take the answer from its waiter.
  auto third = std::async(std::launch::async, [&] {
    return pi_rpc_call(connection, "configure",
                       JsonValue{{"type", "abort"}, {"id", "mine"}, {"a", 1}});
  });
  // The connection's own "id" and "type" replace the payload's "mine" and "abort"; the member "a"
  // passes through.
  EXPECT_EQ(next_line(connection), "{\"a\":1,\"id\":\"d3\",\"type\":\"configure\"}");
  resolve_pi_response(connection, "{\"type\":\"response\",\"id\":\"d3\",\"success\":true}");
  EXPECT_TRUE(third.get().has_value());
}

TEST(PiRpc, RefusalsFailTheRequestWithPisWords) {
  struct Case {
    std::string answer_members;
    std::string error;
    bool unknown_command;
  };
  // Success takes the boolean true, so "yes" and a missing member are both refusals. A string
  // "error" is quoted after the command name, even when empty, and an error that is missing or not
  // a string gives the stock sentence.
  const Case cases[] = {
      {"\"success\":false,\"error\":\"Unknown command: configure\"",
       "configure failed: Unknown command: configure", true},
      {"\"success\":false,\"error\":\"\"", "configure failed: ", false},
      {"\"success\":\"yes\",\"data\":1",
       "configure failed: pi refused the command and said nothing about why", false},
      {"\"success\":false,\"error\":42",
       "configure failed: pi refused the command and said nothing about why", false},
      {"\"error\":\"no\"", "configure failed: no", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer_members);
    // A new connection for each case keeps the request id at "d1", which the answer below spells
    // out.
    PiConnection connection;
    auto request = std::async(std::launch::async, [&] {
      return pi_rpc_request_detailed(connection, "configure", JsonValue::object(), 45s);
    });
    // The line itself is not needed, but taking it proves that the request is under way. An answer
    // given sooner could find no waiter.
    next_line(connection);
    ASSERT_EQ(resolve_pi_response(connection,
                                  "{\"type\":\"response\",\"id\":\"d1\"," + c.answer_members + "}")
                  .kind,
              LineRoute::Kind::kDelivered);
    auto answer = request.get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), c.error);
    EXPECT_EQ(answer.error().kind, RpcFailure::Kind::kRefused);
    EXPECT_EQ(answer.error().unknown_command(), c.unknown_command);
  }
}

TEST(PiRpc, RoutesLinesThatAreNotAnswersForTheirWaiter) {
  PiConnection connection;
  struct Case {
    std::string line;
    LineRoute::Kind kind;
  };
  // A toolName of 7 is not a string, so no header can be made and the line is headless. A response
  // is stray when its id is unknown, missing or a number.
  const Case cases[] = {
      {"not json", LineRoute::Kind::kNotJson},
      {"{\"type\":\"agent_start\"", LineRoute::Kind::kNotJson},
      {"{\"type\":\"agent_start\"}", LineRoute::Kind::kHeaded},
      {"{\"type\":\"agent_start\",\"toolName\":7}", LineRoute::Kind::kHeadless},
      {"[\"response\"]", LineRoute::Kind::kHeadless},
      {"{\"type\":\"response\",\"id\":\"d9\",\"success\":true}", LineRoute::Kind::kStray},
      {"{\"type\":\"response\",\"success\":true}", LineRoute::Kind::kStray},
      {"{\"type\":\"response\",\"id\":1,\"success\":true}", LineRoute::Kind::kStray},
      // Read as a response even when its header cannot be made.
      {"{\"type\":\"response\",\"id\":\"d9\",\"toolName\":7}", LineRoute::Kind::kStray},
  };
  auto waiting =
      std::async(std::launch::async, [&] { return pi_rpc_call(connection, "abort", nullptr); });
  // Waits until the "abort" request is pending, so that the cases below run while there is a
  // waiter they could disturb.
  next_line(connection);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const LineRoute route = resolve_pi_response(connection, c.line);
    EXPECT_EQ(route.kind, c.kind);
    // The header is filled in for kHeaded and for no other kind.
    EXPECT_EQ(route.header.has_value(), c.kind == LineRoute::Kind::kHeaded);
  }
  // None of them disturbed the waiter.
  EXPECT_EQ(connection.pending_requests(), 1u);
  resolve_pi_response(connection, "{\"type\":\"response\",\"id\":\"d1\",\"success\":true}");
  EXPECT_TRUE(waiting.get().has_value());
}

TEST(PiRpc, ALateAnswerIsStrayAfterTheRequestTimedOut) {
  // Time moves when the test advances this clock, so the 45 second limit is reached without a real
  // wait.
  auto clock = std::make_shared<ManualClock>();
  PiConnection connection(clock);
  auto request = std::async(
      std::launch::async, [&] { return pi_rpc_request(connection, "get_commands", nullptr, 45s); });
  // The request must have started before the clock moves, or its limit would be counted from a
  // later time.
  next_line(connection);
  clock->advance(44s);
  // At 44 seconds the request still waits. The 50ms are real time, given so that a wrong early
  // timeout could show itself.
  EXPECT_EQ(request.wait_for(50ms), std::future_status::timeout);
  // This brings the clock to exactly 45 seconds, and reaching the limit is enough to end the
  // request.
  clock->advance(1s);
  auto answer = request.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text(), "get_commands went unanswered for 45s");
  // The timed-out request removes its own waiter, which is why the answer below finds nobody.
  EXPECT_EQ(connection.pending_requests(), 0u);
  EXPECT_EQ(
      resolve_pi_response(connection, "{\"type\":\"response\",\"id\":\"d1\",\"success\":true}")
          .kind,
      LineRoute::Kind::kStray);
}

TEST(PiRpc, TheChildGoingAwayFailsWaitersAndLaterSends) {
  PiConnection connection;
  auto request =
      std::async(std::launch::async, [&] { return pi_rpc_call(connection, "prompt", nullptr); });
  next_line(connection);
  // Wakes the waiter with an error, so the get() that follows returns although no answer ever
  // came.
  fail_pending_requests(connection);
  auto answer = request.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text(), "prompt failed: pi connection closed");

  // The close marker follows every line queued before it.
  auto marker = connection.stdin_queue().try_receive();
  ASSERT_TRUE(marker.has_value());
  EXPECT_TRUE(marker->close);

  // This runs on the test thread with nobody to answer, so it has to fail at once. It must also
  // leave no waiter behind, which the count below checks.
  auto later = pi_rpc_request_detailed(connection, "get_state", nullptr, 30s);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().text(), "pi's stdin is closed");
  EXPECT_EQ(connection.pending_requests(), 0u);
  fail_pending_requests(connection);  // a second stop is harmless
}

TEST(PiRpc, ConcurrentRequestsGetDistinctIdsAndTheirOwnAnswers) {
  PiConnection connection;
  constexpr int kRequests = 32;
  std::vector<std::future<Result<JsonValue>>> requests;
  for (int i = 0; i < kRequests; ++i) {
    requests.push_back(std::async(std::launch::async,
                                  [&] { return pi_rpc_call(connection, "get_state", nullptr); }));
  }
  // A set drops duplicates, so 32 entries from 32 lines mean that no id was given twice. The lines
  // may arrive in any order.
  std::set<std::string> ids;
  for (int i = 0; i < kRequests; ++i) {
    auto line = nlohmann::json::parse(next_line(connection));
    ids.insert(line["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRequests));
  // Answering starts after all the lines were read, so the 32 requests are waiting together. Each
  // answer carries its id as data.
  for (const auto& id : ids) {
    resolve_pi_response(connection, "{\"type\":\"response\",\"id\":\"" + id +
                                        "\",\"success\":true,\"data\":\"" + id + "\"}");
  }
  std::set<std::string> answers;
  for (auto& request : requests) answers.insert(request.get().value().get<std::string>());
  // A lost answer, or one delivered to two callers, would make the two sets differ.
  EXPECT_EQ(answers, ids);
}

TEST(PiRpc, PromptsCarryPicturesSenderIdsAndTheStreamingWord) {
  PiConnection connection;
  const PromptPicture pictures[] = {{"AAAA", "image/png"}};
  auto request = std::async(std::launch::async, [&] {
    return pi_rpc_request(
        connection, "prompt",
        build_prompt_message("Look", pictures, "m1", StreamingBehavior::kFollowUp),
        prompt_time_limit("Look"));
  });
  // The picture gains a "type" of "image", and kFollowUp is written as "followUp".
  EXPECT_EQ(
      next_line(connection),
      R"({"clientMessageId":"m1","id":"d1","images":[{"data":"AAAA","mimeType":"image/png","type":"image"}],"message":"Look","streamingBehavior":"followUp","type":"prompt"})");
  resolve_pi_response(connection, R"({"type":"response","id":"d1","success":true})");
  EXPECT_TRUE(request.get().has_value());
  // With no pictures and no sender id, those members are left out and not written as empty or
  // null.
  EXPECT_EQ(build_prompt_message("x", {}, std::nullopt, StreamingBehavior::kSteer).dump(),
            R"({"message":"x","streamingBehavior":"steer"})");
  // The long limit needs the command followed by a space and its arguments; the bare command gets
  // 30 seconds.
  EXPECT_EQ(prompt_time_limit("/quorvel-workflow {}"), std::chrono::seconds(3700));
  EXPECT_EQ(prompt_time_limit("/quorvel-workflow"), std::chrono::seconds(30));
}

TEST(PumpPiLines, WritesEachLineWithALineFeedThenClosesTheInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  process::UniqueFd read_end(fds[0]);
  PiConnection connection;
  ASSERT_TRUE(send_pi_line(connection, JsonValue{{"type", "A"}}));
  ASSERT_TRUE(send_pi_text(connection, "B"));
  // Queues the close marker behind both lines, so the writer sends them first and then stops.
  fail_pending_requests(connection);
  // The refused "C" never enters the queue, so it is missing from the bytes read below.
  EXPECT_EQ(send_pi_text(connection, "C").error().text(), "pi's stdin is closed");
  std::thread writer([&] {
    // The PipeWriter owns the write end, so the pipe closes when the pump is done. Without that
    // the read loop below would wait forever.
    pump_pi_lines(connection.stdin_queue(), process::PipeWriter(process::UniqueFd(fds[1])));
  });
  std::string received;
  char buffer[64];
  // One read may return part of a line or several lines, so bytes are collected until read returns
  // 0 at the end of the pipe.
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;)
    received.append(buffer, n);
  writer.join();
  EXPECT_EQ(received, "{\"type\":\"A\"}\nB\n");
}

TEST(PumpPiLines, AFailedWriteStopsTheWriterAndLaterSendsSaySo) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // pi has exited
  PiConnection connection;
  // Sending succeeds even though the reader is gone, because it just queues the line; the failure
  // comes when the pump writes it.
  ASSERT_TRUE(send_pi_text(connection, "lost"));
  std::thread writer([&] {
    pump_pi_lines(connection.stdin_queue(), process::PipeWriter(process::UniqueFd(fds[1])));
  });
  // The pump has to return before the next send, since until then the queue may still accept
  // lines.
  writer.join();
  EXPECT_EQ(send_pi_text(connection, "next").error().text(), "pi's stdin writer has stopped");
  // Called without std::async because it must fail straight away: no writer is left to carry the
  // line, so no answer could come.
  auto request = pi_rpc_call(connection, "get_state", nullptr);
  EXPECT_EQ(request.error().text(), "pi's stdin writer has stopped");
  EXPECT_EQ(connection.pending_requests(), 0u);
}

}  // namespace
}  // namespace quorvel::pi
