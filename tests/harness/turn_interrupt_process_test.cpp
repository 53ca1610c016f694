// Stopping a turn of a real child (the scripted fake pi) in each phase of
// the turn: the queue is cleared, the abort line goes out before any open
// dialog is answered as cancelled, and every open dialog is retired as
// "Stopped"; and what happens when the agent refuses, stays silent or exits.
#include <gtest/gtest.h>

#include "fake_pi_router.h"
#include "harness/turn_interrupt.h"

namespace quorvel::harness {
namespace {

using namespace std::chrono_literals;
using json = pi::JsonValue;

const auto emit = testing_support::emit_line;

// Members of extra are merged last, so one with the same key would replace the type, id or method
// set here.
json ui_request(std::string id, std::string method, json extra = json::object()) {
  json request = {{"type", "extension_ui_request"}, {"id", id}, {"method", method}};
  request.update(extra);
  return request;
}

// Processed in line order, so once its notice is recorded, every line
// before it has been handled.
const std::string kPhaseReached =
    emit(ui_request("marker", "notify", {{"message", "The MCP server phase reached"}}));

class InterruptThroughFakePi : public testing_support::FakePiRouter {
 protected:
  // The tests pass this id to lookup_desk to reach the desk of the running child.
  InterruptThroughFakePi() { session_id_ = "task-interrupt-fake"; }

  // Every command the fake read (by type) and every cancelled answer, in order.
  std::vector<std::string> commands_and_cancellations() {
    // A cancelled answer is recognised first by its "cancelled" member and noted with its dialog's
    // id. Other dialog answers are skipped, and what remains are commands, noted by type. Both
    // kinds share one list, because the tests compare their relative order.
    std::vector<std::string> order;
    for (const auto& line : answers()) {
      if (line.contains("cancelled")) {
        order.push_back("cancelled " + line["id"].get<std::string>());
      } else if (line.contains("type") && line["type"] != "extension_ui_response") {
        order.push_back(line["type"].get<std::string>());
      }
    }
    return order;
  }

