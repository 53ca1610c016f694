// Resident memory of settled sessions against bare agents. The built
// program in browser mode is sent "send_msg" for N new sessions as the page
// posts it, its page socket open on the events, against the mock model
// server on loopback; all but four turns end, and four stay mid-stream (the
// server holds their replies). Beside it, N bare pinned `pi --mode rpc`
// children started with the argv the application gives its agent minus
// "--extension", each prompted once, the same four held. The bench sums RSS
// and PSS (/proc/<pid>/smaps_rollup) of the core and all its descendants
// against those of the bare agents and theirs, at fixed times after the last
// reply began (an agent's heap shrinks some seconds after its turn, so one
// look at one moment can read either side's before or after that), and once
// the sums have stopped moving. Rounds of the two kinds alternate; the
// figures are medians at each time, and the ratio that counts is the worst
// of them. Settled, the program is held against each bare round's sum, and
// the ratio against the lowest counts.
//
// Target: both ratios <= 1.10, at every time and settled.
//
// With --real-page the interface itself is open on the program in headless
// Chromium through its rounds (bench/open_page.mjs), beside the page socket.
//
// Usage: agent_memory_bench [sessions=8,32] [repetitions=3] [--real-page]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/app_data_dir.h"
#include "browser_program.h"
#include "harness/launch_arguments.h"
#include "harness/launch_context.h"
#include "outcome.h"
#include "platform/process/child.h"
#include "platform/process/command.h"
#include "real_pi_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace quorvel;
using Steady = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kHeld = 4;
constexpr std::string_view kPrompt = "Stream.";

struct Home {
  testing::TempDir dir;
  harness::fixture::PiHome pi{dir.path()};
};

// N replies: the first N - 4 end, the last four stop after a few pieces
// until the server ends.
Json script(int sessions) {
  Json list = Json::array();
  for (int i = 0; i < sessions; ++i) {
    Json reply = {{"text", std::string(2000, 'w')}, {"chunks", 200}};
    if (i >= sessions - kHeld) reply["stall"] = {{"afterChunks", 20}, {"seconds", 600}};
    list.push_back(reply);
  }
  return list;
}

// --- memory of process trees -------------------------------------------------

struct Memory {
  double rss_mib = 0, pss_mib = 0;
  int processes = 0;
  // The roots' own share (the core, for the program).
  double root_rss_mib = 0, root_pss_mib = 0;
};

pid_t parent_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return 0;
  return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

// The roots and every live descendant of them.
std::vector<pid_t> tree_of(const std::vector<pid_t>& roots) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const auto pid = static_cast<pid_t>(std::atoi(name.c_str()));
    parents[pid] = parent_of(pid);
  }
  std::vector<pid_t> found(roots);
  for (std::size_t at = 0; at < found.size(); ++at)
    for (const auto& [pid, parent] : parents)
      if (parent == found[at]) found.push_back(pid);
  return found;
}

Memory memory_of(const std::vector<pid_t>& roots) {
  Memory sum;
  for (pid_t pid : tree_of(roots)) {
    const bool root = std::ranges::find(roots, pid) != roots.end();
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
    bool counted = false;
    for (std::string line; std::getline(in, line);) {
      const auto field = [&](std::string_view key) {
        return line.starts_with(key) ? std::atof(line.c_str() + key.size()) / 1024.0 : 0.0;
      };
      const double rss = field("Rss:"), pss = field("Pss:");
      sum.rss_mib += rss;
      sum.pss_mib += pss;
      if (root) {
        sum.root_rss_mib += rss;
        sum.root_pss_mib += pss;
      }
      counted = true;
    }
    if (counted) ++sum.processes;
  }
  return sum;
}

// The times after the last reply began at which both kinds are looked at.
// Both kinds give back part of their heaps some seconds after a turn (the
// program's agents after 6 to 15 s, bare ones after 20 to 40 s): the looks
// run past both.
constexpr std::array kLooks = {2s, 4s, 6s, 8s, 10s, 15s, 20s, 25s, 30s, 40s, 50s, 60s};

// What a round saw: the sums at each of `kLooks`, then once they had stopped
// moving (three looks five seconds apart within half a per cent of each
// other, or what the last look saw after two more minutes).
struct Looks {
  std::vector<Memory> at;
  Memory settled;
};

Looks look_at(const std::vector<pid_t>& roots, Steady::time_point began) {
  Looks looks;
  for (const auto after : kLooks) {
    std::this_thread::sleep_until(began + after);
    looks.at.push_back(memory_of(roots));
  }
  Memory last = looks.at.back();
  const auto deadline = Steady::now() + 2min;
  int still = 0;
  while (still < 2 && Steady::now() < deadline) {
    std::this_thread::sleep_for(5s);
    const Memory now = memory_of(roots);
    const bool same = std::abs(now.rss_mib - last.rss_mib) < now.rss_mib * 0.005 &&
                      std::abs(now.pss_mib - last.pss_mib) < now.pss_mib * 0.005;
    still = same ? still + 1 : 0;
    last = now;
  }
  looks.settled = last;
  return looks;
}

