// The core's memory over a long day of use: the built program in browser
// mode, its sessions on the real pinned pi against the mock model server,
// driven through the page's commands and socket as a user's page drives it.
// Each cycle is one turn of one session (a bash call and a reply of several
// sentences), then the calls a user's views make around it: the working
// status, a file search, the session's reload, a chat search and a page of
// the History view of a long history in all branches, its pages taken all
// over that history. Cycles start `pace` seconds apart, as a user's do:
// what the core keeps for a while (timers, caches with an age, sweeps)
// grows with time, which cycles packed together hide.
//
// Printed: the core's anonymous memory, threads and descriptors at every
// tenth of the run, the anonymous memory's growth per cycle over the second
// half (least squares), which stays near zero when nothing the core keeps
// grows with turns, calls or time, and the threads and descriptors from the
// first cycle with every session open to the last. Over the first quarter of
// an hour the allocator's pages and the workers' stacks are still filling
// toward their size (a KiB a cycle or so, then flat): 400 cycles tell that
// from growth.
//
// The repository has a user's size: more files than the working status
// spreads its look over the cores for, so the core holds the threads and
// buffers it holds on a real checkout.
//
// Usage: soak_bench [cycles=200] [sessions=2] [commits=82000]
//                   [calls=turn,status,files,session,chats,history] [pace=3]
//                   [files=5000]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browser_program.h"
#include "history_repo.h"
#include "outcome.h"
#include "platform/process/child.h"
#include "real_pi_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr auto kTurnLimit = 2min;

// One turn's two replies: a bash call, then an answer of several sentences.
Json turn_replies(int turn) {
  static constexpr std::string_view kSentences[] = {
      "The change keeps the parser's state in one place. ",
      "Each reader now takes the buffer it was given and returns what it used. ",
      "The failing case was a line that ended inside an escape. ",
      "Tests cover the empty input, a single byte and the longest line. ",
      "Nothing else in the module needed to move. ",
      "The benchmark shows the same figures as before. ",
  };
  std::string text;
  for (int i = 0; i < 6 + turn % 8; ++i) text += kSentences[(turn + i) % std::size(kSentences)];
  Json call = {
      {"toolCalls", Json::array({{{"id", fmt::format("call-{}", turn)},
                                  {"name", "bash"},
                                  {"arguments", {{"command", "git status --short | head -5"}}}}})}};
  return Json::array({call, {{"text", text}, {"chunks", 40}}});
}

struct Sample {
  int cycle = 0;
  long anonymous_kib = 0;
  long threads = 0;
  long descriptors = 0;
};

Sample sample_of(pid_t pid, int cycle) {
  Sample sample{cycle};
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) sample.anonymous_kib = std::atol(line.c_str() + 8);
    if (line.starts_with("Threads:")) sample.threads = std::atol(line.c_str() + 8);
  }
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++sample.descriptors;
  return sample;
}

