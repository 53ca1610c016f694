// The working status of a large checkout (50,000 tracked files, 2,000 of
// them changed, deleted or new) as the interface asks for it, against
// `git status --porcelain=v2` run alone on the same checkout in the same
// run, and first the same on a long history (80,000 generated commits, or
// QUORVEL_BENCH_REPO) after ten kinds of edit, with the first call of the
// process timed on its own (and in fresh processes of this program against
// plain `git status`), and also against plain `git status`, which
// counts the commits ahead of the upstream as the working status does, also
// under the variables that shells and tools set. The
// gap is the cost of our runner and of the questions asked beside the
// status; it must stay within 10%. Each comparison also prints the CPU the
// git children used a call, which a loaded machine pays for in time.
// Beside both, the same working status as the page gets it: posted to the
// built program in browser mode, through its bridge, and read back from
// its JSON answer, which is what a user waits for.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ranges>
#include <string>
#include <vector>

#include "bench_git.h"
#include "benchmark_outcome.h"
#include "browser_program.h"
#include "git/library/libgit2.h"
#include "git/queries.h"
#include "git/working_status.h"
#include "history_repo.h"
#include "platform/process/run.h"
#include "platform/runtime/bounded_pool.h"
#include "testing/temp_dir.h"

namespace bench {
namespace fs = std::filesystem;

constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 100;

fs::path& checkout() {
  static fs::path path;
  return path;
}

// What git itself counts in the checkout being measured.
std::uint32_t& expected_dirty() {
  static std::uint32_t count = 2000;
  return count;
}

void run_git(const std::vector<std::string>& args) { run_git_in(checkout(), args); }

// 50,000 small files committed, then 1,000 edited, 500 deleted and 500 new.
void make_checkout() {
  // One fixed folder, cleared first: a run that was killed leaves at most
  // one checkout behind, and the next run reclaims it.
  checkout() = fs::temp_directory_path() / "quorvel-git-status-bench";
  fs::remove_all(checkout());
  fs::create_directories(checkout());
  run_git({"init", "-q", "-b", "main"});
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = checkout() / fmt::format("module{:03}", d);
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f)
      write(folder / fmt::format("file{:03}.txt", f), fmt::format("line {} {}\n", d, f));
  }
  run_git({"add", "-A"});
  run_git({"commit", "-q", "-m", "files"});
  run_git({"update-ref", "refs/remotes/origin/main", "HEAD"});
  for (int i = 0; i < 1000; ++i)
    write(checkout() / fmt::format("module{:03}/file{:03}.txt", i % kFolders, i / kFolders),
          "edited\n");
  for (int i = 0; i < 500; ++i)
    fs::remove(checkout() /
               fmt::format("module{:03}/file{:03}.txt", i % kFolders, 50 + i / kFolders));
  for (int i = 0; i < 500; ++i)
    write(checkout() / fmt::format("module{:03}/new{:03}.txt", i % kFolders, i / kFolders),
          "new\n");
  run_git({"status", "-s"});  // settles the index's stat data once
}