// Waits until the server has been asked for `count` replies; the program's
// session-title requests, which take no reply, do not count.
Result<void> wait_requests(const harness::fixture::ModelServer& server, std::size_t count) {
  const auto deadline = Steady::now() + 5min;
  while (Steady::now() < deadline) {
    auto requests = QV_TRY(server.received_requests());
    std::size_t replies = 0;
    for (const auto& request : requests)
      if (request.dump().find("Write a title for a coding-agent session") == std::string::npos)
        ++replies;
    if (replies >= count) return ok();
    std::this_thread::sleep_for(200ms);
  }
  return fail(fmt::format("the model server was not asked {} times", count));
}

// --- bare agents ------------------------------------------------------------

// The application's launch for a new session of the mock model, minus the
// extension and the host channel's key; the bench reads and drops its output.
class BareAgent {
 public:
  static Result<std::unique_ptr<BareAgent>> start(const Home& home, const std::string& id) {
    auto spawned = QV_TRY(bench::new_session_launch(home.pi, id));
    const auto& launch = spawned.launch.command;
    process::Command command(launch.program());
    const auto& arguments = launch.arguments();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      if (arguments[i] == "--extension") {
        ++i;
        continue;
      }
      command.arg(arguments[i]);
    }
    command.environment(launch.environment());
    command.environment().remove(std::string(harness::kBridgeFileVariable));
    if (launch.working_directory()) command.current_dir(*launch.working_directory());
    command.standard_input(process::Stdio::pipe)
        .standard_output(process::Stdio::pipe)
        .standard_error(process::Stdio::null);
    std::unique_ptr<BareAgent> agent(new BareAgent());
    agent->launch_dir_ = spawned.launch.launch_dir;
    agent->child_ = QV_TRY(process::spawn(command));
    agent->input_ = agent->child_->take_stdin();
    agent->reader_ = std::thread([output = *agent->child_->take_stdout()]() mutable {
      std::vector<char> chunk(1 << 16);
      while (true) {
        auto count = output.read(chunk);
        if (!count || *count == 0) return;
      }
    });
    return agent;
  }

  ~BareAgent() {
    if (input_) input_->close();
    if (child_ && !child_->wait_for(5s).value_or(std::nullopt)) (void)child_->kill_group();
    if (reader_.joinable()) reader_.join();
    std::error_code ignored;
    if (!launch_dir_.empty()) std::filesystem::remove_all(launch_dir_, ignored);
  }

  Result<void> prompt() {
    return input_->write_all(Json{{"type", "prompt"}, {"message", kPrompt}}.dump() + "\n");
  }
  pid_t pid() const { return child_->pid(); }

 private:
  BareAgent() = default;
  std::filesystem::path launch_dir_;
  std::optional<process::Child> child_;
  std::optional<process::PipeWriter> input_;
  std::thread reader_;
};

Result<Looks> bare_round(Home& home, int sessions, int round) {
  auto server = QV_TRY(
      harness::fixture::ModelServer::start(QUORVEL_SOURCE_ROOT, Json::array(), home.dir.path()));
  QV_TRY_VOID(harness::fixture::point_at_server(home.pi, server->base_url()));
  QV_TRY_VOID(server->play(script(sessions)));
  std::vector<std::unique_ptr<BareAgent>> agents;
  std::vector<pid_t> pids;
  for (int i = 0; i < sessions; ++i) {
    agents.push_back(QV_TRY(BareAgent::start(home, fmt::format("bare-{}-{}", round, i))));
    pids.push_back(agents.back()->pid());
  }
  for (auto& agent : agents) QV_TRY_VOID(agent->prompt());
  QV_TRY_VOID(wait_requests(*server, static_cast<std::size_t>(sessions)));
  return look_at(pids, Steady::now());
}

// --- the program through its page -------------------------------------------

// With --real-page, the interface itself in headless Chromium (open_page.mjs)
// is open on the program through the page rounds, and asks what it asks; the
// browser's own processes are not counted.
bool real_page = false;

