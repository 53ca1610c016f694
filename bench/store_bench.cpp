// The session index's hot paths over 10,000 rows: the cold load of
// "index.json" (read, parse, efforts restored, duplicates merged), as the
// first snapshot after a start does; a clean snapshot, which costs one stat
// and no read; and writing the whole list back.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <stdlib.h>

#include "base/atomic_file.h"
#include "store/session_index.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;

constexpr int kRows = 10'000;

SessionIndexItem typical_row(int n) {
  SessionIndexItem item;
  item.session_id = "0194f3a2-7c1e-7b3d-9a10-" + std::to_string(100'000'000'000 + n);
  item.harness = n % 5 == 0 ? HarnessKind::pi_sandbox() : HarnessKind::pi();
  item.project_path = "/home/user/src/project-" + std::to_string(n % 40);
  item.worktree_name = "amber-falcon-" + std::to_string(n);
  item.cwd = "/home/user/.quorvel/worktrees/project/" + *item.worktree_name;
  item.branch = "quorvel/" + *item.worktree_name;
  item.title = "Fix the flaky integration test in the parser module #" + std::to_string(n);
  item.model = "anthropic/claude-sonnet-4";
  item.effort = n % 7 == 0 ? Effort::kUltra : Effort::kHigh;
  item.permission_mode = PermissionMode::Auto;
  item.status = n % 3 == 0 ? SessionStatus::Completed : SessionStatus::Idle;
  if (n % 4 == 0) {
    item.stop = TurnStop{TurnStopStatus::Error, "tool_error", "The command exited with status 1",
                         std::nullopt, StopTool{"bash: cargo test", ToolKind::Shell}};
  }
  item.created = "2026-01-02T03:04:05.678Z";
  item.modified = "2026-01-03T03:04:05.678Z";
  item.pinned = n % 50 == 0;
  return item;
}

// 10,000 rows in "index.json" of a scratch sessions folder, removed afterwards.
class IndexOnDisk {
 public:
  IndexOnDisk() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    SessionRows rows;
    for (int n = 0; n < kRows; ++n) rows.push_back(typical_row(n));
    fs::create_directories(dir());
    (void)write_file_atomic(dir() / kSessionIndexFileName, serialize_session_index(rows));
  }
  ~IndexOnDisk() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path dir() const { return root_ / "sessions"; }
  // A new store, whose first load reads the whole file.
  std::shared_ptr<SessionIndexStore> store() const {
    return SessionIndexStore::create(
        {.sessions_dir = [dir = dir()]() -> Result<fs::path> { return dir; }});
  }

 private:
  fs::path root_;
};

void BM_ColdLoadOf10000Rows(benchmark::State& state) {
  IndexOnDisk index;
  for (auto _ : state) {
    auto rows = index.store()->session_index_snapshot();
    if (!rows || (*rows)->size() != kRows) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(fs::file_size(index.dir() / kSessionIndexFileName)));
}
BENCHMARK(BM_ColdLoadOf10000Rows)->Unit(benchmark::kMillisecond);

void BM_CleanSnapshotOf10000Rows(benchmark::State& state) {
  IndexOnDisk index;
  auto store = index.store();
  if (!store->session_index_snapshot()) state.SkipWithError("load failed");
  for (auto _ : state) benchmark::DoNotOptimize(store->session_index_snapshot());
}
BENCHMARK(BM_CleanSnapshotOf10000Rows)->Unit(benchmark::kMicrosecond);

void BM_SaveOf10000Rows(benchmark::State& state) {
  IndexOnDisk index;
  auto store = index.store();
  auto rows = store->session_index_snapshot();
  if (!rows) state.SkipWithError("load failed");
  const fs::path path = index.dir() / kSessionIndexFileName;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    if (!store->save_session_index(path, *rows, ++counter)) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SaveOf10000Rows)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::store

BENCHMARK_MAIN();
