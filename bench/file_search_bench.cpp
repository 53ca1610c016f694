// The "@" file search over a generated git repository of 200,000 files.
// First the cold first search, as a user meets it: the first search of a
// fresh process (this program started again to run one search through the
// registry, index built from nothing), timed from its call to its answer
// inside that process, side by side with `git ls-files | fzf --filter`
// (Debian's fzf) in the same folder, started afresh too; medians of seven
// turns, wall and CPU time. Then the time to build the index, and the
// latency of typical queries (25 hits, as the composer asks) against the
// live index, median and 99th percentile, beside `fzf --filter` given the
// same file list. fzf's figures include starting it and reading the list,
// which is what a user of fzf pays per query. Between them, the index's
// listing (its untracked scan split over several gits) beside one git
// listing the same, checked to list the same files. The cold search and the
// listings again over a monorepo's shape: 40 packages at the top.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "outcome.h"
#include "platform/process/run.h"
#include "projects/files/file_index.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvel::projects::FileIndex;

constexpr std::size_t kFiles = 200'000;

const char* const kWords[] = {"src",    "lib",     "app",   "core",   "util",    "config",
                              "test",   "main",    "index", "server", "client",  "model",
                              "view",   "store",   "api",   "types",  "helpers", "render",
                              "parser", "network", "cache", "auth",   "session", "widget"};
const char* const kExtensions[] = {".ts", ".tsx", ".cpp", ".h", ".md", ".json", ".py", ".rs"};

std::string word(std::uint64_t& seed) {
  seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  return kWords[(seed >> 33) % std::size(kWords)];
}

// Folders of depth 1 to 4, a few hundred files each, with names built of
// the words above, as a large project's tree looks.
std::vector<std::string> make_tree(const fs::path& root) {
  std::vector<std::string> files;
  std::uint64_t seed = 42;
  for (std::size_t folder = 0; files.size() < kFiles; ++folder) {
    std::string dir = word(seed) + std::to_string(folder % 7);
    for (std::size_t depth = (folder % 4); depth > 0; --depth) dir += "/" + word(seed);
    fs::create_directories(root / dir);
    for (int i = 0; i < 200 && files.size() < kFiles; ++i) {
      std::string name = word(seed) + "_" + word(seed) + std::to_string(i) +
                         kExtensions[(seed >> 40) % std::size(kExtensions)];
      std::ofstream(root / dir / name);
      files.push_back(dir + "/" + name);
    }
  }
  return files;
}

// A monorepo's shape: 40 packages at the top, each of 100 modules of 50
// files. The untracked scan is split over many top folders there.
void make_package_tree(const fs::path& root) {
  std::uint64_t seed = 7;
  for (int package = 0; package < 40; ++package) {
    for (int module = 0; module < 100; ++module) {
      const fs::path dir =
          root / ("pkg" + std::to_string(package)) / (word(seed) + std::to_string(module));
      fs::create_directories(dir);
      for (int i = 0; i < 50; ++i)
        std::ofstream(dir / (word(seed) + "_" + word(seed) + std::to_string(i) + ".ts"));
    }
  }
}

struct Latency {
  double median_ms;
  double p99_ms;
};

