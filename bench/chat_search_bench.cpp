// The chat search over generated session logs, side by side with ripgrep
// (Debian's `rg`) over the same files in the same run: a full scan for a
// word no log holds (every log read to its end, the cache cold, then warm),
// the answer to a query the newest sessions match, and how soon a running
// search stops once it is cancelled. `rg`'s figure includes starting it,
// which is what a user of rg pays per search, on every core; it only finds
// bytes, while the search (on a thread per core, at most sixteen, while the
// logs fit its byte budget, else on one) rules lines out by their raw
// bytes, parses the rest and ranks the sessions.
//
// The full scan and rg take turns, seven times each (QV_CHAT_BENCH_RUNS sets
// how many), and the best and median of each are shown with the CPU time
// each spent and the load average, since the machine may be shared.
//
// QV_CHAT_BENCH_MIB sets the size of the logs (240 MiB by default, within
// the byte budget of one search, 256 MiB; above it the search stops at its
// budget and says so, as the figures then show).
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "chat_search/chat_search.h"
#include "chat_search/chat_search_cache.h"
#include "platform/process/run.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quorvel::chat_search;

const char* const kWords[] = {"the",   "session", "build",  "parser",  "config", "login",
                              "cache", "render",  "commit", "branch",  "review", "tests",
                              "fixed", "error",   "module", "network", "reads",  "writes",
                              "agent", "prompt",  "change", "file",    "lines",  "request"};

std::uint64_t next(std::uint64_t& seed) {
  seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  return seed >> 33;
}

std::string sentence(std::uint64_t& seed, std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) out.push_back(' ');
    out += kWords[next(seed) % std::size(kWords)];
  }
  return out;
}

// Sessions of about 2 MiB each: prompts, replies, tool lines and turn ends,
// as stored event lines.
std::vector<SearchRow> make_logs(const fs::path& sessions, std::uint64_t total_bytes) {
  fs::create_directories(sessions);
  std::vector<SearchRow> rows;
  std::uint64_t seed = 7;
  std::uint64_t written = 0;
  for (int s = 0; written < total_bytes; ++s) {
    const std::string id = fmt::format("bench-{:05}", s);
    std::ofstream out(sessions / (id + ".jsonl"), std::ios::binary);
    std::uint64_t bytes = 0;
    for (int line = 0; bytes < 2'000'000; ++line) {
      nlohmann::json payload;
      switch (line % 4) {
        case 0:
          payload = {{"type", "user_message"}, {"text", sentence(seed, 20)}};
          break;
        case 1:
          payload = {{"type", "assistant_text"}, {"text", sentence(seed, 90)}};
          break;
        case 2:
          payload = {{"type", "tool_call_completed"}, {"output", sentence(seed, 60)}};
          break;
        default:
          payload = {{"type", "turn_completed"}, {"finalText", sentence(seed, 30)}};
          break;
      }
      const std::string text = nlohmann::json{{"id", fmt::format("{}-{}", id, line)},
                                              {"seq", line},
                                              {"subagent", nullptr},
                                              {"payload", payload}}
                                   .dump() +
                               "\n";
      out << text;
      bytes += text.size();
    }
    written += bytes;
    rows.push_back({id, fmt::format("Session {}", s), "/work/project", std::string("main"),
                    std::nullopt, false, fmt::format("2026-12-{:02}T{:05}", 1 + s % 28, s)});
  }
  return rows;
}

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::atomic<std::uint64_t> generation{0};

struct Timed {
  double ms;
  ChatSearchResult result;
};

Timed search(const SearchInput& input) {
  const auto start = Clock::now();
  auto result = run_chat_search(input, generation, ++generation);
  if (!result) {
    fmt::print("search failed: {}\n", result.error().text());
    std::exit(1);
  }
  return {elapsed_ms(start), std::move(*result)};
}

double ripgrep_ms(const fs::path& sessions, const std::string& word) {
  quorvel::process::Command command("rg");
  command.args({"--count", "--fixed-strings", "--ignore-case", word, sessions.string()});
  const auto start = Clock::now();
  auto output = quorvel::process::run(std::move(command), {});
  const double ms = elapsed_ms(start);
  if (!output) {
    fmt::print("rg could not run: {}\n", output.error().text());
    std::exit(1);
  }
  return ms;
}

struct Spread {
  double best;
  double median;
};

Spread spread_of(std::vector<double> times) {
  std::ranges::sort(times);
  return {times.front(), times[times.size() / 2]};
}