class RealPage {
 public:
  static Result<std::unique_ptr<RealPage>> open(const bench::BrowserProgram& program,
                                                const Home& home) {
    const char* path = std::getenv("PATH");
    auto node = QV_TRY(process::find_program("node", path ? path : "/usr/bin:/bin"));
    process::Command command(node.string());
    command.arg(QUORVEL_SOURCE_ROOT "/bench/open_page.mjs")
        .arg(fmt::format("http://127.0.0.1:{}/#t={}", program.port(), program.token()))
        .env("HOME", (home.pi.root / "home").string())
        .standard_input(process::Stdio::pipe)
        .standard_output(process::Stdio::pipe)
        .standard_error(process::Stdio::null);
    std::unique_ptr<RealPage> page(new RealPage());
    page->child_ = QV_TRY(process::spawn(command));
    page->input_ = page->child_->take_stdin();
    auto output = *page->child_->take_stdout();
    std::string seen;
    std::vector<char> chunk(256);
    while (seen.find("ready\n") == std::string::npos) {
      auto count = output.read(chunk);
      if (!count || *count == 0) return fail("the real page did not open");
      seen.append(chunk.data(), *count);
    }
    return page;
  }

  ~RealPage() {
    if (input_) input_->close();
    if (child_ && !child_->wait_for(10s).value_or(std::nullopt)) (void)child_->kill_group();
  }

 private:
  RealPage() = default;
  std::optional<process::Child> child_;
  std::optional<process::PipeWriter> input_;
};

