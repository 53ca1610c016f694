// The snapshot of a working tree that every prompt takes before it is
// written to the agent, in a checkout of many files (200,000 by default, in
// folders of 50), against the plain way of taking one with git in the same
// run: the repository's index copied to a scratch index, "git add -A" and
// "git write-tree" with that index. Timed: the first snapshot of the
// process (it also starts watching the tree), one of a tree nothing touched
// since the last (as between two prompts), and ones after 1, 100 and 1,000
// files were edited (as after a turn that wrote), each beside the plain way
// after the same edits. Every snapshot's id is checked against the plain
// way's for the same tree; a wrong id counts as a failed operation. Also
// the heap a watch of the tree holds, and the resident memory the first
// snapshot and the later ones add, taken as sends take them, on the
// threads of a pool. Last, the snapshot right after a branch switch that
// changes 1,118 files (some in folders made or removed by it), beside the
// plain way after the same switch.
//
// Usage: snapshot_bench [files=200000] [runs=7]
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "figures.h"
#include "git/snapshots.h"
#include "git/working_tree_watch.h"
#include "outcome.h"
#include "platform/process/run.h"
#include "platform/runtime/bounded_pool.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvel::bench::load_average;
using quorvel::bench::median;

std::optional<std::string> git(const fs::path& repo, const std::vector<std::string>& args,
                               const std::optional<fs::path>& index = std::nullopt) {
  quorvel::process::Command command("git");
  command.current_dir(repo).args(args);
  command.env("GIT_AUTHOR_NAME", "Bench").env("GIT_AUTHOR_EMAIL", "bench@example.invalid");
  command.env("GIT_COMMITTER_NAME", "Bench").env("GIT_COMMITTER_EMAIL", "bench@example.invalid");
  if (index) command.env("GIT_INDEX_FILE", index->string());
  command.standard_output(quorvel::process::Stdio::pipe)
      .standard_error(quorvel::process::Stdio::null);
  auto output = quorvel::process::run(std::move(command));
  if (!output || !output->status.success()) return std::nullopt;
  std::string text = output->standard_output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

double resident_mib() {
  std::ifstream status("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  status >> size >> resident;
  return static_cast<double>(resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) /
         (1024 * 1024);
}

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The plain way, timed; its tree id.
std::optional<std::string> plain_snapshot(const fs::path& repo, const fs::path& scratch,
                                          double& ms) {
  const auto start = Clock::now();
  std::error_code error;
  fs::copy_file(repo / ".git" / "index", scratch, fs::copy_options::overwrite_existing, error);
  if (error || !git(repo, {"add", "-A"}, scratch)) return std::nullopt;
  auto tree = git(repo, {"write-tree"}, scratch);
  ms = elapsed_ms(start);
  return tree;
}

}  // namespace

int main(int argc, char** argv) {
  // As the application's own main does.
  quorvel::bound_allocator_arenas();
  const int files = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 200'000;
  const int runs = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 7;
  auto& outcomes = quorvel::bench::outcomes();
  const auto folder = quorvel::bench::temporary_folder("quorvel-snapshot-bench");
  if (!folder) return 1;
  const fs::path root = *folder;
  const fs::path repo = root / "repo";
  const fs::path scratch = root / "plain-index";
  ::setenv("QUORVEL_HOME", (root / "app").c_str(), 1);
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  // No packing in the background while the snapshots are timed.
  git(repo, {"config", "gc.auto", "0"});
  for (int i = 0; i < files; ++i) {
    const fs::path folder = repo / fmt::format("d{}", i / 2500) / fmt::format("e{}", i / 50 % 50);
    if (i % 50 == 0) fs::create_directories(folder);
    std::ofstream(folder / fmt::format("f{}.txt", i % 50)) << "file " << i << "\n";
  }
  if (!git(repo, {"add", "-A"}) || !git(repo, {"commit", "-q", "-m", "Files"})) {
    fmt::print("the checkout could not be made\n");
    return 1;
  }
  fmt::print("{} files in {}, load average {}\n", files, repo.string(), load_average());
  // Sends take their snapshots on the worker threads of the application.
  quorvel::runtime::BoundedPool senders(quorvel::runtime::BoundedPoolOptions{8, 8, "bench-send"});
  const auto snapshot = [&] {
    return senders.submit([&] { return quorvel::git::snapshot_working_tree(repo); }).get();
  };
  {
    const std::size_t before = ::mallinfo2().uordblks;
    const auto watch = quorvel::git::WorkingTreeWatch::start(repo);
    const std::size_t after = ::mallinfo2().uordblks;
    outcomes.count(watch != nullptr, "the tree could not be watched");
    fmt::print("  heap of a watch of the tree                 {:8.1f} MB\n",
               static_cast<double>(after - before) / (1024 * 1024));
  }

  std::vector<double> plain, unchanged;
  const std::vector<int> edit_counts = {1, 100, 1000};
  std::vector<std::vector<double>> edited(edit_counts.size()), plain_edited(edit_counts.size());
  double first = 0;
  const auto check = [&](const std::optional<std::string>& ours, const std::string& what,
                         std::vector<double>* plain_ms = nullptr) {
    double ms = 0;
    const auto expected = plain_snapshot(repo, scratch, ms);
    if (plain_ms) plain_ms->push_back(ms);
    outcomes.count(ours && expected && *ours == *expected,
                   fmt::format("the {} snapshot is not the plain way's tree", what));
  };
  // `count` files spread over the tree, each written with the run's mark.
  const auto edit = [&](int count, int run) {
    for (int i = 0; i < count; ++i) {
      const int file = static_cast<int>(static_cast<long>(i) * files / count);
      std::ofstream(repo / fmt::format("d{}", file / 2500) / fmt::format("e{}", file / 50 % 50) /
                    fmt::format("f{}.txt", file % 50))
          << "edited " << run << "\n";
    }
  };
  const double resident_before = resident_mib();
  double resident_first = 0;
  {
    const auto start = Clock::now();
    const auto tree = snapshot();
    first = elapsed_ms(start);
    resident_first = resident_mib();
    check(tree, "first");
  }
  for (int run = 0; run < runs; ++run) {
    double ms = 0;
    outcomes.count(plain_snapshot(repo, scratch, ms).has_value(), "the plain way failed");
    plain.push_back(ms);

    auto start = Clock::now();
    const auto same = snapshot();
    unchanged.push_back(elapsed_ms(start));
    check(same, "unchanged tree's");

    for (std::size_t k = 0; k < edit_counts.size(); ++k) {
      edit(edit_counts[k], run * 10 + static_cast<int>(k));
      start = Clock::now();
      const auto changed = snapshot();
      edited[k].push_back(elapsed_ms(start));
      // The plain way after the same edits: its index copy holds none of
      // them, as the user's index holds none of a turn's edits.
      check(changed, fmt::format("{} edited files'", edit_counts[k]), &plain_edited[k]);
    }
  }
  const double base = median(plain);
  fmt::print("  plain git (index copy, add -A, write-tree)  {:8.1f} ms\n", base);
  fmt::print("  first snapshot of the process               {:8.1f} ms ({:.2f} x plain)\n", first,
             first / base);
  fmt::print("  snapshot of an unchanged tree               {:8.1f} ms ({:.3f} x plain)\n",
             median(unchanged), median(unchanged) / base);
  for (std::size_t k = 0; k < edit_counts.size(); ++k) {
    const double ours = median(edited[k]);
    const double theirs = median(plain_edited[k]);
    fmt::print(
        "  after {:5} edited files: ours {:8.1f} ms, plain git {:8.1f} ms ({:.3f} x plain)\n",
        edit_counts[k], ours, theirs, ours / theirs);
  }
  const double resident_after = resident_mib();
  fmt::print(
      "  resident memory {:.1f} MiB: the first snapshot adds {:.1f} MiB, {} more add {:.1f} MiB\n",
      resident_before, resident_first - resident_before, runs * (1 + edit_counts.size()),
      resident_after - resident_first);

  // The other branch: 800 files edited, 200 made in four new folders and
  // 118 removed, two whole folders among them.
  const auto path_of = [](int file) {
    return fs::path(fmt::format("d{}", file / 2500)) / fmt::format("e{}", file / 50 % 50) /
           fmt::format("f{}.txt", file % 50);
  };
  // From the committed files, without the edits above.
  bool branched =
      git(repo, {"checkout", "-q", "--", "."}) && git(repo, {"checkout", "-q", "-b", "other"});
  for (int i = 0; i < 800; ++i)
    std::ofstream(repo / path_of(static_cast<int>(static_cast<long>(i) * (files / 10 * 9) / 800)))
        << "on the other branch " << i << "\n";
  for (int i = 0; i < 200; ++i) {
    const fs::path made = repo / fmt::format("new{}", i / 50);
    fs::create_directories(made);
    std::ofstream(made / fmt::format("n{}.txt", i % 50)) << "new " << i << "\n";
  }
  for (int i = 0; i < 118; ++i) fs::remove(repo / path_of(files - 1 - i));
  branched = branched && git(repo, {"add", "-A"}) && git(repo, {"commit", "-q", "-m", "Other"}) &&
             git(repo, {"checkout", "-q", "main"});
  outcomes.count(branched, "the other branch could not be made");
  (void)snapshot();
  std::vector<double> switched, plain_switched;
  for (int run = 0; branched && run < runs; ++run) {
    outcomes.count(git(repo, {"checkout", "-q", run % 2 == 0 ? "other" : "main"}).has_value(),
                   "the branch could not be switched");
    const auto start = Clock::now();
    const auto tree = snapshot();
    switched.push_back(elapsed_ms(start));
    check(tree, "switched branch's", &plain_switched);
  }
  fmt::print(
      "  after a switch of 1,118 files: ours {:8.1f} ms, plain git {:8.1f} ms ({:.3f} x plain)\n",
      median(switched), median(plain_switched), median(switched) / median(plain_switched));
  fmt::print("medians of {}, load average {}\n", runs, load_average());
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return outcomes.finish();
}
