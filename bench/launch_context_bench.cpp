// What a session's launch costs before `pi` starts, over a temporary home:
//   ContextScanFromStart  the scan of a 32 MB `pi` history with no checkpoint
//                         (the first launch of a session in this process);
//   ContextScanResumed    the same file through the cache, where the scan
//                         checks 64 bytes and reads only what was appended;
//   ReadWholeFile         reading the same bytes and nothing else, the floor
//                         a from-start scan is measured against;
//   PrepareLaunchContext  the whole launch context (history scan through the
//                         cache, index of 1,000 sessions, texts, agent files,
//                         child command, extension) of one session.
// The history file lives under TMPDIR and is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/ids.h"
#include "benchmark_outcome.h"
#include "harness/context_scan.h"
#include "harness/launch_context.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHistoryBytes = 32u << 20;

class Home {
 public:
  static Home& get() {
    static Home home;
    return home;
  }
  fs::path root;
  fs::path history;
  std::shared_ptr<store::SessionRows> rows = std::make_shared<store::SessionRows>();

  ~Home() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

 private:
  Home() {
    const char* tmp = std::getenv("TMPDIR");
    root = fs::path(tmp ? tmp : "/tmp") / ("quorvel-launch-bench-" + uuid_v4());
    fs::create_directories(root / "app" / "pi_sessions");
    history = root / "app" / "pi_sessions" / "task-0.jsonl";
    std::ofstream out(history, std::ios::binary);
    std::string text(900, 'x');
    std::size_t written = 0;
    for (std::size_t line = 0; written < kHistoryBytes; ++line) {
      std::string record =
          line % 500 == 0
              ? R"({"type":"context_window","contextVersion":3,"retainedEntryIds":["a"]})"
              : R"({"type":"message","message":{"role":"user","content":[{"type":"text","text":")" +
                    text + "\"}]}}";
      out << record << '\n';
      written += record.size() + 1;
    }
    for (int i = 0; i < 1000; ++i) {
      store::SessionIndexItem row;
      row.session_id = "task-" + std::to_string(i);
      row.project_path = i % 2 ? "/repo" : "/other";
      row.modified = "2026-01-01T00:00:" + std::to_string(10 + i % 50) + "Z";
      rows->push_back(row);
    }
  }
};

void BM_ContextScanFromStart(benchmark::State& state) {
  auto& home = Home::get();
  for (auto _ : state) {
    auto scan = scan_context_window_log(home.history, std::nullopt);
    benchmark::DoNotOptimize(scan);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * fs::file_size(home.history)));
}
BENCHMARK(BM_ContextScanFromStart)->Unit(benchmark::kMillisecond);

void BM_ContextScanResumed(benchmark::State& state) {
  auto& home = Home::get();
  ContextScanCache cache;
  benchmark::DoNotOptimize(cache.scan(home.history));
  for (auto _ : state) benchmark::DoNotOptimize(cache.scan(home.history));
}
BENCHMARK(BM_ContextScanResumed)->Unit(benchmark::kMicrosecond);

void BM_ReadWholeFile(benchmark::State& state) {
  auto& home = Home::get();
  std::vector<char> block(8 * 1024);
  for (auto _ : state) {
    int fd = ::open(home.history.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    for (ssize_t got; (got = ::read(fd, block.data(), block.size())) > 0;) total += got;
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * fs::file_size(home.history)));
}
BENCHMARK(BM_ReadWholeFile)->Unit(benchmark::kMillisecond);

void BM_PrepareLaunchContext(benchmark::State& state) {
  auto& home = Home::get();
  events::SessionLogs logs(home.root / "sessions");
  ContextScanCache scans;
  ExtensionInstaller extension;
  LaunchSources sources;
  sources.app_dir = home.root / "app";
  auto rows = home.rows;
  sources.workspaces = projects::workspace_env_in(
      home.root / "app", [rows]() -> Result<store::SharedSessionRows> { return rows; });
  sources.logs = &logs;
  sources.scans = &scans;
  sources.extension = &extension;
  sources.found = ExecutableLocations{};
  sources.base_environment = process::Environment::empty().set("PATH", "/usr/bin");
  sources.skills_dir = home.root / "skills";
  LaunchContextRequest request;
  request.session_id = "task-0";
  request.project_path = "/repo";
  request.working_dir = "/repo";
  request.session_file = home.history;
  for (auto _ : state) benchmark::DoNotOptimize(prepare_pi_launch_context(request, sources));
}
BENCHMARK(BM_PrepareLaunchContext)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::harness

QUORVEL_BENCHMARK_MAIN()