// CPU time, user and system, of this process's threads or of its reaped
// children, in milliseconds.
double cpu_ms(int who) {
  struct rusage usage {};
  ::getrusage(who, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

void forget_cache() {
  (void)release_idle_chat_search_cache(Clock::now() + kCacheIdle + std::chrono::seconds(1));
}

}  // namespace

int main() {
  const char* wanted = std::getenv("QV_CHAT_BENCH_MIB");
  const std::uint64_t mib = wanted ? std::strtoull(wanted, nullptr, 10) : 240;
  char pattern[] = "/tmp/quorvel-chat-search-bench-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path sessions = root / "sessions";
  fmt::print("generating {} MiB of session logs under {}\n", mib, root.string());
  SearchInput input;
  input.sessions_dir = sessions;
  input.rows = make_logs(sessions, mib * 1'048'576);
  fmt::print("{} sessions\n", input.rows.size());

  // A word no log holds: every log is read to its end, in turns with rg so
  // that both meet the same load.
  input.query = "zyxwvutsq";
  (void)ripgrep_ms(sessions, input.query);  // the files in the page cache for both
  const char* wanted_runs = std::getenv("QV_CHAT_BENCH_RUNS");
  const int runs = std::max(1, wanted_runs ? std::atoi(wanted_runs) : 7);
  std::vector<double> cold_ms, warm_ms, rg_ms;
  double our_cpu = 0;
  double rg_cpu = 0;
  Timed cold{};
  for (int run = 0; run < runs; ++run) {
    forget_cache();
    const double cpu_before = cpu_ms(RUSAGE_SELF);
    cold = search(input);
    our_cpu += cpu_ms(RUSAGE_SELF) - cpu_before;
    cold_ms.push_back(cold.ms);
    warm_ms.push_back(search(input).ms);
    const double children_before = cpu_ms(RUSAGE_CHILDREN);
    rg_ms.push_back(ripgrep_ms(sessions, input.query));
    rg_cpu += cpu_ms(RUSAGE_CHILDREN) - children_before;
  }
  const Spread ours = spread_of(cold_ms);
  const Spread warm = spread_of(warm_ms);
  const Spread rg = spread_of(rg_ms);
  fmt::print("{} runs, load average {}\n", runs, load_average());
  fmt::print("full scan, cold cache: best {:.1f} ms, median {:.1f} ms ({} matches, partial {})\n",
             ours.best, ours.median, cold.result.total, cold.result.partial);
  fmt::print("full scan, warm cache: best {:.1f} ms, median {:.1f} ms\n", warm.best, warm.median);
  fmt::print("rg --count -F -i over the same files: best {:.1f} ms, median {:.1f} ms\n", rg.best,
             rg.median);
  fmt::print("CPU time per full scan: ours {:.1f} ms, rg {:.1f} ms\n", our_cpu / runs,
             rg_cpu / runs);
  const double ratio = ours.median / rg.median;
  fmt::print("ratio ours / rg (full scan, cold): median {:.2f}, best {:.2f} (limit 1.50: {})\n",
             ratio, ours.best / rg.best, ratio <= 1.5 ? "ok" : "OVER");
  // A two-letter word matches only as a substring: reading and parsing alone.
  input.query = "qj";
  const Timed substring = search(input);
  fmt::print("full scan, a two-letter word (no near matches tried): {:.1f} ms\n", substring.ms);

  // Words every session holds: the newest sessions answer first.
  input.query = "parser cache";
  const Timed common = search(input);
  fmt::print("query matching every session: {:.1f} ms ({} matches, {} shown)\n", common.ms,
             common.result.total, common.result.matches.size());
  input.query = "Session 3";
  const Timed titled = search(input);
  fmt::print("query matching titles: {:.1f} ms (limit 100 ms: {})\n", titled.ms,
             titled.ms <= 100 ? "ok" : "OVER");

  // A full scan cancelled a quarter of the way through (50 ms at most).
  forget_cache();
  input.query = "zyxwvutsq";
  const std::uint64_t mine = ++generation;
  auto running =
      std::async(std::launch::async, [&] { return run_chat_search(input, generation, mine); });
  std::this_thread::sleep_for(
      std::chrono::duration<double, std::milli>(std::min(50.0, ours.median / 4)));
  const auto cancelled_at = Clock::now();
  ++generation;
  auto stopped = running.get();
  const double stop_ms = elapsed_ms(cancelled_at);
  fmt::print("stopped {:.2f} ms after the cancel ({}) (limit 50 ms: {})\n", stop_ms,
             stopped ? "it had finished" : stopped.error().text(), stop_ms <= 50 ? "ok" : "OVER");
  fmt::print("load average {}\n", load_average());
  fs::remove_all(root);
  return 0;
}
