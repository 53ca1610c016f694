// The agent's stream through the host: lines recorded from the pinned pi
// (tests/harness/pi/transcripts) read, mapped to agent events and
// serialised as the event loop does. "delta lines" replays the streamed
// text deltas of a reply (the bulk of any long answer; target at least
// 200,000 lines per second on one core); "transcripts" replays every line
// of the five recorded runs, skippable ones and answers included;
// "read only" is the reading share of the delta lines, and "general read"
// the same lines read the way every other line is.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "benchmark_outcome.h"
#include "events/agent_event.h"
#include "harness/pi/delta_line.h"
#include "harness/pi/line_router.h"
#include "harness/pi/mapper.h"
#include "harness/pi/pi_event.h"
#include "harness/pi/rpc.h"

namespace quorvel::pi {
namespace {

std::vector<std::string> transcript(const std::string& name) {
  std::ifstream file(std::string(QUORVEL_SOURCE_DIR) + "/tests/harness/pi/transcripts/" + name +
                     ".jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

struct Pipeline {
  Pipeline()
      : mapper([] {
          MapperInputs inputs;
          inputs.session_id = "bench-session";
          inputs.started_model = "mock/mock-model";
          return inputs;
        }()) {}

  // One line as the event loop takes it; returns the bytes stored.
  std::size_t take(const std::string& line) {
    out.clear();
    route_pi_line(connection, mapper, line, false, out);
    stored.clear();
    for (const auto& agent_event : out) {
      events::serialize_agent_event_into(stored, agent_event);
      stored.push_back('\n');
    }
    return stored.size();
  }

  PiConnection connection;
  PiEventMapper mapper;
  std::vector<events::AgentEvent> out;
  std::string stored;
};

void BM_DeltaLines(benchmark::State& state) {
  std::vector<std::string> deltas;
  std::string start;
  for (const auto& line : transcript("text")) {
    if (line.find("\"text_delta\"") != std::string::npos) deltas.push_back(line);
    if (start.empty() && line.find("\"message_start\"") != std::string::npos &&
        line.find("\"assistant\"") != std::string::npos) {
      start = line;
    }
  }
  Pipeline pipeline;
  pipeline.take(start);
  std::size_t bytes = 0, lines = 0;
  if (start.empty() || deltas.empty()) return state.SkipWithError("the transcript has no reply");
  for (auto _ : state) {
    for (const auto& line : deltas) {
      const std::size_t stored = pipeline.take(line);
      if (stored == 0) return state.SkipWithError("a delta line stored no event");
      bytes += stored;
    }
    lines += deltas.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(lines));
  state.counters["stored_bytes_per_line"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(lines));
}
BENCHMARK(BM_DeltaLines);

std::vector<std::string> delta_lines() {
  std::vector<std::string> deltas;
  for (const auto& line : transcript("text")) {
    if (line.find("\"text_delta\"") != std::string::npos) deltas.push_back(line);
  }
  return deltas;
}

// The reading share of the same lines: the one-pass read they take.
void BM_DeltaLinesReadOnly(benchmark::State& state) {
  const auto deltas = delta_lines();
  for (auto _ : state) {
    for (const auto& line : deltas) benchmark::DoNotOptimize(read_streamed_delta(line));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * deltas.size()));
}
BENCHMARK(BM_DeltaLinesReadOnly);

// The same lines the general way, as every other line goes: the line
// summary and the full read.
void BM_DeltaLinesGeneralRead(benchmark::State& state) {
  const auto deltas = delta_lines();
  for (auto _ : state) {
    for (const auto& line : deltas) {
      benchmark::DoNotOptimize(parse_pi_line(line));
      benchmark::DoNotOptimize(deserialize_pi_event(line));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * deltas.size()));
}
BENCHMARK(BM_DeltaLinesGeneralRead);

void BM_Transcripts(benchmark::State& state) {
  std::vector<std::string> lines;
  for (const char* name : {"text", "reasoning", "tool_call", "error", "retry"}) {
    for (auto& line : transcript(name)) lines.push_back(std::move(line));
  }
  Pipeline pipeline;
  std::size_t in_bytes = 0;
  for (const auto& line : lines) in_bytes += line.size();
  for (auto _ : state) {
    for (const auto& line : lines) benchmark::DoNotOptimize(pipeline.take(line));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in_bytes));
}
BENCHMARK(BM_Transcripts);

}  // namespace
}  // namespace quorvel::pi

QUORVEL_BENCHMARK_MAIN()
