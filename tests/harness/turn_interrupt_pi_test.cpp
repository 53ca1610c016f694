// A stop of the real pinned pi while its answer streams from the mock model
// server: pi takes "clear_queue" and "abort", the turn ends without the rest
// of the answer, and the next prompt runs as usual.
#include <gtest/gtest.h>

#include "base/log.h"
#include "harness/session_driver.h"
#include "harness/turn_interrupt.h"
#include "real_pi_fixture.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using json = pi::JsonValue;
using namespace std::chrono_literals;

// Counts by payload tag over a snapshot of the recording, where the first turn's events stay, so a
// second "turn_completed" shows as a count of 2.
std::size_t count_of(const std::vector<events::AgentEvent>& events, std::string_view tag) {
  std::size_t count = 0;
  for (const auto& event : events) count += events::payload_tag(event.payload) == tag ? 1 : 0;
  return count;
}

TEST(TurnInterruptWithRealPi, AStopMidStreamEndsTheTurnAndTheNextPromptRuns) {
  testing::TempDir dir;
  // The first answer comes in 6 chunks and stalls after 2 for 120 seconds. That is longer than the
  // 30 seconds allowed below for the turn to end, so an end within that time comes from the stop
  // and not from the stall running out.
  const json script =
      json::array({{{"text", "The first half of an answer that never gets its second half."},
                    {"chunks", 6},
                    {"stall", {{"afterChunks", 2}, {"seconds", 120}}}},
                   {{"text", "After the stop."}}});
  auto server = fixture::ModelServer::start(testing::source_dir(), script, dir.path());
  ASSERT_TRUE(server) << server.error().chain();
  fixture::PiHome home{dir.path()};
  ASSERT_TRUE(fixture::prepare_home(home, (*server)->base_url()));
  ASSERT_TRUE(log::init_logging(dir.path() / "log"));
  // Flushes first, so that a failure message also shows the lines still buffered.
  auto log_tail = [&] {
    log::flush();
    return testing::read_file(log::log_file_path());
  };

  runtime::Runtime runtime;
  fixture::EventRecorder recorder;
  LocalAgentOptions options;
  options.on_agent_event = [&](events::AgentEvent event) { recorder.add(std::move(event)); };
  options.started_model = fixture::mock_model().id;
  auto agent = fixture::start_agent(runtime, home, "task-interrupt-pi", std::move(options));
  ASSERT_TRUE(agent) << agent.error().chain();
  SessionStart start;
  start.model = fixture::mock_model();
  start.host_notice = [](std::string) -> Result<void> { return ok(); };
  ASSERT_TRUE(drive_pi_session(*agent, start)) << log_tail();

  auto prompt = [&](const std::string& text) {
    return (*agent)->request("prompt", pi::build_prompt_message(text), pi::prompt_time_limit(text));
  };
  ASSERT_TRUE(prompt("Answer at length."));
  // A recorded delta proves that the answer is already streaming; without this wait the stop could
  // land before the model had sent anything.
  ASSERT_TRUE(recorder.wait_for("delta", 60s)) << log_tail();

  // There is no desk here, as this turn opens no dialog; the connection alone carries both
  // commands.
  auto stopped = interrupt_pi_turn(nullptr, (*agent)->connection());
  ASSERT_TRUE(stopped) << stopped.error().chain() << "\n" << log_tail();
  auto ended = recorder.wait_for("turn_completed", 30s);
  ASSERT_TRUE(ended) << log_tail();
  const auto& completed = std::get<events::payload::TurnCompleted>(ended->payload);
  // A missing final text passes as well: the check rules out just the complete sentence.
  EXPECT_NE(completed.final_text.value_or(""),
            "The first half of an answer that never gets its second half.");

  ASSERT_TRUE(prompt("And now?"));
  ASSERT_TRUE(
      testing::wait_until([&] { return count_of(recorder.all(), "turn_completed") == 2; }, 60s))
      << log_tail();
  // Each assistant text overwrites the one before, so what is compared is the last one recorded,
  // and text kept from the stopped turn does no harm.
  std::string answer;
  for (const auto& event : recorder.all()) {
    if (auto* text = std::get_if<events::payload::AssistantText>(&event.payload))
      answer = text->text;
  }
  EXPECT_EQ(answer, "After the stop.");

  ASSERT_TRUE((*agent)->stop());
  ASSERT_TRUE((*agent)->wait_ended(15s));
}

}  // namespace
}  // namespace quorvel::harness
