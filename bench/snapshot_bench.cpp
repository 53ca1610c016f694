// The snapshot of the working tree that every prompt takes before it is
// written to the agent, in a checkout of a user's shape: 200,000 files by
// default, a few hundred in each folder, folders 1 to 5 deep, their objects
// packed as a clone leaves them, written and indexed well before anything
// is timed (so that no index entry is as new as its index and git's own look
// reads no file again for that). Beside each figure, the plain way of taking
// one with git in the same state: the repository's index copied to a
// scratch index, "git add -A" and "git write-tree" with that index, into a
// scratch object folder. After a branch switch git's way is timed twice:
// at once, and again once the clock is past the second the switch wrote
// in (git's fastest, which the ratios take).
//
// Timed: the first snapshot of the process (it also starts watching the
// tree), one of a tree nothing touched since the last (as between two
// prompts), and ones after 1, 100 and 1,000 files of the settled tree were
// edited (as after a turn that wrote). Then the send right after a branch switch, to a branch
// that changes 1,000 files spread over the tree (50 of them made in a new
// folder, 50 removed) and to one that changes 1,000 files in 4 folders:
// the bare snapshot, taken as sends take them on the threads of a pool, and
// the send road itself, on the same pool, from the send through the
// session manager (its index changes written back by a timer, as the
// application's are) to the prompt line on the agent's standard input:
// the agent is the scripted fake, which answers the prompt as soon as it
// reads it, and the send returns with that answer. Also the send with nothing changed since the
// last, which is what the send road adds to its snapshot (the prompt kept
// in the session's history before it goes). Every snapshot's id is
// checked against the plain way's for the same tree; a wrong id counts as
// a failed operation. Also the heap a watch of the tree holds, and the
// resident memory the first snapshot and the later ones add.
//
// Goals: an edit at most a tenth of plain git; a send after a switch no
// slower than plain git, half of it aimed for.
//
// Usage: snapshot_bench [files=200000] [runs=7]
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/allocator.h"
#include "fake_agent_sessions.h"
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

constexpr int kFilesPerFolder = 250;

std::optional<std::string> git(const fs::path& repo, const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env = {}) {
  quorvel::process::Command command("git");
  command.current_dir(repo).args(args);
  command.env("GIT_AUTHOR_NAME", "Bench").env("GIT_AUTHOR_EMAIL", "bench@example.invalid");
  command.env("GIT_COMMITTER_NAME", "Bench").env("GIT_COMMITTER_EMAIL", "bench@example.invalid");
  for (const auto& [name, value] : env) command.env(name, value);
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

// The folders of the checkout, breadth first: four at the top, four in
// each, so that 800 folders reach five deep.
std::vector<fs::path> folder_tree(int count) {
  std::vector<fs::path> folders;
  for (int i = 0; i < 4; ++i) folders.push_back(fmt::format("p{}", i));
  for (std::size_t at = 0; folders.size() < static_cast<std::size_t>(count); ++at)
    for (int i = 0; i < 4; ++i) folders.push_back(folders[at] / fmt::format("q{}", i));
  folders.resize(static_cast<std::size_t>(count));
  return folders;
}

void write_text(const fs::path& file, const std::string& line, int lines = 8) {
  std::ofstream out(file, std::ios::trunc);
  for (int i = 0; i < lines; ++i) out << line << ' ' << i << '\n';
}

// Waits until the clock is in a later second than now, so that git, which
// compares whole seconds, takes no entry written until now as racily clean,
// then lets git record the files' stat data again in an index written after.
bool settle(const fs::path& repo) {
  const std::time_t written = std::time(nullptr);
  while (std::time(nullptr) <= written) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return git(repo, {"update-index", "-q", "--really-refresh"}).has_value();
}

// The plain way, timed, into a fresh scratch object folder; its tree id.
std::optional<std::string> plain_snapshot(const fs::path& repo, const fs::path& scratch,
                                          double& ms) {
  const fs::path index = scratch / "index";
  const fs::path objects = scratch / "objects";
  std::error_code error;
  fs::remove_all(scratch, error);
  fs::create_directories(objects, error);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"GIT_INDEX_FILE", index.string()},
      {"GIT_OBJECT_DIRECTORY", objects.string()},
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES", (repo / ".git" / "objects").string()}};
  const auto start = Clock::now();
  fs::copy_file(repo / ".git" / "index", index, fs::copy_options::overwrite_existing, error);
  if (error || !git(repo, {"add", "-A"}, env)) return std::nullopt;
  auto tree = git(repo, {"write-tree"}, env);
  ms = elapsed_ms(start);
  return tree;
}

struct Figures {
  std::vector<double> ours, plain;
  double ratio() const { return median(ours) / median(plain); }
};

