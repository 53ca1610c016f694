// Starting a session's agent with the real pinned pi against the mock model
// server, timed in three stretches:
//   FirstStdinByte      from the start (child environment, launch files,
//                       spawn) to the first line reaching pi's stdin;
//   SpawnToHandshake    from the spawn to the handshake settled (get_state
//                       answered and checked), the harness's own share;
//   FirstSendToPrompt   from the first send (the start included) to the
//                       prompt's line on pi's stdin.
// Each iteration starts and stops a fresh pi; the extension is either a
// do-nothing one or the embedded bundle.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>

#include "base/ids.h"
#include "benchmark_outcome.h"
#include "harness/pi/rpc.h"
#include "harness/session_driver.h"
#include "real_pi_fixture.h"

namespace quorvel::harness {
namespace {

using Clock = std::chrono::steady_clock;

struct Times {
  Clock::duration first_stdin_byte{};
  Clock::duration spawn_to_handshake{};
  Clock::duration send_to_prompt{};
};

class Setup {
 public:
  static Setup& get() {
    static Setup setup;
    return setup;
  }
  fixture::PiHome home;
  std::unique_ptr<fixture::ModelServer> server;
  bool ready = false;

 private:
  Setup() {
    home.root = std::filesystem::temp_directory_path() / ("quorvel-harness-bench-" + uuid_v4());
    std::filesystem::create_directories(home.root);
    auto started =
        fixture::ModelServer::start(QUORVEL_SOURCE_ROOT, nlohmann::json::array(), home.root);
    if (!started) return;
    server = std::move(*started);
    ready = static_cast<bool>(fixture::prepare_home(home, server->base_url()));
  }
  ~Setup() {
    server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home.root, ignored);
  }
};

std::optional<Times> start_once(runtime::Runtime& runtime, bool real_extension,
                                std::string& error) {
  auto& setup = Setup::get();
  std::atomic<Clock::rep> first_line{0};
  std::atomic<Clock::rep> prompt_line{0};
  LocalAgentOptions options;
  options.on_written = [&](std::string_view line) {
    auto now = Clock::now().time_since_epoch().count();
    Clock::rep none = 0;
    first_line.compare_exchange_strong(none, now);
    if (line.find("\"prompt\"") != std::string_view::npos) prompt_line.store(now);
  };
  auto begun = Clock::now();
  auto agent = fixture::start_agent(runtime, setup.home, "bench-" + uuid_v4().substr(0, 8),
                                    std::move(options), real_extension);
  if (!agent) {
    error = agent.error().chain();
    return std::nullopt;
  }
  auto spawned = Clock::now();
  SessionStart start;
  start.model = fixture::mock_model();
  start.fresh_windows_wanted = false;
  auto state = drive_pi_session(*agent, start);
  auto settled = Clock::now();
  if (!state) {
    error = state.error().chain();
    return std::nullopt;
  }
  // The answer does not matter: the prompt's line on stdin is the mark.
  auto sent = (*agent)->request("prompt", pi::build_prompt_message("Say hi."),
                                pi::prompt_time_limit("Say hi."));
  (void)sent;
  (void)(*agent)->request("abort", nullptr, pi::kDefaultRequestLimit);
  (void)(*agent)->stop();
  Times times;
  times.first_stdin_byte = Clock::duration(first_line.load()) - begun.time_since_epoch();
  times.spawn_to_handshake = settled - spawned;
  times.send_to_prompt = Clock::duration(prompt_line.load()) - begun.time_since_epoch();
  return times;
}

void run(benchmark::State& state, bool real_extension, Clock::duration Times::*which) {
  if (!Setup::get().ready) {
    state.SkipWithError("the mock model server or the pi home could not be set up");
    return;
  }
  runtime::Runtime runtime;
  for (auto _ : state) {
    std::string error;
    auto times = start_once(runtime, real_extension, error);
    if (!times) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>((*times).*which).count());
  }
}

void BM_FirstStdinByte(benchmark::State& state) {
  run(state, state.range(0) != 0, &Times::first_stdin_byte);
}
void BM_SpawnToHandshake(benchmark::State& state) {
  run(state, state.range(0) != 0, &Times::spawn_to_handshake);
}
void BM_FirstSendToPrompt(benchmark::State& state) {
  run(state, state.range(0) != 0, &Times::send_to_prompt);
}

// Argument 0: the do-nothing extension; 1: the embedded bundle.
BENCHMARK(BM_FirstStdinByte)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpawnToHandshake)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSendToPrompt)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::harness

QUORVEL_BENCHMARK_MAIN()
