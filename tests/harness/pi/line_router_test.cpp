/*
 * Feeds single output lines to the router and checks the outcome, the events appended and the
 * effect on shared state. A line can be blank, a failure with its stage and detail, an answer to a
 * waiting call, an extension's request, or something the mapper sees. The table runs each line
 * against a new connection and mapper, while the second test keeps one pair so that a waiting call
 * and a known context window exist first.
 */
#include "harness/pi/line_router.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace quorvel::pi {
namespace {

using Kind = LineOutcome::Kind;

// What one line must lead to. The failure is filled for kFailure rows, and events counts what is
// appended to the output, which can be zero even for kEvents.
struct RouteCase {
  std::string line;
  bool remote;
  Kind kind;
  std::optional<ParseFailure> failure;
  std::optional<std::uint64_t> entry_id;
  std::size_t events;
};

TEST(RoutePiLine, DecidesWhatEachLineIs) {
  // An unmodelled type with a string id is reported as a request that may block the turn; without
  // an id it is just an unknown type, and a numeric id makes the line unreadable as either. A
  // turn_end is passed over, yet on a remote stream it still yields its entry id 3. The extension
  // request reports no entry id although its line has one.
  const RouteCase cases[] = {
      {"", false, Kind::kBlank, {}, {}, 0},
      {" \t ", false, Kind::kBlank, {}, {}, 0},
      {"hello", false, Kind::kFailure, ParseFailure{kStageParse, "not JSON"}, {}, 0},
      {R"({"type":"response","id":"d7","success":true})",
       false,
       Kind::kFailure,
       ParseFailure{kStageStrayResponse, "no caller waiting"},
       {},
       0},
      {R"({"type":"later_kind"})",
       false,
       Kind::kFailure,
       ParseFailure{kStageUnknownLine, "unmodelled type `later_kind`"},
       {},
       0},
      {R"({"type":"later_kind","id":"r1"})",
       false,
       Kind::kFailure,
       ParseFailure{kStageUnknownLine,
                    "unmodelled request `later_kind` — the turn may be blocked behind it"},
       {},
       0},
      {R"({"kind":"later","entryId":2})",
       false,
       Kind::kFailure,
       ParseFailure{kStageUnknownLine, "unmodelled type `no type field`"},
       {},
       0},
      {R"({"type":5})",
       false,
       Kind::kFailure,
       ParseFailure{kStageParse,
                    "invalid type: integer, expected variant identifier at line 1 column 9"},
       {},
       0},
      {R"({"type":"later_kind","id":5})",
       false,
       Kind::kFailure,
       ParseFailure{kStageUnknownLine, "unmodelled line, and not an object"},
       {},
       0},
      {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta"}})",
       false,
       Kind::kFailure,
       ParseFailure{kStageParse, "missing field `contentIndex`"},
       {},
       0},
      // Entry ids count only on a cloud stream.
      {R"({"type":"turn_end","entryId":3})", true, Kind::kPassedOver, {}, 3, 0},
      {R"({"type":"turn_end","entryId":3})", false, Kind::kPassedOver, {}, {}, 0},
      {R"({"type":"turn_start","entryId":4})", true, Kind::kEvents, {}, 4, 1},
      {R"({"type":"thinking_level_changed","level":"high","entryId":5})",
       true,
       Kind::kEvents,
       {},
       5,
       0},
      // No summary (a number as "toolName"): the entry id is found in the raw line.
      {R"({"type":"turn_start","toolName":1,"entryId":6})", true, Kind::kEvents, {}, 6, 1},
      {R"({"type":"extension_ui_request","id":"r2","method":"select","entryId":7})",
       true,
       Kind::kExtensionRequest,
       {},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // With a new connection nobody is waiting, which is what makes the response "d7" a stray one.
    PiConnection connection;
    PiEventMapper mapper(MapperInputs{});
    std::vector<events::AgentEvent> out;
    const LineOutcome outcome = route_pi_line(connection, mapper, c.line, c.remote, out);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.failure, c.failure)
        << (outcome.failure ? std::string(outcome.failure->stage) + ": " + outcome.failure->detail
                            : std::string("none"));
    EXPECT_EQ(outcome.entry_id, c.entry_id);
    EXPECT_EQ(out.size(), c.events);
    EXPECT_EQ(outcome.request.has_value(), c.kind == Kind::kExtensionRequest);
  }
}

TEST(RoutePiLine, AnswersReachTheirWaiterAndAModelChangeForgetsTheWindow) {
  PiConnection connection;
  MapperInputs inputs;
  // Starts with a known window size, so the zero checked at the end can come from nothing but the
  // model change.
  inputs.context_window = std::make_shared<std::atomic<std::uint64_t>>(200000);
  PiEventMapper mapper(std::move(inputs));
  std::vector<events::AgentEvent> out;
  // The call waits for its answer, so it needs a thread of its own while this one plays the agent.
  // It borrows the connection, which is declared earlier and therefore outlives the future.
  auto request =
      std::async(std::launch::async, [&] { return pi_rpc_call(connection, "get_state", nullptr); });
  // Waiting for the request to appear in the queue puts the call ahead of its answer; routed
  // earlier, the answer could find no waiter and count as stray.
  ASSERT_TRUE(connection.stdin_queue().receive_for(std::chrono::seconds(10)).has_value());
  // "d1" is the id of the first call on a new connection, and an answer has to carry it to reach
  // that call.
  EXPECT_EQ(route_pi_line(connection, mapper,
                          R"({"type":"response","id":"d1","success":true,"data":7})", false, out)
                .kind,
            Kind::kAnswered);
  EXPECT_EQ(request.get().value(), 7);

  const LineOutcome changed =
      route_pi_line(connection, mapper, R"({"type":"model_changed","model":"a/b"})", false, out);
  EXPECT_EQ(changed.kind, Kind::kEvents);
  EXPECT_TRUE(changed.model_changed);
  // 200000 was the old model's size. Zero stands for an unknown size, with which the mapper gives
  // no window reading at a turn's end.
  EXPECT_EQ(mapper.context_window->load(), 0u);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quorvel::pi