Latency summarise(std::vector<double> samples) {
  std::ranges::sort(samples);
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  return {at(0.5), at(0.99)};
}

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time, user and system, of this process's threads or of its reaped
// children, in milliseconds.
double cpu_ms(int who) {
  struct rusage usage {};
  ::getrusage(who, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

bool run_quietly(quorvel::process::Command command) {
  auto output = quorvel::process::run(std::move(command), {});
  return output && output->success();
}

// The tree as a repository whose files are all committed.
bool commit_tree(const fs::path& root) {
  const auto git = [&](std::vector<std::string> args) {
    quorvel::process::Command command("git");
    command.args(std::move(args)).current_dir(root.string());
    return run_quietly(std::move(command));
  };
  return git({"init", "-q"}) && git({"add", "-A"}) &&
         git({"-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit", "-q", "-m",
              "tree"});
}

constexpr std::string_view kFreshProcess = "--first-search";
constexpr std::string_view kColdQuery = "parser_cache";

struct Cold {
  double wall = 0;
  double cpu = 0;
  std::size_t hits = 0;
};

// In the fresh process: the first search, as the command runs it, with its
// figures as JSON on standard output.
int fresh_process_search(const std::string& root, const std::string& query) {
  // With the git that lists the files, as the user's pipeline counts its own.
  const auto spent = [] { return cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN); };
  const double cpu_before = spent();
  const auto start = Clock::now();
  auto hits = quorvel::projects::search_project_files(root, query, 25);
  const double wall = elapsed_ms(start);
  const double cpu = spent() - cpu_before;
  if (!hits) return 1;
  fmt::print("{}\n", nlohmann::json{{"wall", wall}, {"cpu", cpu}, {"hits", hits->size()}}.dump());
  quorvel::projects::clear_file_indexes();
  return 0;
}

Cold first_in_fresh_process(const fs::path& root, const std::string& query) {
  quorvel::process::Command command(fs::read_symlink("/proc/self/exe").string());
  command.args({std::string(kFreshProcess), root.string(), query});
  auto output = quorvel::process::run(std::move(command), {});
  Cold cold;
  const auto figures = output && output->success()
                           ? nlohmann::json::parse(output->standard_output, nullptr, false)
                           : nlohmann::json();
  if (!figures.is_object() || !figures.contains("hits")) {
    quorvel::bench::outcomes().failed("the fresh process's search did not run");
    return cold;
  }
  quorvel::bench::outcomes().succeeded();
  cold.wall = figures["wall"].get<double>();
  cold.cpu = figures["cpu"].get<double>();
  cold.hits = figures["hits"].get<std::size_t>();
  return cold;
}

// What a user of fzf runs in the repository: the list from git, filtered.
Cold git_ls_files_fzf(const fs::path& root, const std::string& query) {
  quorvel::process::Command command("sh");
  command.args({"-c", "git ls-files | fzf --filter \"$1\" | head -25", "sh", query})
      .current_dir(root.string());
  const double cpu_before = cpu_ms(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  auto output = quorvel::process::run(std::move(command), {});
  Cold cold{elapsed_ms(start), cpu_ms(RUSAGE_CHILDREN) - cpu_before, 0};
  if (!output || !output->success()) {
    quorvel::bench::outcomes().failed("git ls-files | fzf did not run");
    return cold;
  }
  quorvel::bench::outcomes().succeeded();
  for (char c : output->standard_output) cold.hits += c == '\n' ? 1 : 0;
  return cold;
}

void compare_cold(const fs::path& root, std::string_view shape) {
  constexpr int kRuns = 7;
  std::vector<double> ours_wall, ours_cpu, theirs_wall, theirs_cpu;
  for (int run = 0; run < kRuns; ++run) {
    const Cold ours = first_in_fresh_process(root, std::string(kColdQuery));
    const Cold theirs = git_ls_files_fzf(root, std::string(kColdQuery));
    quorvel::bench::outcomes().count(ours.hits == theirs.hits,
                                     "the cold search and fzf found different numbers of files");
    ours_wall.push_back(ours.wall);
    ours_cpu.push_back(ours.cpu);
    theirs_wall.push_back(theirs.wall);
    theirs_cpu.push_back(theirs.cpu);
  }
  using quorvel::bench::median;
  const double wall_ratio = median(ours_wall) / median(theirs_wall);
  fmt::print(
      "cold first search \"{}\" ({}): wall {:.1f} ms ({:.2f} x), CPU {:.1f} ms ({:.2f} x); git "
      "ls-files | fzf --filter: wall {:.1f} ms, CPU {:.1f} ms; load average {}\n",
      kColdQuery, shape, median(ours_wall), wall_ratio, median(ours_cpu),
      median(ours_cpu) / median(theirs_cpu), median(theirs_wall), median(theirs_cpu),
      quorvel::bench::load_average());
}

std::vector<std::string> sorted(const quorvel::projects::FileList& files) {
  std::vector<std::string> out(files.paths().begin(), files.paths().end());
  std::ranges::sort(out);
  return out;
}

// The index's listing, its untracked scan split over several gits, beside
// one git listing the same: the same files, and the time of each, taken in
// turns.
void compare_listings(const fs::path& root) {
  using quorvel::projects::list_git_files;
  const std::size_t runs = quorvel::projects::untracked_scan_runs();
  std::vector<double> one, split;
  for (int turn = 0; turn < 7; ++turn) {
    auto start = Clock::now();
    const auto single = list_git_files(root.string(), 1);
    one.push_back(elapsed_ms(start));
    start = Clock::now();
    const auto parts = list_git_files(root.string(), runs);
    split.push_back(elapsed_ms(start));
    quorvel::bench::outcomes().count(single && parts && sorted(*single) == sorted(*parts),
                                     "the split listing and one git listed different files");
  }
  using quorvel::bench::median;
  fmt::print("listing: one git {:.1f} ms, untracked scan over {} gits {:.1f} ms ({:.2f} x)\n",
             median(one), runs, median(split), median(split) / median(one));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == kFreshProcess) return fresh_process_search(argv[2], argv[3]);
  const auto folder = quorvel::bench::temporary_folder("quorvel-file-search-bench");
  if (!folder) return 1;
  const fs::path root = *folder;
  fmt::print("generating {} files under {}\n", kFiles, root.string());
  const std::vector<std::string> files = make_tree(root);
  if (!commit_tree(root)) {
    quorvel::bench::outcomes().failed("the tree could not be committed");
    return quorvel::bench::outcomes().finish();
  }
  compare_cold(root, "folders of depth 1 to 4");
  compare_listings(root);
  {
    const fs::path packages = root.string() + "-packages";
    make_package_tree(packages);
    if (commit_tree(packages)) {
      compare_cold(packages, "40 packages");
      compare_listings(packages);
    } else {
      quorvel::bench::outcomes().failed("the package tree could not be committed");
    }
    fs::remove_all(packages);
  }
  std::string list;
  for (const auto& file : files) list += file + "\n";

  const auto build_start = Clock::now();
  auto index = FileIndex::create(root.string()).value();
  while (index->scanning()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double build_ms = elapsed_ms(build_start);
  fmt::print("index build: {:.1f} ms for {} files\n", build_ms, index->file_count());

  const std::vector<std::string> queries{"main",         "srvcfg",     "parser_cache", "test.cpp",
                                         "widgetrender", "^src !test", "authsession",  "idx.ts$"};
  fmt::print("{:<14} {:>10} {:>10} {:>10} {:>10} {:>8}\n", "query", "ours p50", "ours p99",
             "fzf p50", "fzf p99", "ratio");
  double worst_ratio = 0;
  for (const std::string& query : queries) {
    std::vector<double> ours;
    for (int i = 0; i < 100; ++i) {
      const auto start = Clock::now();
      auto hits = index->search(query, 25);
      ours.push_back(elapsed_ms(start));
      if (!hits) {
        quorvel::bench::outcomes().failed("search " + query + ": " + hits.error().text());
        return quorvel::bench::outcomes().finish();
      }
      quorvel::bench::outcomes().succeeded();
    }
    std::vector<double> fzf;
    for (int i = 0; i < 20; ++i) {
      quorvel::process::Command command("fzf");
      command.args({"--filter", query});
      quorvel::process::RunOptions options;
      options.input = list;
      const auto start = Clock::now();
      auto output = quorvel::process::run(std::move(command), options);
      fzf.push_back(elapsed_ms(start));
      if (!output) {
        quorvel::bench::outcomes().failed("fzf could not run: " + output.error().text());
        return quorvel::bench::outcomes().finish();
      }
      quorvel::bench::outcomes().succeeded();
    }
    const Latency a = summarise(ours);
    const Latency b = summarise(fzf);
    const double ratio = a.median_ms / b.median_ms;
    worst_ratio = std::max(worst_ratio, ratio);
    fmt::print("{:<14} {:>8.2f}ms {:>8.2f}ms {:>8.2f}ms {:>8.2f}ms {:>8.2f}\n", query, a.median_ms,
               a.p99_ms, b.median_ms, b.p99_ms, ratio);
  }
  fmt::print("ratio ours / fzf --filter (median, worst query): {:.2f} (limit 1.00: {})\n",
             worst_ratio, worst_ratio <= 1.0 ? "ok" : "OVER");
  index.reset();
  fs::remove_all(root);
  return quorvel::bench::outcomes().finish();
}
