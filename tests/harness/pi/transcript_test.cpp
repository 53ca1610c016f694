// Golden transcripts: lines recorded from the pinned pi against the mock
// model server (record_transcripts.py) replayed through the request layer,
// the event reader and the mapper, as the event loop does, must give the
// stored agent events byte for byte. With QUORVEL_UPDATE_TRANSCRIPTS=1 the
// expected files are written instead (review the difference before
// committing it).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "events/agent_event.h"
#include "harness/pi/line_router.h"
#include "harness/pi/mapper.h"
#include "harness/pi/pi_event.h"
#include "harness/pi/rpc.h"
#include "testing/temp_dir.h"

namespace quorvel::pi {
namespace {

class CountingStamps final : public EventStamps {
 public:
  std::string new_id() override { return fmt::format("00000000-0000-7000-8000-{:012}", ++count_); }
  std::string now() override { return "2026-12-26T16:00:00.000Z"; }

 private:
  int count_ = 0;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// What the event loop stores for a transcript, one serialised event a line.
std::string replay(const std::string& transcript) {
  MapperInputs inputs;
  inputs.session_id = "session-1";
  inputs.started_model = "mock/mock-model";
  inputs.context_window = std::make_shared<std::atomic<std::uint64_t>>(128000);
  inputs.stamps = std::make_shared<CountingStamps>();
  PiEventMapper mapper(std::move(inputs));
  PiConnection connection;
  std::vector<events::AgentEvent> out;
  std::string stored;
  for (const auto& line : lines_of(transcript)) {
    out.clear();
    const LineOutcome outcome = route_pi_line(connection, mapper, line, false, out);
    // The recorder's own commands have no waiter here: their answers are strays.
    if (outcome.failure) {
      EXPECT_EQ(outcome.failure->stage, kStageStrayResponse) << line.substr(0, 200);
    }
    for (const auto& agent_event : out) {
      events::serialize_agent_event_into(stored, agent_event);
      stored.push_back('\n');
    }
  }
  return stored;
}

class Transcript : public ::testing::TestWithParam<std::string> {};

TEST_P(Transcript, ReplaysIntoTheStoredAgentEvents) {
  const auto dir = testing::source_dir() / "tests/harness/pi/transcripts";
  const std::string transcript = testing::read_file(dir / (GetParam() + ".jsonl"));
  ASSERT_FALSE(transcript.empty());
  const std::string stored = replay(transcript);
  const auto expected_path = dir / (GetParam() + ".events.jsonl");
  if (std::getenv("QUORVEL_UPDATE_TRANSCRIPTS")) {
    testing::write_file(expected_path, stored);
    GTEST_SKIP() << "wrote " << expected_path;
  }
  const auto expected = lines_of(testing::read_file(expected_path));
  const auto actual = lines_of(stored);
  ASSERT_FALSE(expected.empty());
  for (std::size_t i = 0; i < std::max(expected.size(), actual.size()); ++i) {
    ASSERT_LT(i, actual.size()) << "missing event " << expected[i];
    ASSERT_LT(i, expected.size()) << "extra event " << actual[i];
    EXPECT_EQ(actual[i], expected[i]) << "event " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(PiRpcMode, Transcript,
                         ::testing::Values("text", "reasoning", "tool_call", "error", "retry"));

}  // namespace
}  // namespace quorvel::pi