  // Any host notice satisfies this, so a test that starts several children must call clear_events
  // before each one, or the notice of the previous child would end the wait at once.
  bool reached() {
    return testing::wait_until([&] { return !payloads<events::payload::HostNotice>().empty(); });
  }
};

TEST_F(InterruptThroughFakePi, EveryPhaseOfATurnStopsWithTheAbortBeforeTheCancelledDialogs) {
  const json permission = {{"quorvel", "permission"},
                           {"v", 1},
                           {"tool", "bash"},
                           {"cwd", "/tmp"},
                           {"input", {{"command", "make"}}},
                           {"callId", "call-1"}};
  const json assistant = {{"role", "assistant"}, {"content", json::array()}};
  struct Phase {
    std::string name;
    std::string lines;
    // Listed in the order in which the stop retires them, which is not the order of arrival: q1 is
    // emitted before p1, yet p1 is expected first.
    std::vector<std::string> open_dialogs;
  } phases[] = {
      {"idle", "", {}},
      {"model request", emit({{"type", "agent_start"}}) + emit({{"type", "turn_start"}}), {}},
      {"streaming",
       emit({{"type", "agent_start"}}) + emit({{"type", "message_start"}, {"message", assistant}}) +
           emit({{"type", "message_update"},
                 {"message", assistant},
                 {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", "Hel"}}}}),
       {}},
      {"tool running",
       emit({{"type", "agent_start"}}) + emit({{"type", "tool_execution_start"},
                                               {"toolCallId", "t1"},
                                               {"toolName", "bash"},
                                               {"args", {{"command", "sleep 60"}}}}),
       {}},
      {"question and card open",
       emit({{"type", "agent_start"}}) + emit(ui_request("q1", "input", {{"title", "Name?"}})) +
           emit(ui_request("p1", "select",
                           {{"title", sign_control_envelope(key_, 1, permission)},
                            {"options", json::array({"Allow", "Deny"})}})),
       {"p1", "q1"}},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    clear_events();
    // The marker follows the phase's lines, and the fake then waits for clear_queue before abort.
    // The child therefore stays in the phase until the stop is sent.
    std::string scenario = phase.lines + kPhaseReached;
    scenario += "expect clear_queue\nrespond {\"success\":true}\n";
    scenario += "expect abort\nrespond {\"success\":true}\n";
    // Then the fake reads its input to the end, so every answer is noted.
    scenario += emit({{"type", "agent_end"}, {"messages", json::array()}});
    auto agent = start(scenario);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(reached());
    // The stop must find the dialogs already pending, or there would be nothing to cancel and the
    // lists compared below would come out short.
    if (!phase.open_dialogs.empty()) {
      ASSERT_TRUE(testing::wait_until(
          [&] { return router_->desk()->pending_count() == phase.open_dialogs.size(); }));
    }
    // Held from before the stop, so that its pending count and stop flag can still be examined
    // afterwards.
    auto desk = lookup_desk(session_id_);
    ASSERT_TRUE(desk);

    auto stopped = interrupt_pi_turn(desk, agent->connection());
    ASSERT_TRUE(stopped) << stopped.error().chain();
    EXPECT_EQ(desk->pending_count(), 0u);
    EXPECT_TRUE(desk->stop_requested());
    // The child must have ended before its answers are read, since a cancelled line could
    // otherwise still be on its way to the fake.
    EXPECT_TRUE(agent->stop());
    ASSERT_TRUE(agent->wait_ended(10s));

    // For the last phase this gives clear_queue, abort, cancelled p1, cancelled q1; for the phases
    // without dialogs just the two commands.
    std::vector<std::string> expected = {"clear_queue", "abort"};
    for (const auto& id : phase.open_dialogs) expected.push_back("cancelled " + id);
    EXPECT_EQ(commands_and_cancellations(), expected);

    std::vector<std::string> retired;
    for (const auto& decided : payloads<events::payload::PermissionDecided>()) {
      // The plain question q1 is retired in the same way as the permission card p1: as an
      // automatic denial with the stopped label.
      EXPECT_EQ(decided.label, kDialogStopped);
      EXPECT_EQ(decided.behavior, events::PermissionBehavior::Deny);
      EXPECT_TRUE(decided.automatic);
      retired.push_back(decided.request_id);
    }
    EXPECT_EQ(retired, phase.open_dialogs);
  }
}

TEST_F(InterruptThroughFakePi, RefusedSilentAndExitedAgentsGiveTheirOwnSentences) {
  struct Case {
    std::string name;
    // Script lines that run once clear_queue has succeeded, so each case differs only in how the
    // abort is met. The silent child sleeps 2000 ms, which outlasts the 1s limit passed below,
    // while the exited one leaves at once.
    std::string after_clear;
    std::string expected;
  } cases[] = {
      {"refused", "expect abort\nrespond {\"success\":false,\"error\":\"busy\"}\nsleep 200\n",
       "abort failed: busy"},
      {"silent", "expect abort\nsleep 2000\n", "abort went unanswered for 1s"},
      {"exited", "expect abort\nexit 0\n", "abort was never answered — pi exited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_events();
    std::string scenario = emit(ui_request("q1", "input", {{"title", "Name?"}})) + kPhaseReached;
    // The closing exit lets the child end by itself, so this test waits for the end without
    // calling stop.
    scenario += "expect clear_queue\nrespond {\"success\":true}\n" + c.after_clear + "exit 0\n";
    auto agent = start(scenario);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(reached());
    // The limit is part of the result: the 1s given here is the "1s" in the silent case's expected
    // sentence.
    auto stopped = interrupt_pi_turn(lookup_desk(session_id_), agent->connection(), 1s);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), c.expected);
    // The abort was queued, so the dialog was stopped all the same.
    EXPECT_EQ(payloads<events::payload::PermissionDecided>().size(), 1u);
    ASSERT_TRUE(agent->wait_ended(10s));
  }
}

TEST_F(InterruptThroughFakePi, AnUnansweredClearQueueDelaysTheAbortAndAClosedInputKeepsTheDialogs) {
  std::string scenario = emit(ui_request("q1", "input", {{"title", "Name?"}})) + kPhaseReached;
  // No respond line follows clear_queue, so that command runs into the 300ms limit. The abort is
  // sent all the same, and its success decides the result of the whole call.
  scenario += "expect clear_queue\nexpect abort\nrespond {\"success\":true}\nsleep 200\nexit 0\n";
  auto agent = start(scenario);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(reached());
  ASSERT_TRUE(interrupt_pi_turn(lookup_desk(session_id_), agent->connection(), 300ms));
  ASSERT_TRUE(agent->wait_ended(10s));

  // A child whose input is closed: nothing can be queued, the dialog stays.
  clear_events();
  // The sleep keeps the child alive, so the failure below comes from its closed input and not from
  // its exit.
  scenario = emit(ui_request("q2", "input", {{"title", "Name?"}})) + kPhaseReached + "sleep 3000\n";
  agent = start(scenario);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(reached());
  auto desk = lookup_desk(session_id_);
  ASSERT_TRUE(desk);
  ASSERT_TRUE(testing::wait_until([&] { return desk->pending_count() == 1; }));
  agent->connection()->close_input();
  // With a null connection the desk is the one way to the child, and the call still reports the
  // closed input.
  auto stopped = interrupt_pi_turn(desk, nullptr, 300ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), pi::kStdinClosed);
  // Dialogs are cancelled once the abort is queued. Here it could not be, so q2 stays open for an
  // answer and no decision is recorded.
  EXPECT_TRUE(desk->is_pending("q2"));
  EXPECT_TRUE(payloads<events::payload::PermissionDecided>().empty());
  EXPECT_TRUE(agent->stop());
  ASSERT_TRUE(agent->wait_ended(10s));
}

TEST(TurnInterrupt, WithNeitherDeskNorConnectionNothingIsSent) {
  // Having nothing to stop counts as success, not as an error.
  EXPECT_TRUE(interrupt_pi_turn(nullptr, nullptr));
}

}  // namespace
}  // namespace quorvel::harness
