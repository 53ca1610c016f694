// Committing a large selection with `commit_files` (every changed file of a
// checkout, 2,000 to 8,000 of them; 10,000 and 50,000 new files beside the
// git a user would run for the same commit), and how long a branch command in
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
  // A detached gc after a large commit would run into the next round.
  run_git_in(dir, {"config", "gc.auto", "0"});
  run_git_in(dir, {"config", "maintenance.auto", "false"});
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

// Commits with `commit_files` what `prepare` changes for each round (it
// gives the selection), timing only the commit; removes `dir` at the end.
template <typename Prepare>
void commit_rounds(benchmark::State& state, const fs::path& dir, Prepare prepare) {
  quorvel::git::ChangeLock lock;
  const quorvel::git::BranchGuards guards{.change_lock = &lock, .ensure_no_git_operation = {}};
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::string> paths = prepare(++round);
    state.ResumeTiming();
    if (auto done = quorvel::git::commit_files(guards, dir, "Round", std::nullopt, paths); !done) {
      state.SkipWithError(done.error().text().c_str());
      break;
    }
  }
  fs::remove_all(dir);
}

void BM_CommitFiles(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const fs::path dir = make_repository("commit", files);
  commit_rounds(state, dir, [&](int round) { return change_all(dir, files, round); });
}
BENCHMARK(BM_CommitFiles)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// `files` new files in folders of 500, and the list of them.
std::vector<std::string> add_new_files(const fs::path& dir, int files, int round) {
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    const fs::path folder = dir / fmt::format("new{}/d{:03}", round, i / 500);
    if (i % 500 == 0) fs::create_directories(folder);
    paths.push_back(fmt::format("new{}/d{:03}/f{:05}.txt", round, i / 500, i));
    write(dir / paths.back(), fmt::format("{} {}\n", round, i));
  }
  return paths;
}

// The ways to commit the new files: ours, git with the paths named (as
// `commit_files` ran it before, and as a user would), and git over the
// whole tree, which only fits when every change is chosen.
enum class Road { kCommitFiles, kGitWithThePaths, kGitWholeTree };

void commit_new_files(benchmark::State& state, Road road) {
  const int files = static_cast<int>(state.range(0));
  const fs::path dir = make_repository(fmt::format("new-{}", static_cast<int>(road)), 1);
  const fs::path listed = dir.string() + ".paths";
  quorvel::git::ChangeLock lock;
  const quorvel::git::BranchGuards guards{.change_lock = &lock, .ensure_no_git_operation = {}};
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto paths = add_new_files(dir, files, ++round);
    std::string list;
    for (const auto& path : paths) list += path + '\0';
    write(listed, list);
    state.ResumeTiming();
    if (road == Road::kCommitFiles) {
      if (auto done = quorvel::git::commit_files(guards, dir, "Round", std::nullopt, paths);
          !done) {
        state.SkipWithError(done.error().text().c_str());
        break;
      }
    } else if (road == Road::kGitWithThePaths) {
      const std::string from = "--pathspec-from-file=" + listed.string();
      run_git_in(dir, {"add", "-A", from, "--pathspec-file-nul"});
      run_git_in(dir, {"commit", "-q", "-m", "Round", from, "--pathspec-file-nul"});
    } else {
      run_git_in(dir, {"add", "-A"});
      run_git_in(dir, {"commit", "-q", "-m", "Round"});
    }
  }
  fs::remove(listed);
  fs::remove_all(dir);
}

void BM_CommitFilesOfNewFiles(benchmark::State& state) {
  commit_new_files(state, Road::kCommitFiles);
}
void BM_GitAddAndCommitOfThePaths(benchmark::State& state) {
  commit_new_files(state, Road::kGitWithThePaths);
}
void BM_GitAddAllAndCommit(benchmark::State& state) {
  commit_new_files(state, Road::kGitWholeTree);
}
BENCHMARK(BM_CommitFilesOfNewFiles)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitAddAndCommitOfThePaths)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitAddAllAndCommit)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One changed file named 200,000 times over, as a page that repeats a row
// sends it.
void BM_CommitOneFileNamedManyTimes(benchmark::State& state) {
  const fs::path dir = make_repository("repeated", 1);
  const std::vector<std::string> paths(static_cast<std::size_t>(state.range(0)), "d000/f00000.txt");
  commit_rounds(state, dir, [&](int round) {
    write(dir / paths.front(), fmt::format("round {}\n", round));
    return paths;
  });
}
BENCHMARK(BM_CommitOneFileNamedManyTimes)
    ->Arg(200'000)
    ->Iterations(1)
    ->UseRealTime()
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