// Ten kinds of edit in a checkout: changed, deleted, new, new in a new
// folder, staged new, staged change, staged and changed again, renamed,
// mode changed, and removed from the index but kept.
void make_ten_kinds_of_edit(const fs::path& dir) {
  std::vector<std::string> tracked;
  {
    quorvel::process::Command command("git");
    command.current_dir(dir).args({"ls-files"});
    command.standard_output(quorvel::process::Stdio::pipe);
    auto output = quorvel::process::run(std::move(command));
    std::string_view rest = output ? std::string_view(output->standard_output) : "";
    while (!rest.empty() && tracked.size() < 8) {
      const auto end = rest.find('\n');
      tracked.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  if (tracked.size() < 8) std::exit(1);
  auto path = [&dir](const std::string& name) { return dir / name; };
  std::ofstream(path(tracked[0]), std::ios::app) << "edited\n";
  fs::remove(path(tracked[1]));
  write(dir / "bench-new.txt", "new\n");
  fs::create_directories(dir / "bench-new-folder");
  write(dir / "bench-new-folder/a.txt", "a\n");
  write(dir / "bench-staged.txt", "staged\n");
  std::ofstream(path(tracked[2]), std::ios::app) << "staged edit\n";
  std::ofstream(path(tracked[3]), std::ios::app) << "staged edit\n";
  run_git_in(dir, {"add", "--", "bench-staged.txt", tracked[2], tracked[3]});
  std::ofstream(path(tracked[3]), std::ios::app) << "and again\n";
  run_git_in(dir, {"mv", "--", tracked[4], tracked[4] + ".moved"});
  fs::permissions(path(tracked[5]), fs::perms::owner_exec, fs::perm_options::add);
  run_git_in(dir, {"rm", "-q", "--cached", "--", tracked[6]});
  run_git_in(dir, {"status", "-s"});
}

// The git status that the working status is measured against.
std::vector<std::string>& reference_status() {
  static std::vector<std::string> args{"status", "--porcelain=v2"};
  return args;
}

void run_git_status_alone() {
  quorvel::process::Command command("git");
  command.current_dir(checkout()).args(reference_status());
  command.env("GIT_OPTIONAL_LOCKS", "0");
  command.standard_output(quorvel::process::Stdio::pipe)
      .standard_error(quorvel::process::Stdio::pipe);
  auto output = quorvel::process::run(std::move(command));
  if (!output || !output->status.success()) quorvel::bench::outcomes().failed("git status");
}

bool run_working_status() {
  auto status = quorvel::git::work_status(checkout()).value();
  benchmark::DoNotOptimize(status);
  return status.dirty == expected_dirty();
}

// The connection to the built program the page talks to, once started.
quorvel::bench::BrowserProgram::Connection*& page() {
  static quorvel::bench::BrowserProgram::Connection* connection = nullptr;
  return connection;
}

// The working status as the page asks for it, through the bridge.
bool run_working_status_through_page() {
  auto answer = page()->post("work_status", {{"cwd", checkout().string()}});
  if (!answer) return false;
  const auto status = nlohmann::json::parse(*answer, nullptr, false);
  return status.is_object() && status.value("dirty", -1) == static_cast<int>(expected_dirty());
}

void git_status_porcelain_v2(benchmark::State& state) {
  for (auto _ : state) run_git_status_alone();
}

void working_status(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_working_status()) state.SkipWithError("the status did not count git's entries");
  }
}

// On a shared machine the load drifts between two benchmarks run one after
// the other; rounds that alternate the two, compared by their medians, see
// the same load.
void print_interleaved_ratio(int rounds, double limit) {
  using Clock = std::chrono::steady_clock;
  // The CPU the git children used, which a busy machine pays in waiting.
  auto children_cpu_ms = [] {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto ms = [](const timeval& time) { return time.tv_sec * 1e3 + time.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
  };
  // Sides in rotating order: in-process, through the page (once the
  // program runs), git alone.
  enum Side { kOurs, kPage, kAlone };
  const int sides = page() ? 3 : 2;
  std::vector<double> times[3];
  double cpu[3] = {};
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < sides; ++turn) {
      int side = (round + turn) % sides;
      if (sides == 2 && side == 1) side = kAlone;
      const double cpu_before = children_cpu_ms();
      const auto start = Clock::now();
      if (side == kOurs) {
        quorvel::bench::outcomes().count(run_working_status(),
                                         "the status did not count git's entries");
      } else if (side == kPage) {
        quorvel::bench::outcomes().count(run_working_status_through_page(),
                                         "the page's status did not count git's entries");
      } else {
        run_git_status_alone();
      }
      times[side].push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      cpu[side] += children_cpu_ms() - cpu_before;
    }
  }
  auto median = [](std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
  };
  const std::string git = fmt::format("git {}", fmt::join(reference_status(), " "));
  const double alone = median(times[kAlone]);
  fmt::print("interleaved medians over {} rounds: working_status {:.1f} ms, {} alone {:.1f} ms\n",
             rounds, median(times[kOurs]), git, alone);
  fmt::print("git's CPU a call: working_status {:.1f} ms, {} alone {:.1f} ms\n",
             cpu[kOurs] / rounds, git, cpu[kAlone] / rounds);
  const auto ratio_line = [&](std::string_view name, double ratio) {
    fmt::print("ratio {} / {} (interleaved): {:.2f} (limit {:.2f}: {})\n", name, git, ratio, limit,
               ratio <= limit ? "ok" : "OVER");
  };
  ratio_line("working_status", median(times[kOurs]) / alone);
  if (page()) {
    // The page's side runs git in the program: its children are not ours.
    fmt::print("through the page: work_status {:.1f} ms\n", median(times[kPage]));
    ratio_line("work_status through the page", median(times[kPage]) / alone);
  }
}