// Least-squares slope of the anonymous memory over the samples, KiB a cycle.
double slope_kib(const std::vector<Sample>& samples) {
  if (samples.size() < 2) return 0;
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& s : samples) {
    const double x = s.cycle, y = static_cast<double>(s.anonymous_kib);
    n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// Counts the turns that end on the page.
class TurnCount {
 public:
  void frame(std::string_view frame) {
    if (frame.starts_with(R"({"event":"session_status")") &&
        frame.find(R"("status":"completed")") != std::string_view::npos) {
      std::lock_guard lock(mutex_);
      ++completed_;
      changed_.notify_all();
    }
  }
  void closed() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  int completed() {
    std::lock_guard lock(mutex_);
    return completed_;
  }
  bool wait_completed(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTurnLimit, [&] { return completed_ >= count || closed_; }) &&
           completed_ >= count;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int completed_ = 0;
  bool closed_ = false;
};

int number(const std::vector<const char*>& words, std::size_t at, int fallback) {
  const int value = at < words.size() ? std::atoi(words[at]) : 0;
  return value > 0 ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // scripts/bench hands every program its options: only bare words are ours.
  std::vector<const char*> words;
  for (int i = 1; i < argc; ++i)
    if (!std::string_view(argv[i]).starts_with("-")) words.push_back(argv[i]);
  const int cycles = number(words, 0, 200);
  const int sessions = number(words, 1, 2);
  const int commits = number(words, 2, 82'000);
  const std::string calls = words.size() > 3 ? words[3] : "turn,status,files,session,chats,history";
  // Seconds from one cycle's start to the next; 0 packs them together.
  const double pace = words.size() > 4 ? std::max(0.0, std::atof(words[4])) : 3.0;
  const int files = number(words, 5, 5'000);
  auto calling = [&](std::string_view what) { return calls.find(what) != std::string::npos; };
  auto& outcomes = quorvel::bench::outcomes();

  testing::TempDir dir;
  harness::fixture::PiHome home{dir.path()};
  quorvel::bench::isolate_environment(home);
  std::filesystem::create_directories(home.root / "tmp");
  auto server =
      harness::fixture::ModelServer::start(QUORVEL_SOURCE_ROOT, Json::array(), dir.path());
  Json script = Json::array();
  for (int turn = 0; turn < cycles + sessions; ++turn)
    for (auto& reply : turn_replies(turn)) script.push_back(reply);
  if (!server || !(*server)->play(script)) {
    outcomes.failed("the model server did not start or took no script");
    return outcomes.finish();
  }
  TurnCount turns;
  // Declared first, so the program ends before its page socket's reader is joined.
  std::unique_ptr<quorvel::bench::PageSocket> events;
  auto program = quorvel::bench::BrowserProgram::start(home, **server);
  if (!program) {
    outcomes.failed(program.error().chain());
    return outcomes.finish();
  }
  auto& app = **program;
  auto opened = quorvel::bench::PageSocket::open(
      app, [&](std::string_view frame) { turns.frame(frame); }, [&] { turns.closed(); });
  if (!opened) {
    outcomes.failed(opened.error().chain());
    return outcomes.finish();
  }
  events = std::move(*opened);
  ::bench::make_history_checkout(home.repo(), commits, files);
  const std::string cwd = home.repo().string();
  (void)app.post("add_project", Json{{"path", cwd}, {"workspaceId", "personal"}});

  std::printf(
      "soak: %d cycles over %d sessions, one every %.1f s, %d files, History of %d commits, "
      "calls %s\n",
      cycles, sessions, pace, files, commits, calls.c_str());
  std::printf("%8s %14s %8s %12s %8s\n", "cycle", "anonymous KiB", "threads", "descriptors",
              "seconds");
  std::vector<Sample> samples;
  const auto started = Steady::now();
  auto counted = [&](std::string_view name, const Json& args) {
    auto answer = app.post(name, args);
    outcomes.count(answer.has_value(), answer ? "" : answer.error().chain());
  };
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const auto cycle_started = Steady::now();
    const std::string id = fmt::format("soak-{}", cycle % sessions);
    // The first turn of each session opens it, whatever the calls.
    if (calling("turn") || cycle < sessions) {
      const int before = turns.completed();
      counted("send_msg",
              quorvel::bench::send_msg_args(
                  home, id, fmt::format("Look at the status and explain change {}.", cycle),
                  cycle < sessions));
      if (!outcomes.count(turns.wait_completed(before + 1), "a turn did not complete")) break;
    }
    if (calling("status")) counted("work_status", {{"cwd", cwd}});
    if (calling("files"))
      counted("search_files",
              {{"cwd", cwd}, {"query", fmt::format("f{}", cycle % 97)}, {"limit", 50}});
    if (calling("session")) counted("get_session_by_id", {{"sessionId", id}});
    if (calling("chats"))
      counted("search_chats", {{"query", fmt::format("change {}", cycle)},
                               {"includeArchived", false},
                               {"projectPath", nullptr},
                               {"workspaceId", nullptr}});
    if (calling("history"))
      // Pages 43 apart in turn: every 100-commit page of the history is read
      // in the end, and any one walk's cache is asked for far and near.
      counted("log_commits", {{"cwd", cwd},
                              {"limit", 100},
                              {"skip", (cycle * 43 * 100) % std::max(100, commits)},
                              {"allBranches", true}});
    samples.push_back(sample_of(app.pid(), cycle + 1));
    if ((cycle + 1) % std::max(1, cycles / 10) == 0 || cycle + 1 == cycles) {
      const auto& s = samples.back();
      std::printf("%8d %14ld %8ld %12ld %8.1f\n", s.cycle, s.anonymous_kib, s.threads,
                  s.descriptors, std::chrono::duration<double>(Steady::now() - started).count());
      std::fflush(stdout);
    }
    std::this_thread::sleep_until(cycle_started + std::chrono::duration_cast<Steady::duration>(
                                                      std::chrono::duration<double>(pace)));
  }
  if (samples.size() >= 4) {
    const std::vector<Sample> second_half(samples.begin() + samples.size() / 2, samples.end());
    std::printf("anonymous memory over the second half: %+.2f KiB a cycle (%ld -> %ld KiB)\n",
                slope_kib(second_half), second_half.front().anonymous_kib,
                second_half.back().anonymous_kib);
    // Each session's agent brings its reader threads and pipes: the start is
    // the first cycle with every session open.
    const auto& opened = samples[std::min(samples.size(), static_cast<std::size_t>(sessions)) - 1];
    std::printf(
        "threads %ld -> %ld, descriptors %ld -> %ld (from cycle %d, every session open; %ld "
        "threads and %ld descriptors at cycle 1)\n",
        opened.threads, samples.back().threads, opened.descriptors, samples.back().descriptors,
        opened.cycle, samples.front().threads, samples.front().descriptors);
  }
  return outcomes.finish();
}