Result<Looks> page_round(Home& home, int sessions, int round) {
  auto server = QV_TRY(
      harness::fixture::ModelServer::start(QUORVEL_SOURCE_ROOT, Json::array(), home.dir.path()));
  QV_TRY_VOID(server->play(script(sessions)));
  const harness::fixture::PiHome page{home.pi.root / fmt::format("page-{}", round)};
  // Declared first, so the program ends before its page socket's reader is joined.
  std::unique_ptr<bench::PageSocket> events;
  auto program = QV_TRY(bench::BrowserProgram::start(page, *server));
  events = QV_TRY(bench::PageSocket::open(*program));
  std::unique_ptr<RealPage> shown;
  if (real_page) shown = QV_TRY(RealPage::open(*program, home));
  QV_TRY(program->post("add_project",
                       Json{{"path", page.repo().string()}, {"workspaceId", "personal"}}));
  for (int i = 0; i < sessions; ++i)
    QV_TRY(program->post("send_msg", bench::send_msg_args(page, fmt::format("page-{}-{}", round, i),
                                                          kPrompt, true)));
  QV_TRY_VOID(wait_requests(*server, static_cast<std::size_t>(sessions)));
  return look_at({program->pid()}, Steady::now());
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

void isolate(const Home& home) { bench::isolate_environment(home.pi); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--real-page") real_page = true;
    if (!std::string_view(argv[i]).starts_with("-")) words.emplace_back(argv[i]);
  }
  std::vector<int> counts;
  {
    const std::string list = !words.empty() ? words[0] : "8,32";
    for (std::size_t at = 0; at <= list.size();) {
      const auto comma = std::min(list.find(',', at), list.size());
      if (const int count = std::atoi(list.substr(at, comma - at).c_str()); count > kHeld)
        counts.push_back(count);
      at = comma + 1;
    }
  }
  const int repetitions = words.size() > 1 ? std::max(1, std::atoi(words[1].c_str())) : 3;
  auto& outcomes = bench::outcomes();

  Home home;
  isolate(home);
  if (auto prepared = harness::fixture::prepare_home(home.pi, "http://127.0.0.1:9/v1");
      !prepared || !app_data_dir()) {
    outcomes.failed("the home could not be prepared");
    return outcomes.finish();
  }
  std::printf("repetitions %d%s, load before %s\n", repetitions,
              real_page ? ", the real page open" : "", load().c_str());
  std::fflush(stdout);
  int round = 0;
  constexpr std::size_t kSettled = kLooks.size();
  for (int sessions : counts) {
    // Per kind, per look (the settled one last): the sums of every round.
    struct Series {
      std::array<std::vector<double>, kLooks.size() + 1> rss, pss, core_rss, core_pss;
      int processes = 0;
    } bare_series, page_series;
    for (int rep = 0; rep < repetitions; ++rep) {
      for (int which = 0; which < 2; ++which) {
        const bool bare = (which + rep) % 2 == 0;
        ++round;
        auto looks = bare ? bare_round(home, sessions, round) : page_round(home, sessions, round);
        if (!looks) {
          outcomes.failed(
              fmt::format("{} x{}: {}", bare ? "bare" : "page", sessions, looks.error().chain()));
          continue;
        }
        outcomes.succeeded();
        auto& series = bare ? bare_series : page_series;
        for (std::size_t at = 0; at <= kSettled; ++at) {
          const Memory& memory = at < kSettled ? looks->at[at] : looks->settled;
          series.rss[at].push_back(memory.rss_mib);
          series.pss[at].push_back(memory.pss_mib);
          series.core_rss[at].push_back(memory.root_rss_mib);
          series.core_pss[at].push_back(memory.root_pss_mib);
        }
        series.processes = looks->settled.processes;
      }
    }
    std::printf(
        "%2d sessions (%d mid-turn), medians of %zu and %zu rounds, load %s; %d and %d processes\n"
        "   after    RSS bare  quorvel  ratio    PSS bare  quorvel  ratio    core RSS   PSS"
        "   (settled: the lowest bare round)\n",
        sessions, kHeld, bare_series.rss[0].size(), page_series.rss[0].size(), load().c_str(),
        bare_series.processes, page_series.processes);
    double worst_rss = 0, worst_pss = 0;
    std::string worst_rss_at, worst_pss_at;
    // Settled, the bare side is its lowest round, as below.
    const auto bare_side = [&](const std::vector<double>& values, std::size_t at) {
      return at < kSettled || values.empty() ? median(values)
                                             : *std::min_element(values.begin(), values.end());
    };
    for (std::size_t at = 0; at <= kSettled; ++at) {
      const double br = bare_side(bare_series.rss[at], at), bp = bare_side(bare_series.pss[at], at);
      const double pr = median(page_series.rss[at]), pp = median(page_series.pss[at]);
      const double rss_ratio = br > 0 ? pr / br : 0, pss_ratio = bp > 0 ? pp / bp : 0;
      const std::string when =
          at < kSettled ? fmt::format("{:>4} s", kLooks[at].count()) : std::string("settled");
      std::printf("   %-7s %8.1f %8.1f  %5.3f   %8.1f %8.1f  %5.3f   %8.1f %5.1f\n", when.c_str(),
                  br, pr, rss_ratio, bp, pp, pss_ratio, median(page_series.core_rss[at]),
                  median(page_series.core_pss[at]));
      if (rss_ratio > worst_rss) worst_rss = rss_ratio, worst_rss_at = when;
      if (pss_ratio > worst_pss) worst_pss = pss_ratio, worst_pss_at = when;
    }
    // Bare rounds can settle hundreds of MiB apart (a node heap given back
    // or not), so the settled program is held against each bare round's
    // sum, and the figure that counts is the one against the lowest.
    const double pr = median(page_series.rss[kSettled]), pp = median(page_series.pss[kSettled]);
    const auto& bare_rss = bare_series.rss[kSettled];
    const auto& bare_pss = bare_series.pss[kSettled];
    const auto against_each = [](double program, const std::vector<double>& bare) {
      std::string text;
      for (double value : bare) text += fmt::format(" {:.3f}", value > 0 ? program / value : 0.0);
      return text;
    };
    const double br = bare_rss.empty() ? 0 : *std::min_element(bare_rss.begin(), bare_rss.end());
    const double bp = bare_pss.empty() ? 0 : *std::min_element(bare_pss.begin(), bare_pss.end());
    std::printf(
        "   worst at the same time: RSS %.3f (%s), PSS %.3f (%s); settled against each bare "
        "round: RSS%s, PSS%s\n"
        "   settled against the lowest bare round: RSS %.3f, PSS %.3f, %.1f and %.1f MiB more "
        "per session (target <= 1.10)\n",
        worst_rss, worst_rss_at.c_str(), worst_pss, worst_pss_at.c_str(),
        against_each(pr, bare_rss).c_str(), against_each(pp, bare_pss).c_str(),
        br > 0 ? pr / br : 0.0, bp > 0 ? pp / bp : 0.0, (pr - br) / sessions, (pp - bp) / sessions);
    // A look at the program soon after its turns beside bare agents long
    // idle: the two sides at different moments, which no user meets side by
    // side, but what a single look at each reads.
    double early_rss = 0, early_pss = 0;
    for (std::size_t at = 0; at < kSettled; ++at) {
      early_rss = std::max(early_rss, median(page_series.rss[at]));
      early_pss = std::max(early_pss, median(page_series.pss[at]));
    }
    std::printf(
        "   the program at its highest look against the bare agents settled: RSS %.3f, PSS %.3f\n",
        br > 0 ? early_rss / br : 0.0, bp > 0 ? early_pss / bp : 0.0);
    // The settled rounds one by one: a node heap that has or has not yet
    // been given back moves a sum by more than the core weighs.
    const auto rounds = [](const std::vector<double>& values) {
      std::string text;
      for (double value : values) text += fmt::format(" {:.0f}", value);
      return text;
    };
    std::printf(
        "   settled rounds, MiB: RSS bare%s, quorvel%s; PSS bare%s, quorvel%s\n",
        rounds(bare_series.rss[kSettled]).c_str(), rounds(page_series.rss[kSettled]).c_str(),
        rounds(bare_series.pss[kSettled]).c_str(), rounds(page_series.pss[kSettled]).c_str());
    std::fflush(stdout);
  }
  return outcomes.finish();
}