// Starts the built program in browser mode, in a private home, for the
// rounds through the page; the checkouts stay where they are.
struct PageProgram {
  quorvel::testing::TempDir dir;
  quorvel::harness::fixture::PiHome home{dir.path()};
  std::unique_ptr<quorvel::harness::fixture::ModelServer> server;
  std::unique_ptr<quorvel::bench::BrowserProgram> program;
  std::unique_ptr<quorvel::bench::BrowserProgram::Connection> connection;

  bool start() {
    auto started = quorvel::harness::fixture::ModelServer::start(
        QUORVEL_SOURCE_ROOT, nlohmann::json::array(), dir.path());
    if (!started) return false;
    server = std::move(*started);
    auto running = quorvel::bench::BrowserProgram::start(home, *server);
    if (!running) {
      quorvel::bench::outcomes().failed(running.error().chain());
      return false;
    }
    program = std::move(*running);
    connection = std::make_unique<quorvel::bench::BrowserProgram::Connection>(*program);
    page() = connection.get();
    return true;
  }
  // The page asks only of the projects it lists.
  void add(const fs::path& dir) const {
    (void)program->post("add_project", {{"path", dir.string()}, {"workspaceId", "personal"}});
  }
  ~PageProgram() { page() = nullptr; }
};

BENCHMARK(git_status_porcelain_v2)->Unit(benchmark::kMillisecond)->Iterations(25);
BENCHMARK(working_status)->Unit(benchmark::kMillisecond)->Iterations(25);

class RatioReporter : public quorvel::bench::CountingReporter {
 public:
  RatioReporter() : CountingReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        seconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    CountingReporter::ReportRuns(runs);
  }
  void print_ratio(const std::string& ours, const std::string& baseline, double limit) const {
    const auto a = seconds_.find(ours), b = seconds_.find(baseline);
    if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return;
    const double ratio = a->second / b->second;
    fmt::print("ratio {} / {}: {:.2f} (limit {:.2f}: {})\n", ours, baseline, ratio, limit,
               ratio <= limit ? "ok" : "OVER");
  }

 private:
  std::map<std::string, double> seconds_;
};

constexpr std::string_view kFirstCallFlag = "--first-call-in";

// In a process of its own: times its first working status of `dir` (after
// what the application does at launch, for "launched": its fan-out pool
// installed and the git library started), or ("git") its first run of
// plain `git status` there; prints the ms.
int time_first_call(const fs::path& dir, std::string_view what) {
  using Clock = std::chrono::steady_clock;
  checkout() = dir;
  reference_status() = {"status"};
  if (what == "launched") {
    quorvel::runtime::install_fanout_pool(std::make_shared<quorvel::runtime::BoundedPool>());
    quorvel::git::library::init_library();
  }
  const auto start = Clock::now();
  if (what == "git") {
    run_git_status_alone();
  } else {
    (void)quorvel::git::work_status(dir);
  }
  fmt::print("{:.3f}\n", std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  return 0;
}

// One first call says little on a shared machine: `rounds` rounds of three
// fresh processes of this program, timing the first working status cold,
// the same after the application's launch work, and the first plain
// `git status`, in rotating order, compared by medians.
void print_first_call_ratio(const fs::path& dir, int rounds, double limit) {
  auto first_call = [&dir](std::string_view what) -> std::optional<double> {
    quorvel::process::Command command("/proc/self/exe");
    command.args({std::string(kFirstCallFlag), dir.string(), std::string(what)});
    command.standard_output(quorvel::process::Stdio::pipe);
    auto output = quorvel::process::run(std::move(command));
    double ms = 0;
    if (!output || !output->status.success() ||
        std::sscanf(output->standard_output.c_str(), "%lf", &ms) != 1) {
      quorvel::bench::outcomes().failed("a first-call process");
      return std::nullopt;
    }
    return ms;
  };
  // Cold: the process's first call starts the pool and the git library too.
  std::vector<double> cold, launched, plain;
  for (int round = 0; round < rounds; ++round) {
    const std::string_view order[3][3] = {
        {"cold", "launched", "git"}, {"launched", "git", "cold"}, {"git", "cold", "launched"}};
    for (std::string_view what : order[round % 3]) {
      auto ms = first_call(what);
      if (!ms) continue;
      (what == "cold" ? cold : what == "launched" ? launched : plain).push_back(*ms);
    }
  }
  if (cold.empty() || launched.empty() || plain.empty()) return;
  auto median = [](std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
  };
  fmt::print(
      "first call of fresh processes, medians over {} rounds: working_status {:.1f} ms cold, "
      "{:.1f} ms after the application's launch, git status {:.1f} ms\n",
      rounds, median(cold), median(launched), median(plain));
  for (const auto& [name, times] : {std::pair{"cold", &cold}, std::pair{"launched", &launched}}) {
    const double ratio = median(*times) / median(plain);
    fmt::print("ratio first working_status ({}) / git status: {:.2f} (limit {:.2f}: {})\n", name,
               ratio, limit, ratio <= limit ? "ok" : "OVER");
  }
}

// The same rounds under variables shells and tools set, which change where
// git reads its configuration and how far it searches (both sides run
// under them): no system file, the user's file named in GIT_CONFIG_GLOBAL,
// entries in GIT_CONFIG_COUNT and GIT_CONFIG_PARAMETERS, and a ceiling
// above the checkout.
void print_under_gits_variables(int rounds, double limit) {
  const char* home = std::getenv("HOME");
  const std::string global = home ? fs::path(home) / ".gitconfig" : fs::path("/dev/null");
  const std::pair<const char*, std::string> variables[] = {
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", global},
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "color.ui"},
      {"GIT_CONFIG_VALUE_0", "never"},
      {"GIT_CONFIG_PARAMETERS", "'core.quotepath'='true'"},
      {"GIT_CEILING_DIRECTORIES", fs::canonical(checkout()).parent_path().string()},
  };
  for (const auto& [name, value] : variables) ::setenv(name, value.c_str(), 1);
  fmt::print("under git's own variables ({}):\n", fmt::join(variables | std::views::keys, ", "));
  print_interleaved_ratio(rounds, limit);
  for (const auto& [name, value] : variables) ::unsetenv(name);
}