void print_range(const std::string& what, const Figures& figures) {
  const auto [low, high] = std::minmax_element(figures.ours.begin(), figures.ours.end());
  const auto [plain_low, plain_high] =
      std::minmax_element(figures.plain.begin(), figures.plain.end());
  fmt::print(
      "  {:44} ours {:6.1f} ms ({:.1f}-{:.1f}), plain git {:6.1f} ms ({:.1f}-{:.1f}): {:.2f} x\n",
      what, median(figures.ours), *low, *high, median(figures.plain), *plain_low, *plain_high,
      figures.ratio());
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
  const fs::path scratch = root / "plain";
  ::setenv("QUORVEL_HOME", (root / "app").c_str(), 1);
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  // No packing in the background while the snapshots are timed.
  git(repo, {"config", "gc.auto", "0"});
  const std::vector<fs::path> folders =
      folder_tree(std::max(1, (files + kFilesPerFolder - 1) / kFilesPerFolder));
  const auto path_of = [&](int file) {
    return folders[static_cast<std::size_t>(file / kFilesPerFolder)] /
           fmt::format("f{}.txt", file % kFilesPerFolder);
  };
  for (int i = 0; i < files; ++i) {
    if (i % kFilesPerFolder == 0) fs::create_directories(repo / path_of(i).parent_path());
    write_text(repo / path_of(i), fmt::format("line of file {}", i));
  }
  bool made = git(repo, {"add", "-A"}) && git(repo, {"commit", "-q", "-m", "Files"});
  // The other branches. "spread": 900 files edited across the tree, 50
  // made in a new folder, the last 50 removed. "four": every file of four
  // folders of 250 edited.
  made = made && git(repo, {"checkout", "-q", "-b", "spread"});
  for (int i = 0; i < 900; ++i)
    write_text(repo / path_of(static_cast<int>(static_cast<long>(i) * (files - 50) / 900)),
               fmt::format("spread {}", i));
  fs::create_directories(repo / "p1" / "added");
  for (int i = 0; i < 50; ++i)
    write_text(repo / "p1" / "added" / fmt::format("n{}.txt", i), fmt::format("added {}", i));
  for (int i = 0; i < 50; ++i) fs::remove(repo / path_of(files - 1 - i));
  made = made && git(repo, {"add", "-A"}) && git(repo, {"commit", "-q", "-m", "Spread"}) &&
         git(repo, {"checkout", "-q", "main"}) && git(repo, {"checkout", "-q", "-b", "four"});
  const int folder_count = static_cast<int>(folders.size());
  for (int f = 0; f < 4 && folder_count >= 4; ++f) {
    const int first = (f * folder_count / 4 + 3) % folder_count * kFilesPerFolder;
    for (int i = first; i < std::min(files, first + kFilesPerFolder); ++i)
      write_text(repo / path_of(i), fmt::format("in four {}", i));
  }
  made = made && git(repo, {"commit", "-q", "-a", "-m", "Four"}) &&
         git(repo, {"checkout", "-q", "main"}) && git(repo, {"repack", "-a", "-d", "-q"}) &&
         settle(repo);
  if (!made) {
    fmt::print("the checkout could not be made\n");
    return 1;
  }
  fmt::print("{} files in {} folders in {}, load average {}\n", files, folders.size(),
             repo.string(), load_average());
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
  std::vector<Figures> edited(edit_counts.size());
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
    for (int i = 0; i < count; ++i)
      write_text(repo / path_of(static_cast<int>(static_cast<long>(i) * files / count)),
                 fmt::format("edited {}", run));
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
  // Back to the committed files, settled, so that git's way reads only the
  // edits timed next again.
  const auto restore = [&] {
    outcomes.count(git(repo, {"checkout", "-q", "--", "."}) && settle(repo) && snapshot(),
                   "the edits could not be undone");
  };
  for (int run = 0; run < runs; ++run) {
    restore();
    double ms = 0;
    outcomes.count(plain_snapshot(repo, scratch, ms).has_value(), "the plain way failed");
    plain.push_back(ms);

    auto start = Clock::now();
    const auto same = snapshot();
    unchanged.push_back(elapsed_ms(start));
    check(same, "unchanged tree's");

    for (std::size_t k = 0; k < edit_counts.size(); ++k) {
      restore();
      edit(edit_counts[k], run * 10 + static_cast<int>(k));
      start = Clock::now();
      const auto changed = snapshot();
      edited[k].ours.push_back(elapsed_ms(start));
      // The plain way after the same edits: its index copy holds none of
      // them, as the user's index holds none of a turn's edits.
      check(changed, fmt::format("{} edited files'", edit_counts[k]), &edited[k].plain);
    }
  }
  const double base = median(plain);
  fmt::print("  plain git (index copy, add -A, write-tree)  {:8.1f} ms\n", base);
  fmt::print("  first snapshot of the process               {:8.1f} ms ({:.2f} x plain)\n", first,
             first / base);
  fmt::print("  snapshot of an unchanged tree               {:8.1f} ms ({:.3f} x plain)\n",
             median(unchanged), median(unchanged) / base);
  for (std::size_t k = 0; k < edit_counts.size(); ++k)
    print_range(fmt::format("after {} edited files", edit_counts[k]), edited[k]);
  fmt::print("  goal after one edit: at most 0.1 x plain git\n");
  const double resident_after = resident_mib();
  fmt::print(
      "  resident memory {:.1f} MiB: the first snapshot adds {:.1f} MiB, {} more add {:.1f} MiB\n",
      resident_before, resident_first - resident_before, runs * (1 + edit_counts.size()),
      resident_after - resident_first);

  // The branch switches, from the committed files, settled again. Each switch is timed once, the
  // bare snapshot and the send road taking turns by pairs of switches there and back.
  restore();
  quorvel::session::fake_agent::FakeAgentSessions agents(QUORVEL_FAKE_PI, 5 * runs + 1, "Done.");
  // As in the application: the session index's changes (each send's
  // settings, each turn's status) are written back by a timer. Without one
  // each is written at once and flushed to the disk on the send's road,
  // which after a switch waits for the switch's own writes to reach it.
  agents.index().attach_runtime(&agents.runtime());
  auto options = agents.options();
  // As the application installs it.
  options.snapshot_working_tree = [](const std::string& dir) {
    return quorvel::git::snapshot_working_tree(dir);
  };
  auto manager = quorvel::session::SessionManager::create(std::move(options));
  const std::string session = "snapshot-bench";
  int turns = 0;
  const auto send = [&](const std::string& prompt, bool is_new) -> std::optional<double> {
    auto request = agents.new_send(session, prompt, repo);
    request.is_new_session = is_new;
    // On a worker thread, as the application's commands run.
    const auto start = Clock::now();
    const auto sent = senders.submit([&] { return manager->send_msg(request); }).get();
    const double ms = elapsed_ms(start);
    const auto input = agents.agent_input(session);
    const bool delivered = sent && !input.empty() && input.back().value("type", "") == "prompt" &&
                           input.back().value("message", "") == prompt;
    outcomes.count(delivered, sent ? "the prompt did not reach the agent" : sent.error().text());
    ++turns;
    // The turn's end takes its own snapshot, before the next switch.
    outcomes.count(agents.recorder().wait_for("session_status", "status", "completed",
                                              static_cast<std::size_t>(turns)),
                   "the turn did not end");
    if (!delivered) return std::nullopt;
    return ms;
  };
  // The snapshot the last send recorded with its prompt.
  const auto sent_baseline = [&]() -> std::optional<std::string> {
    std::optional<std::string> baseline;
    for (const auto& line : agents.log_lines(session))
      if (line["payload"].value("type", "") == "user_message")
        baseline = line["payload"].value("baseline", "");
    return baseline;
  };
  (void)send("Start.", true);
  // What the send road adds to its snapshot: sends with nothing changed.
  std::vector<double> idle_sends;
  for (int run = 0; run < runs; ++run)
    if (const auto ms = send(fmt::format("Unchanged {}.", run), false)) idle_sends.push_back(*ms);
  struct SwitchCase {
    std::string branch, what;
    Figures bare, sent;
    std::vector<double> plain_at_once;
  };
  std::vector<SwitchCase> cases = {{"spread", "1,000 files over the tree", {}, {}, {}},
                                   {"four", "1,000 files in 4 folders", {}, {}, {}}};
  for (SwitchCase& c : cases) {
    for (int run = 0; run < 4 * runs; ++run) {
      const bool there = run % 2 == 0;
      outcomes.count(git(repo, {"checkout", "-q", there ? c.branch : "main"}).has_value(),
                     "the branch could not be switched");
      // Bare snapshots and sends take turns, each pair over both ways.
      const std::time_t switched = std::time(nullptr);
      const bool by_send = run / 2 % 2 == 1;
      Figures& figures = by_send ? c.sent : c.bare;
      std::optional<std::string> tree;
      if (by_send) {
        const auto ms = send(fmt::format("After switch {} to {}.", run, c.branch), false);
        if (ms) figures.ours.push_back(*ms);
        tree = sent_baseline();
      } else {
        const auto start = Clock::now();
        tree = snapshot();
        figures.ours.push_back(elapsed_ms(start));
      }
      check(tree, fmt::format("{} switch's", c.branch), &c.plain_at_once);
      // In the second the switch wrote its files and the index in, git takes
      // each file it wrote as racily clean, reads it again and writes its
      // index twice; a second later it does none of that. Compared: git's
      // way at its fastest, a second later.
      while (std::time(nullptr) <= switched)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      check(tree, fmt::format("{} switch's", c.branch), &figures.plain);
    }
  }
  manager->stop_agent_shells();
  agents.index().attach_runtime(nullptr);
  fmt::print("  send to stdin with nothing changed            {:8.1f} ms\n", median(idle_sends));
  for (const SwitchCase& c : cases) {
    print_range(fmt::format("switch of {}: snapshot", c.what), c.bare);
    print_range(fmt::format("switch of {}: send to stdin", c.what), c.sent);
    const auto [low, high] = std::minmax_element(c.plain_at_once.begin(), c.plain_at_once.end());
    fmt::print("  {:44} plain git {:6.1f} ms ({:.1f}-{:.1f}) in the switch's second\n", "",
               median(c.plain_at_once), *low, *high);
  }
  fmt::print("  goal after a switch: at most 1 x plain git, 0.5 x aimed for\n");
  fmt::print("medians of {} ({} switches each way), load average {}\n", runs, 2 * runs,
             load_average());
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return outcomes.finish();
}
