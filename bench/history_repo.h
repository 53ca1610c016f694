// A checkout with a long history of the shape a busy project has: a main
// line into which many topic branches, several open at a time, are merged,
// with commit dates that interleave across them, so that git's topological
// order and its date order part ways. Built with one `git fast-import`
// stream (seconds for 80,000 commits), then checked out. Or, when
// QUORVEL_BENCH_REPO names a checkout, that checkout as it is.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_git.h"
#include "platform/process/run.h"

namespace bench {

// The checkout named by QUORVEL_BENCH_REPO, when set.
inline std::optional<std::filesystem::path> given_checkout() {
  const char* given = std::getenv("QUORVEL_BENCH_REPO");
  if (given == nullptr || *given == '\0') return std::nullopt;
  return std::filesystem::path(given);
}

// `commits` commits on "main" over `files` tracked files; "origin/main"
// (the upstream and the default base) stands 40 main-line commits back.
inline void make_history_checkout(const std::filesystem::path& dir, int commits, int files) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  run_git_in(dir, {"init", "-q", "-b", "main"});
  std::mt19937 random(20240601);
  std::string stream;
  long time = 1'500'000'000;
  int mark = 0;
  auto commit = [&](const std::string& ref, std::optional<int> from, std::optional<int> merge,
                    long when, const std::string& message, const std::string& changes) {
    ++mark;
    stream += fmt::format("commit {}\nmark :{}\n", ref, mark);
    stream += fmt::format("author Bench <bench@example.invalid> {} +0000\n", when);
    stream += fmt::format("committer Bench <bench@example.invalid> {} +0000\n", when);
    stream += fmt::format("data {}\n{}\n", message.size(), message);
    if (from) stream += fmt::format("from :{}\n", *from);
    if (merge) stream += fmt::format("merge :{}\n", *merge);
    stream += changes;
    return mark;
  };
  auto change = [&](int n) {
    const std::string content = fmt::format("change {}\n", n);
    return fmt::format("M 100644 inline dir{:02}/file{:04}.txt\ndata {}\n{}\n", (n % files) % 50,
                       n % files, content.size(), content);
  };
  std::string first;
  for (int f = 0; f < files; ++f) first += change(f);
  int main_tip = commit("refs/heads/main", std::nullopt, std::nullopt, time, "initial", first);
  std::vector<int> main_line{main_tip};
  std::vector<int> topics;  // the tips of the open topics
  for (int n = 1; n < commits; ++n) {
    time += 30 + static_cast<long>(random() % 600);
    const unsigned roll = random() % 10;
    if (roll < 3 && topics.size() < 12) {
      // A topic starts from a main-line commit up to a few dozen back, its
      // first commit dated as if written a while ago.
      const std::size_t back = std::min<std::size_t>(main_line.size() - 1, random() % 40);
      const long when = time - static_cast<long>(random() % 86'400);
      topics.push_back(commit("refs/heads/topic", main_line[main_line.size() - 1 - back],
                              std::nullopt, when, fmt::format("topic commit {}", n), change(n)));
      continue;
    }
    if (roll >= 3 && roll < 8 && !topics.empty()) {
      int& tip = topics[random() % topics.size()];
      tip = commit("refs/heads/topic", tip, std::nullopt, time, fmt::format("topic commit {}", n),
                   change(n));
      continue;
    }
    if (roll == 8 && !topics.empty()) {
      const std::size_t which = random() % topics.size();
      main_tip = commit("refs/heads/main", main_tip, topics[which], time,
                        fmt::format("Merge topic {}", n), "");
      topics.erase(topics.begin() + static_cast<long>(which));
    } else {
      main_tip = commit("refs/heads/main", main_tip, std::nullopt, time,
                        fmt::format("main commit {}", n), change(n));
    }
    main_line.push_back(main_tip);
  }
  const int origin = main_line[main_line.size() > 41 ? main_line.size() - 41 : 0];
  stream += fmt::format("reset refs/remotes/origin/main\nfrom :{}\n\n", origin);

  quorvel::process::Command command("git");
  command.current_dir(dir).args({"fast-import", "--quiet"});
  command.standard_output(quorvel::process::Stdio::null)
      .standard_error(quorvel::process::Stdio::null);
  quorvel::process::RunOptions options;
  options.input = std::move(stream);
  auto output = quorvel::process::run(std::move(command), options);
  if (!output || !output->status.success()) {
    fmt::print(stderr, "git fast-import failed\n");
    std::exit(1);
  }
  run_git_in(dir, {"update-ref", "-d", "refs/heads/topic"});
  run_git_in(dir, {"remote", "add", "origin", (dir / "no-remote").string()});
  run_git_in(dir, {"config", "branch.main.remote", "origin"});
  run_git_in(dir, {"config", "branch.main.merge", "refs/heads/main"});
  run_git_in(dir, {"reset", "-q", "--hard", "main"});
}

}  // namespace bench