// A long history with ten kinds of edit (or QUORVEL_BENCH_REPO as it is):
// the first call of the process, then rounds beside git status alone.
void compare_on_a_long_history(const PageProgram& program) {
  fs::path dir;
  std::optional<fs::path> made;
  if (auto given = given_checkout()) {
    dir = *given;
  } else {
    made = fs::temp_directory_path() / "quorvel-git-status-history-bench";
    dir = *made;
    make_history_checkout(dir, 80'000, 2'000);
    make_ten_kinds_of_edit(dir);
  }
  checkout() = dir;
  if (page()) program.add(dir);
  {
    quorvel::process::Command command("git");
    command.current_dir(dir).args({"status", "--porcelain"});
    command.standard_output(quorvel::process::Stdio::pipe);
    auto output = quorvel::process::run(std::move(command));
    expected_dirty() = output ? quorvel::git::count_nonblank_lines(output->standard_output) : 0;
  }
  using Clock = std::chrono::steady_clock;
  auto timed = [](auto&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  const double first_ours = timed([] {
    quorvel::bench::outcomes().count(run_working_status(),
                                     "the status did not count git's entries");
  });
  const double first_alone = timed(run_git_status_alone);
  reference_status() = {"status"};
  const double first_plain = timed(run_git_status_alone);
  reference_status() = {"status", "--porcelain=v2"};
  fmt::print(
      "{} ({} entries): first call of the process: working_status {:.1f} ms, git status "
      "--porcelain=v2 alone {:.1f} ms, plain git status {:.1f} ms\n",
      dir.string(), expected_dirty(), first_ours, first_alone, first_plain);
  print_first_call_ratio(dir, 31, 1.10);
  print_interleaved_ratio(31, 1.10);
  // Plain git status also counts the commits ahead of the upstream, as the
  // working status does.
  reference_status() = {"status"};
  print_interleaved_ratio(31, 1.10);
  print_under_gits_variables(31, 1.10);
  reference_status() = {"status", "--porcelain=v2"};
  if (made) {
    std::error_code ignored;
    fs::remove_all(*made, ignored);
  }
}

}  // namespace bench

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == bench::kFirstCallFlag)
    return bench::time_first_call(argv[2], argv[3]);
  if (!quorvel::bench::start_benchmarks(&argc, argv)) return 1;
  bench::PageProgram program;
  if (!program.start()) quorvel::bench::outcomes().failed("the program did not start");
  bench::compare_on_a_long_history(program);
  bench::make_checkout();
  if (bench::page()) program.add(bench::checkout());
  bench::expected_dirty() = 2000;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("working_status", "git_status_porcelain_v2", 1.10);
  bench::print_interleaved_ratio(31, 1.10);
  bench::reference_status() = {"status"};
  bench::print_under_gits_variables(31, 1.10);
  std::error_code ignored;
  std::filesystem::remove_all(bench::checkout(), ignored);
  benchmark::Shutdown();
  return quorvel::bench::outcomes().finish();
}
