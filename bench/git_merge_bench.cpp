// The merge tool on a checkout of 10,000 tracked files with a merge stopped
// on one conflict, each figure against the plain git work it stands on, in
// rounds that alternate the two so both see the same machine load:
//   - the merge state (five git runs started at once) against the same five
//     runs one after another;
//   - the Git workspace read (state, references and observation together,
//     HEAD resolved once) against the three reads made one after another;
//   - saving a resolution (index lock with a flushed copy of the index,
//     backup, flushed write, staging into the lock, three state reads, read
//     back, rename) against writing the file and `git add` alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "benchmark_outcome.h"
#include "figures.h"
#include "git/merge/conflict_files.h"
#include "git/merge/merge_operations.h"
#include "git/merge/workspace_read.h"
#include "platform/process/run.h"

namespace bench {
namespace fs = std::filesystem;
using namespace quorvel;
using quorvel::bench::median;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

fs::path& checkout() {
  static fs::path path;
  return path;
}

std::string run_git(const std::vector<std::string>& args, bool must_succeed = true) {
  process::Command command("git");
  command.current_dir(checkout()).args(args);
  command.env("GIT_AUTHOR_NAME", "Bench").env("GIT_AUTHOR_EMAIL", "bench@example.invalid");
  command.env("GIT_COMMITTER_NAME", "Bench").env("GIT_COMMITTER_EMAIL", "bench@example.invalid");
  command.env("GIT_OPTIONAL_LOCKS", "0").env("GIT_LITERAL_PATHSPECS", "1");
  command.standard_output(process::Stdio::pipe).standard_error(process::Stdio::pipe);
  auto output = process::run(std::move(command));
  if (must_succeed && (!output || !output->status.success())) {
    fmt::print(stderr, "git {} failed\n", args.front());
    std::exit(1);
  }
  return output ? output->standard_output : "";
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void make_checkout() {
  const char* tmp = std::getenv("TMPDIR");
  checkout() = fs::path(tmp && *tmp ? tmp : "/tmp") / "quorvel-git-merge-bench";
  fs::remove_all(checkout());
  fs::create_directories(checkout());
  run_git({"init", "-q", "-b", "main"});
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = checkout() / fmt::format("module{:03}", d);
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f)
      write(folder / fmt::format("file{:03}.txt", f), fmt::format("line {} {}\n", d, f));
  }
  write(checkout() / "f.txt", "base\n");
  run_git({"add", "-A"});
  run_git({"commit", "-q", "-m", "files"});
  run_git({"checkout", "-q", "-b", "topic"});
  write(checkout() / "f.txt", "topic\n");
  run_git({"commit", "-q", "-am", "topic"});
  run_git({"checkout", "-q", "main"});
  write(checkout() / "f.txt", "main\n");
  run_git({"commit", "-q", "-am", "main"});
  run_git({"merge", "--no-commit", "--no-ff", "topic"}, false);
}

git::GitWorkspace workspace() {
  static const auto opened = git::open_git_workspace(checkout().string()).value();
  return opened;
}

void merge_state() { quorvel::bench::checked(git::read_merge_state(workspace()), "merge state"); }

void five_runs_one_after_another() {
  run_git({"rev-parse", "--verify", "HEAD"});
  run_git({"symbolic-ref", "--quiet", "HEAD"});
  run_git({"ls-files", "--unmerged", "-z"});
  run_git({"diff", "--cached", "--name-only", "--diff-filter=u", "--no-renames", "-z", "--"});
  run_git({"status", "--porcelain=v1", "-z", "--untracked-files=no", "--no-renames"});
}

void workspace_read() {
  quorvel::bench::checked(git::read_git_workspace(workspace()), "workspace read");
}

void three_reads_one_after_another() {
  quorvel::bench::checked(git::read_merge_state(workspace()), "merge state");
  quorvel::bench::checked(git::list_git_refs(workspace()), "references");
  quorvel::bench::checked(git::observe_working_tree(workspace()), "working tree");
}

struct Shown {
  std::string revision;
  std::string fingerprint;
};
Shown& shown() {
  static Shown value;
  return value;
}

// Puts f.txt back into conflict and reads what the interface would have
// shown (outside the timing).
void recreate_conflict() {
  run_git({"checkout", "-m", "--", "f.txt"});
  std::ifstream in(checkout() / "f.txt", std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  shown() = {git::read_merge_state(workspace()).value().revision, git::file_fingerprint(bytes)};
}

void save_resolution() {
  static git::ChangeLock change_lock;
  const auto saved = git::resolve_merge_file(change_lock, checkout().string(), shown().revision,
                                             "f.txt", shown().fingerprint, "merged\n");
  if (!saved) {
    fmt::print(stderr, "resolve failed: {}\n", saved.error().chain());
    std::exit(1);
  }
}

void write_and_git_add() {
  write(checkout() / "f.txt", "merged\n");
  run_git({"add", "--", "f.txt"});
}

// Alternates the two sides; `reset` runs untimed before every turn.
void compare(const char* ours_name, const std::function<void()>& ours, const char* plain_name,
             const std::function<void()>& plain, int rounds,
             const std::function<void()>& reset = nullptr) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours_ms, plain_ms;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool ours_now = (round + turn) % 2 == 0;
      if (reset) reset();
      const auto start = Clock::now();
      (ours_now ? ours : plain)();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      (ours_now ? ours_ms : plain_ms).push_back(ms);
    }
  }
  quorvel::bench::outcomes().succeeded(static_cast<std::uint64_t>(2 * rounds));
  fmt::print("{} {:.1f} ms, {} {:.1f} ms (medians of {} rounds): ratio {:.2f}\n", ours_name,
             median(ours_ms), plain_name, median(plain_ms), rounds,
             median(ours_ms) / median(plain_ms));
}

void BM_merge_state(benchmark::State& state) {
  for (auto _ : state) merge_state();
}
void BM_workspace_read(benchmark::State& state) {
  for (auto _ : state) workspace_read();
}
void BM_save_resolution(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    recreate_conflict();
    state.ResumeTiming();
    save_resolution();
  }
}
BENCHMARK(BM_merge_state)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_workspace_read)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_save_resolution)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace bench

int main(int argc, char** argv) {
  if (!quorvel::bench::start_benchmarks(&argc, argv)) return 1;
  bench::make_checkout();
  quorvel::bench::CountingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench::compare("merge_state", bench::merge_state, "five git runs one after another",
                 bench::five_runs_one_after_another, 21);
  bench::compare("workspace_read", bench::workspace_read, "three reads one after another",
                 bench::three_reads_one_after_another, 21);
  bench::compare("save_resolution", bench::save_resolution, "write and git add",
                 bench::write_and_git_add, 21, bench::recreate_conflict);
  std::error_code ignored;
  std::filesystem::remove_all(bench::checkout(), ignored);
  benchmark::Shutdown();
  return quorvel::bench::outcomes().finish();
}
