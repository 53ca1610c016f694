// The History view's pages of a long history (80,000 generated commits
// with merges by default, or the checkout QUORVEL_BENCH_REPO names) as the
// interface asks for them while the user scrolls: the first page, the next
// fifty pages of 100, and a page near the end. Beside them, in the same
// run: plain `git log -n 100` (the cost of reading 100 commits at all) and
// git's own topological paging (`git log --topo-order -n 100 --skip=N`,
// what every page cost before), first pages and last pages taking turns. Every page is checked
// against the slice of one `git rev-list --topo-order HEAD`, and a few against git's own paging; a
// page that differs counts as a failed operation.
//
// Usage: git_history_bench [commits=80000] [pages=50]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "figures.h"
#include "git/commit_logs.h"
#include "history_repo.h"
#include "outcome.h"
#include "platform/process/run.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvel::bench::median;
using quorvel::bench::outcomes;
using quorvel::git::CommitEntry;

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string git_output(const fs::path& dir, const std::vector<std::string>& args) {
  quorvel::process::Command command("git");
  command.current_dir(dir).args(args);
  command.env("GIT_OPTIONAL_LOCKS", "0");
  command.standard_output(quorvel::process::Stdio::pipe)
      .standard_error(quorvel::process::Stdio::null);
  auto output = quorvel::process::run(std::move(command));
  if (!output || !output->status.success()) {
    outcomes().failed(fmt::format("git {}", args.front()));
    return {};
  }
  return output->standard_output;
}

// Plain `git log -n 100` in the application's record format, timed.
double plain_log_ms(const fs::path& dir) {
  const auto start = Clock::now();
  git_output(dir,
             {"log", "-z", std::string(quorvel::git::kCommitLogFormat), "-n", "100", "HEAD", "--"});
  return elapsed_ms(start);
}

std::vector<std::string> shas(const std::vector<CommitEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.sha);
  return out;
}

void check_page(const std::vector<std::string>& order, std::size_t skip,
                const std::vector<CommitEntry>& page) {
  std::vector<std::string> expected;
  for (std::size_t i = skip; i < order.size() && i < skip + 100; ++i) expected.push_back(order[i]);
  outcomes().count(shas(page) == expected, fmt::format("the page at {} is not git's", skip));
}

}  // namespace

int main(int argc, char** argv) {
  const int commits = argc > 1 ? std::atoi(argv[1]) : 80'000;
  const int pages = argc > 2 ? std::atoi(argv[2]) : 50;
  fs::path dir;
  std::optional<fs::path> made;
  if (auto given = bench::given_checkout()) {
    dir = *given;
  } else {
    made = quorvel::bench::temporary_folder("quorvel-history-bench");
    if (!made) return 1;
    dir = *made / "repo";
    const auto start = Clock::now();
    bench::make_history_checkout(dir, commits, 2'000);
    fmt::print("generated {} commits in {:.1f} s\n", commits, elapsed_ms(start) / 1000);
  }
  std::vector<std::string> order;
  {
    const std::string text = git_output(dir, {"rev-list", "--topo-order", "HEAD", "--"});
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      order.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
  }
  fmt::print("{}: {} commits; load {}\n", dir.string(), order.size(),
             quorvel::bench::load_average());

  auto ours_in = [&](quorvel::git::HistoryOrders& orders, std::size_t skip, double& ms) {
    const auto start = Clock::now();
    auto page = quorvel::git::log_commits(orders, dir, 100, static_cast<std::uint32_t>(skip));
    ms = elapsed_ms(start);
    if (!outcomes().count(page.has_value(), "a page failed")) return std::vector<CommitEntry>{};
    check_page(order, skip, *page);
    return *page;
  };
  // git's own paging costs a walk a page, and so does our first page of a
  // new state: a few rounds of each, taking turns.
  std::vector<double> walking, first;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    auto theirs = quorvel::git::log_commits_walking(dir, 100, 0);
    walking.push_back(elapsed_ms(start));
    quorvel::git::HistoryOrders fresh;
    double ms = 0;
    outcomes().count(theirs.has_value() && *theirs == ours_in(fresh, 0, ms),
                     "git's own first page differs");
    first.push_back(ms);
  }

  // Plain git and our next pages take turns, so both see the same load.
  quorvel::git::HistoryOrders orders;
  double ms = 0;
  ours_in(orders, 0, ms);
  std::vector<double> plain, next;
  for (int page = 1; page <= pages; ++page) {
    plain.push_back(plain_log_ms(dir));
    ours_in(orders, static_cast<std::size_t>(page) * 100, ms);
    next.push_back(ms);
  }
  double deep_ms = 0;
  const std::size_t deep = order.size() > 100 ? order.size() - 100 : 0;
  const auto deep_page = ours_in(orders, deep, deep_ms);
  const auto start = Clock::now();
  auto theirs = quorvel::git::log_commits_walking(dir, 100, static_cast<std::uint32_t>(deep));
  const double deep_walking_ms = elapsed_ms(start);
  outcomes().count(theirs.has_value() && *theirs == deep_page, "git's own last page differs");

  // Every branch and tag as well: two pages against git's own.
  std::vector<double> all_pages;
  for (const std::uint32_t skip : {0u, 1000u}) {
    auto theirs = quorvel::git::log_commits_walking(dir, 100, skip, true);
    const auto start = Clock::now();
    auto page = quorvel::git::log_commits(orders, dir, 100, skip, true);
    all_pages.push_back(elapsed_ms(start));
    outcomes().count(theirs.has_value() && page.has_value() && *theirs == *page,
                     fmt::format("git's own all-branches page at {} differs", skip));
  }

  const double plain_median = median(plain), next_median = median(next);
  fmt::print("plain git log -n 100:               {:8.1f} ms (median of {})\n", plain_median,
             plain.size());
  fmt::print("git's own first page:               {:8.1f} ms (median of {})\n", median(walking),
             walking.size());
  fmt::print("git's own page near the end:        {:8.1f} ms\n", deep_walking_ms);
  fmt::print("history page, first:                {:8.1f} ms (median of {})\n", median(first),
             first.size());
  fmt::print("history page, next {}:              {:8.1f} ms (median)\n", pages, next_median);
  fmt::print("history page, near the end:         {:8.1f} ms\n", deep_ms);
  fmt::print("all branches, first and next page:  {:8.1f} ms, {:.1f} ms\n", all_pages[0],
             all_pages[1]);
  const double ratio = next_median / plain_median;
  fmt::print("ratio next page / plain git log -n 100: {:.2f} (limit 3.00: {})\n", ratio,
             ratio <= 3.0 ? "ok" : "OVER");
  fmt::print("ratio first page / git's own first page: {:.2f}\n", median(first) / median(walking));
  if (made) {
    std::error_code ignored;
    fs::remove_all(*made, ignored);
  }
  return outcomes().finish();
}
