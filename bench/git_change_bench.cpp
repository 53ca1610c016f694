// Committing a large selection with `commit_files` (every changed file of a
// checkout, 2,000 to 8,000 of them), and how long a branch command in
// another repository waits while such a commit runs: with one lock for
// every repository it waited for the whole commit, with a hold per
// repository it should not wait at all.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_git.h"
#include "benchmark_outcome.h"
#include "git/branch_commands.h"
#include "git/change_lock.h"
#include "git/staging.h"

namespace bench {
namespace fs = std::filesystem;

// A fresh repository under the temporary folder, with `files` committed.
fs::path make_repository(const std::string& name, int files) {
  const fs::path dir = fs::temp_directory_path() / ("quorvel-git-change-bench-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  run_git_in(dir, {"init", "-q", "-b", "main"});
  run_git_in(dir, {"config", "user.name", "Bench"});
  run_git_in(dir, {"config", "user.email", "bench@example.invalid"});
  for (int i = 0; i < files; ++i) {
    fs::create_directories(dir / fmt::format("d{:03}", i / 250));
    write(dir / fmt::format("d{:03}/f{:05}.txt", i / 250, i), "first\n");
  }
  run_git_in(dir, {"add", "-A"});
  run_git_in(dir, {"commit", "-q", "--allow-empty", "-m", "files"});
  return dir;
}

// Every file changed again, and the list of them as the interface sends it.
std::vector<std::string> change_all(const fs::path& dir, int files, int round) {
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    paths.push_back(fmt::format("d{:03}/f{:05}.txt", i / 250, i));
    write(dir / paths.back(), fmt::format("round {}\n", round));
  }
  return paths;
}

void BM_CommitFiles(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const fs::path dir = make_repository("commit", files);
  quorvel::git::ChangeLock lock;
  const quorvel::git::BranchGuards guards{.change_lock = &lock, .ensure_no_git_operation = {}};
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto paths = change_all(dir, files, ++round);
    state.ResumeTiming();
    if (auto done = quorvel::git::commit_files(guards, dir, "Round", std::nullopt, paths); !done) {
      state.SkipWithError(done.error().text().c_str());
      break;
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_CommitFiles)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_BranchElsewhereDuringACommit(benchmark::State& state) {
  constexpr int kFiles = 8000;
  const fs::path busy = make_repository("busy", kFiles);
  const fs::path other = make_repository("other", 1);
  quorvel::git::ChangeLock lock;
  const quorvel::git::BranchGuards guards{.change_lock = &lock, .ensure_no_git_operation = {}};
  double waited_ms = 0;
  double commit_ms = 0;
  int round = 0;
  for (auto _ : state) {
    const auto paths = change_all(busy, kFiles, ++round);
    const auto start = std::chrono::steady_clock::now();
    auto commit = std::async(std::launch::async, [&] {
      return quorvel::git::commit_files(guards, busy, "Round", std::nullopt, paths);
    });
    // Let the commit take its lock first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto asked = std::chrono::steady_clock::now();
    auto branched = quorvel::git::create_branch(guards, other, fmt::format("topic-{}", round));
    waited_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    auto committed = commit.get();
    commit_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!branched || !committed) {
      state.SkipWithError("a command failed");
      break;
    }
  }
  state.counters["branch_elsewhere_ms"] = waited_ms;
  state.counters["commit_ms"] = commit_ms;
  fs::remove_all(busy);
  fs::remove_all(other);
}
BENCHMARK(BM_BranchElsewhereDuringACommit)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace bench

QUORVEL_BENCHMARK_MAIN()
