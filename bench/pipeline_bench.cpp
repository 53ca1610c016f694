// Unpaced throughput of the event pipeline against bare agents. The pinned
// pi in RPC mode, against the mock model server on loopback, streams one
// long reply of many deltas as fast as it can, in 1, 8 and 32 sessions at
// once:
//   bare     `pi --mode rpc` children with the argv the application gives its
//            agent (the same executable, agent folder, appended system texts
//            and model) less "--extension <entry>", and without the host
//            channel's key: the bare agent a user would start; the bench
//            reads their standard output itself (lines split and counted,
//            nothing parsed);
//   quorvel  sessions of the application's session manager, each started by
//            the application's own agent starter: the extension bundle, the
//            appended system texts, the extension-request router, the event
//            loop, the mapper, the turn state and the session's log.
// A round starts N fresh agents, each on a model server of its own (as each
// of a user's agents streams from its own connection to the provider), warms
// each with `kWarmTurns` turns as long as the timed one, then times the long
// turn from the first prompt to the last turn's end. A fresh node process
// spends its first long streams compiling its hot paths, on threads beside
// its own: more CPU than the stream itself, the same for every kind, which
// would hide what each kind adds to a delta. Rounds of the kinds take
// turns and repeat; the figures are medians over the repetitions, with the
// pooled ratio (of the mean turn times) and every round's figures beside
// them: on a shared machine one agent's CPU a delta can double from one
// turn to the next, more than the kinds differ.
//
// Printed per session count, first the headline: the page's whole turn
// against the bare agents', as the median of the pairs (a round of each
// kind in one repetition, back to back), pooled and as the ratio of the
// medians, and the pairs apart for a machine at load below 1 and at 1 and
// over (each round's load is printed beside its figures). Then: deltas per second of each kind,
// from the prompts to the last turn's end (target: quorvel >= 0.95 of bare) and from the first
// delta handled to the last; the CPU of the pi processes per delta (user + system) over the long
// turn (target <= 1.10) and over their lives, and their main thread's (node's JavaScript thread,
// which limits the stream), and their CPU up to the long turn (start and warm turns); the bench
// process's own CPU per delta (the core's share for quorvel, the line reading
// for bare) and the model server's; and what the scheduler saw of the
// agents' main threads (their run and runnable wait a delta, how often they
// blocked and were preempted). The first agent of each kind in the fresh
// temporary folder is started apart, and its start printed on its own.
//
//   page     the built program in browser mode, its sessions sent "send_msg"
//            as the page posts it and read on a page socket as the page
//            reads its events, from the send to the turn's end on the page:
//            the whole turn as a user meets it, its first delta included,
//            in a repository whose configuration is not seconds old.
//
// Usage: pipeline_bench [deltas per reply=10000] [repetitions=5] [sessions=1,8,32]
//                       [kinds=bare,quorvel,page]
//   extension  (a kind to ask for) bare agents that keep "--extension <entry>",
//            with no host channel: the extension's share, apart from the host's.
//   plain      (a kind to ask for) `pi --mode rpc` with the same model and
//            nothing else of the application's argv: the agent started by
//            hand, and what the application's argv itself costs it.
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/session_agents.h"
#include "base/app_data_dir.h"
#include "base/file_memo.h"
#include "base/log.h"
#include "browser_program.h"
#include "harness/launch_arguments.h"
#include "harness/launch_context.h"
#include "harness/pi/emission.h"
#include "outcome.h"
#include "platform/process/child.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/null/null_app.h"
#include "real_pi_fixture.h"
#include "session/session_manager.h"
#include "store/permission_mode.h"
#include "store/session_index.h"
#include "testing/temp_dir.h"

namespace {

using namespace quorvel;
using Steady = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kWarmDeltas = 200;
// Turns as long as the timed one that every agent streams before it: a
// fresh node process goes on compiling its hot paths, on threads beside its
// own, over its first few long streams (a bare agent's CPU a delta falls
// from ~70 us on its second turn to ~30 us from its fifth on), so the timed
// turn is one of an agent that has run for a while, as a user's has.
constexpr int kWarmTurns = 4;
constexpr auto kTurnLimit = 10min;
constexpr std::string_view kPrompt = "Stream.";

// User plus system CPU of a live process, from /proc/<pid>/stat; with
// `main_thread`, of its first thread only (node's JavaScript thread, which
// limits a stream, without the compiler's and collector's threads).
double process_cpu_seconds(pid_t pid, bool main_thread = false, bool kernel_only = false) {
  std::ifstream in(main_thread ? fmt::format("/proc/{0}/task/{0}/stat", pid)
                               : fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state is the 3rd field; utime and stime the 14th and 15th.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= (kernel_only ? 15 : 14)) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The live agents of these sessions: the processes whose environment names
// one of them in QUORVEL_SESSION_ID (the program's children are found by
// what they carry, not by their parent).
std::vector<pid_t> agents_of(const std::vector<std::string>& session_ids) {
  std::vector<pid_t> agents;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "environ");
    for (std::string variable; std::getline(in, variable, '\0');) {
      if (!variable.starts_with("QUORVEL_SESSION_ID=")) continue;
      if (std::ranges::find(session_ids, variable.substr(variable.find('=') + 1)) !=
          session_ids.end())
        agents.push_back(std::stoi(name));
      break;
    }
  }
  return agents;
}

// What the scheduler saw of a live process's first thread (node's JavaScript
// thread): the nanoseconds it ran and waited runnable (/proc/.../schedstat),
// and how often it gave the CPU up of itself (blocked on a pipe, a socket or
// its event loop) or was taken off it. On an idle machine each block costs a
// wake-up from a sleeping core, which a busy machine hides.
struct ThreadSchedule {
  double run_ns = 0;
  double wait_ns = 0;
  double voluntary = 0;
  double involuntary = 0;
  // Moves to another core (/proc/.../sched, where the kernel keeps it).
  double migrations = 0;
  ThreadSchedule& operator-=(const ThreadSchedule& other) {
    run_ns -= other.run_ns;
    wait_ns -= other.wait_ns;
    voluntary -= other.voluntary;
    involuntary -= other.involuntary;
    migrations -= other.migrations;
    return *this;
  }
  ThreadSchedule& operator+=(const ThreadSchedule& other) {
    run_ns += other.run_ns;
    wait_ns += other.wait_ns;
    voluntary += other.voluntary;
    involuntary += other.involuntary;
    migrations += other.migrations;
    return *this;
  }
};

ThreadSchedule main_thread_schedule(pid_t pid) {
  ThreadSchedule schedule;
  const auto task = fmt::format("/proc/{0}/task/{0}/", pid);
  std::ifstream(task + "schedstat") >> schedule.run_ns >> schedule.wait_ns;
  std::ifstream status(task + "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:"))
      schedule.voluntary = std::stod(line.substr(line.find(':') + 1));
    else if (line.starts_with("nonvoluntary_ctxt_switches:"))
      schedule.involuntary = std::stod(line.substr(line.find(':') + 1));
  }
  std::ifstream sched(task + "sched");
  for (std::string line; std::getline(sched, line);)
    if (line.starts_with("se.nr_migrations"))
      schedule.migrations = std::stod(line.substr(line.find(':') + 1));
  return schedule;
}

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A reply of `deltas` content pieces of a word or two each.
Json reply_of(int deltas) {
  static constexpr std::string_view kWords[] = {"the ", "agent ", "streams ", "a ",      "reply ",
                                                "of ",  "many ",  "small ",   "pieces, "};
  std::string text;
  for (int i = 0; i < deltas; ++i) text += kWords[i % std::size(kWords)];
  return {{"text", text}, {"chunks", deltas}};
}

Json replies(int count, int deltas) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) list.push_back(reply_of(deltas));
  return list;
}

// The deltas one agent's consumer has handled, when the first and the last
// of them were done, and when the latest prompt reached the agent's input.
class DeltaClock {
 public:
  void prompted() { prompted_ = Steady::now().time_since_epoch().count(); }
  void tick() {
    const auto now = Steady::now().time_since_epoch().count();
    if (count_.fetch_add(1, std::memory_order_relaxed) == 0) first_ = now;
    last_ = now;
  }
  void reset() {
    count_ = 0;
    first_ = 0;
    last_ = 0;
    prompted_ = 0;
  }
  std::uint64_t count() const { return count_; }
  Steady::time_point first() const { return Steady::time_point(Steady::duration(first_.load())); }
  Steady::time_point last() const { return Steady::time_point(Steady::duration(last_.load())); }
  Steady::time_point prompt_time() const {
    return Steady::time_point(Steady::duration(prompted_.load()));
  }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<Steady::rep> first_{0};
  std::atomic<Steady::rep> last_{0};
  std::atomic<Steady::rep> prompted_{0};
};

bool is_prompt(std::string_view line) {
  return line.find(R"("type":"prompt")") != std::string_view::npos;
}

struct Home {
  testing::TempDir dir;
  harness::fixture::PiHome pi{dir.path()};
};

// The session index's delayed write-back, on a runtime that lives as long as
// the bench, as the application's entry runtime does; without one, every
// change of a row (each send's settings, each turn's end) is written to the
// file at once, under the index's write lock.
class IndexWriteBack {
 public:
  IndexWriteBack() { store::session_index().attach_runtime(&runtime_); }
  ~IndexWriteBack() { store::session_index().attach_runtime(nullptr); }
  IndexWriteBack(const IndexWriteBack&) = delete;
  IndexWriteBack& operator=(const IndexWriteBack&) = delete;

 private:
  runtime::Runtime runtime_;
};

// Every session of a round has a model server of its own, as each of a
// user's agents has its own connection to its provider: one Python server
// streaming for eight agents spends ~10 us a delta and caps them, which the
// user's provider never does. No kind shares a server with another.
class RoundServers {
 public:
  static Result<RoundServers> start(const Home& home, int sessions) {
    RoundServers servers;
    for (int i = 0; i < sessions; ++i)
      servers.servers_.push_back(QV_TRY(harness::fixture::ModelServer::start(
          QUORVEL_SOURCE_ROOT, Json::array(), home.dir.path())));
    return servers;
  }
  // Points the agents' folder at session `index`'s server; an agent reads
  // it when it starts.
  Result<void> point(const harness::fixture::PiHome& agents, std::size_t index) const {
    return harness::fixture::point_at_server(agents, servers_[index]->base_url());
  }
  // The next reply of every server, one long reply each.
  Result<void> play(int deltas) const {
    for (const auto& server : servers_) QV_TRY_VOID(server->play(replies(1, deltas)));
    return ok();
  }
  const harness::fixture::ModelServer& first() const { return *servers_.front(); }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> pids;
    for (const auto& server : servers_) pids.push_back(server->pid());
    return pids;
  }

 private:
  std::vector<std::unique_ptr<harness::fixture::ModelServer>> servers_;
};

// --- bare agents ------------------------------------------------------------

// The launch's command without its "--extension <entry>": the bare agent a
// user would start with the application's argv.
process::Command without_extension(const process::Command& launch) {
  process::Command command(launch.program());
  const auto& arguments = launch.arguments();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--extension" && i + 1 < arguments.size()) {
      ++i;
      continue;
    }
    command.arg(arguments[i]);
  }
  if (launch.working_directory()) command.current_dir(*launch.working_directory());
  command.environment(launch.environment());
  return command;
}

// The agent as a user starts it by hand: `pi --mode rpc` with the same
// model chosen, and nothing else of the application's argv (no session
// file, no appended system texts, no tool lists).
process::Command plain_agent(const process::Command& launch) {
  process::Command command(launch.program());
  const auto& arguments = launch.arguments();
  // The program may be node itself: the agent's script comes before its words.
  std::size_t words = 0;
  for (; words < arguments.size() && arguments[words] != "--mode"; ++words)
    command.arg(arguments[words]);
  command.args({"--mode", "rpc"});
  for (std::size_t i = words; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--provider" || arguments[i] == "--model" || arguments[i] == "--thinking")
      command.arg(arguments[i]).arg(arguments[i + 1]);
  }
  if (launch.working_directory()) command.current_dir(*launch.working_directory());
  command.environment(launch.environment());
  return command;
}

enum class BareForm { bare, extension, plain };

class BareAgent {
 public:
  // The launch the application prepares for a new session of the mock
  // model in the repository (its appended system texts, its environment)
  // less its "--extension <entry>", and without the host channel's key. With
  // `keep_extension` the launch keeps its extension, which then has no host
  // to answer it: the extension's share of the agent's work.
  static Result<std::unique_ptr<BareAgent>> start(const Home& home, const std::string& id,
                                                  BareForm form) {
    auto spawned = QV_TRY(bench::new_session_launch(home.pi, id));
    auto command = form == BareForm::extension ? std::move(spawned.launch.command)
                   : form == BareForm::plain   ? plain_agent(spawned.launch.command)
                                               : without_extension(spawned.launch.command);
    command.environment().remove(std::string(harness::kBridgeFileVariable));
    command.standard_input(process::Stdio::pipe)
        .standard_output(process::Stdio::pipe)
        .standard_error(process::Stdio::pipe);
    std::unique_ptr<BareAgent> agent(new BareAgent());
    agent->launch_dir_ = spawned.launch.launch_dir;
    agent->child_ = QV_TRY(process::spawn(command));
    agent->input_ = agent->child_->take_stdin();
    agent->reader_ =
        std::thread([agent = agent.get(), output = *agent->child_->take_stdout()]() mutable {
          agent->read(output);
        });
    agent->errors_reader_ =
        std::thread([agent = agent.get(), errors = *agent->child_->take_stderr()]() mutable {
          agent->keep_errors(errors);
        });
    QV_TRY_VOID(agent->send(R"({"type":"get_state","id":"ready"})"));
    agent->wait([&] { return agent->ready_ || agent->ended_; }, 60s);
    const auto [ready, ended] = agent->state();
    if (!ready) {
      std::string status = "no answer within 60 s";
      if (ended) {
        auto exited = agent->child_->wait_for(5s);
        status = exited && *exited ? (*exited)->describe() : "its output ended";
      }
      return fail(fmt::format("bare pi {} did not answer get_state ({}); its last words: {}", id,
                              status, agent->errors()));
    }
    return agent;
  }

  ~BareAgent() {
    if (input_) input_->close();
    if (child_ && !child_->wait_for(5s).value_or(std::nullopt)) (void)child_->kill_group();
    if (reader_.joinable()) reader_.join();
    if (errors_reader_.joinable()) errors_reader_.join();
    std::error_code ignored;
    if (!launch_dir_.empty()) std::filesystem::remove_all(launch_dir_, ignored);
  }

  Result<void> send(std::string_view line) {
    std::string text(line);
    text += '\n';
    auto written = input_->write_all(text);
    if (is_prompt(line)) deltas_.prompted();
    return written;
  }
  pid_t pid() const { return child_->pid(); }
  DeltaClock& deltas() { return deltas_; }
  // Waits for the `count`-th settled turn of this agent.
  bool wait_settled(int count) {
    return wait([&] { return settled_ >= count || ended_; }, kTurnLimit) && settled_ >= count;
  }
  Steady::time_point settled_at() {
    std::lock_guard lock(mutex_);
    return settled_at_;
  }

 private:
  BareAgent() = default;

  template <typename Ready>
  bool wait(Ready ready, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, ready);
  }

  // The end of what pi wrote to its standard error, at most 2 kB.
  void keep_errors(process::PipeReader& errors) {
    std::vector<char> chunk(4096);
    while (true) {
      auto count = errors.read(chunk);
      if (!count || *count == 0) return;
      std::lock_guard lock(mutex_);
      errors_.append(chunk.data(), *count);
      if (errors_.size() > 2048) errors_.erase(0, errors_.size() - 2048);
    }
  }
  std::string errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  // Whether it answered get_state, and whether its output has ended.
  std::pair<bool, bool> state() {
    std::lock_guard lock(mutex_);
    return {ready_, ended_};
  }

  void read(process::PipeReader& output) {
    std::string buffer;
    std::vector<char> chunk(1 << 16);
    while (true) {
      auto count = output.read(chunk);
      if (!count || *count == 0) break;
      buffer.append(chunk.data(), *count);
      std::size_t start = 0;
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n', start)) {
        line(std::string_view(buffer).substr(start, end - start));
        start = end + 1;
      }
      buffer.erase(0, start);
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  void line(std::string_view text) {
    if (text.starts_with(R"({"type":"message_update")")) {
      if (text.find(R"("type":"text_delta")") != std::string_view::npos) deltas_.tick();
      return;
    }
    if (text.starts_with(R"({"type":"agent_settled")")) {
      std::lock_guard lock(mutex_);
      ++settled_;
      settled_at_ = Steady::now();
      changed_.notify_all();
    } else if (text.find(R"("id":"ready")") != std::string_view::npos) {
      std::lock_guard lock(mutex_);
      ready_ = true;
      changed_.notify_all();
    }
  }

  std::filesystem::path launch_dir_;
  std::optional<process::Child> child_;
  std::optional<process::PipeWriter> input_;
  std::thread reader_;
  std::thread errors_reader_;
  std::string errors_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool ended_ = false;
  int settled_ = 0;
  DeltaClock deltas_;
  Steady::time_point settled_at_{};
};

// --- sessions through the application --------------------------------------

// Counts what the manager emits and wakes the bench at each completed turn.
class TurnWatch final : public pi::EventEmitter {
 public:
  Result<void> emit(std::string_view event, std::string_view payload) override {
    if (event != "session_status" || payload.find("\"completed\"") == std::string_view::npos)
      return ok();
    std::lock_guard lock(mutex_);
    ++completed_;
    last_ = Steady::now();
    changed_.notify_all();
    return ok();
  }
  bool wait_completed(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTurnLimit, [&] { return completed_ >= count; });
  }
  void reset() {
    std::lock_guard lock(mutex_);
    completed_ = 0;
  }
  Steady::time_point last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int completed_ = 0;
  Steady::time_point last_{};
};

struct SessionTally {
  DeltaClock deltas;
  std::atomic<pid_t> pid{0};
  // For the page: the streamed characters it was shown, and how long its
  // send took to be answered.
  std::atomic<std::uint64_t> characters{0};
  std::atomic<double> answered_ms{0};
};

class AppSessions {
 public:
  explicit AppSessions(const Home& home) : home_(home), app_(shell::ShellSettings{}) {
    session::SessionManagerOptions options;
    options.runtime = &app_.runtime();
    options.emitter = watch_;
    auto starter = app::local_agent_starter(app_);
    options.start_agent =
        [this, starter](
            const session::AgentStart& start,
            harness::LocalAgentOptions agent) -> Result<std::shared_ptr<harness::LocalAgent>> {
      SessionTally* tally = nullptr;
      {
        std::lock_guard lock(mutex_);
        tally = &tallies_[start.row.session_id];
      }
      agent.on_written = [tally](std::string_view line) {
        if (is_prompt(line)) tally->deltas.prompted();
      };
      auto handle = std::move(agent.on_agent_event);
      agent.on_agent_event = [tally, handle](events::AgentEvent event) {
        auto* delta = std::get_if<events::payload::Delta>(&event.payload);
        const bool text =
            delta && std::holds_alternative<events::DeltaEvent::TextDelta>(delta->value);
        handle(std::move(event));
        if (text) tally->deltas.tick();
      };
      auto started = QV_TRY(starter(start, std::move(agent)));
      tally->pid = started->pid();
      return started;
    };
    manager_ = session::SessionManager::create(std::move(options));
  }

  ~AppSessions() {
    for (const auto& id : ids_) (void)manager_->stop_session_agent(id);
  }

  // Opens `count` new sessions one at a time, each answering its first
  // prompt; `before(i)` runs before the i-th starts.
  Result<void> open(int count, int round, const std::function<Result<void>(int)>& before) {
    watch_->reset();
    for (int i = 0; i < count; ++i) {
      QV_TRY_VOID(before(i));
      ids_.push_back(fmt::format("pipe-{}-{}", round, i));
      QV_TRY_VOID(send(ids_.back(), true));
      if (!watch_->wait_completed(i + 1)) return fail("the sessions' first turns did not complete");
    }
    return ok();
  }

  // Sends each session the next prompt.
  Result<void> send_all(bool is_new) {
    watch_->reset();
    std::vector<std::thread> senders;
    std::mutex failed_mutex;
    std::optional<Error> failed;
    for (const auto& id : ids_) {
      senders.emplace_back([&, id] {
        if (auto sent = send(id, is_new); !sent) {
          std::lock_guard lock(failed_mutex);
          failed = sent.error();
        }
      });
    }
    for (auto& sender : senders) sender.join();
    if (failed) return fail(*failed);
    return ok();
  }

  Result<void> send(const std::string& id, bool is_new) {
    session::SendRequest send;
    send.session_id = id;
    send.prompt = std::string(kPrompt);
    send.model = fmt::format("{}/{}", harness::fixture::kProvider, harness::fixture::kModel);
    send.cwd = home_.pi.repo().string();
    // The mode the bare agents' launch and the page's sends carry.
    send.permission_mode = store::PermissionMode::kBypassPermissions;
    send.is_new_session = is_new;
    QV_TRY(manager_->send_msg(send));
    return ok();
  }

  bool wait_completed() { return watch_->wait_completed(static_cast<int>(ids_.size())); }
  Steady::time_point last_completed() { return watch_->last(); }

  std::vector<SessionTally*> tallies() {
    std::lock_guard lock(mutex_);
    std::vector<SessionTally*> found;
    for (const auto& id : ids_) found.push_back(&tallies_[id]);
    return found;
  }

 private:
  const Home& home_;
  shell::NullApp app_;
  std::shared_ptr<TurnWatch> watch_ = std::make_shared<TurnWatch>();
  std::shared_ptr<session::SessionManager> manager_;
  std::mutex mutex_;
  std::map<std::string, SessionTally> tallies_;
  std::vector<std::string> ids_;
};

// --- sessions through the application's page -------------------------------

namespace beast = boost::beast;
namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// The built application in browser mode, in a home of its own, with one
// page socket open on its events as the interface opens it; commands are
// posted as the page posts them. Deltas reach the page joined, so the page
// counts the characters of streamed text.
class PageApp {
 public:
  static Result<std::unique_ptr<PageApp>> start(const Home& home,
                                                const harness::fixture::ModelServer& server,
                                                int round) {
    std::unique_ptr<PageApp> app(new PageApp());
    app->home_.root = home.pi.root / fmt::format("page-{}", round);
    app->program_ = QV_TRY(bench::BrowserProgram::start(app->home_, server));
    auto* self = app.get();
    app->events_ = QV_TRY(bench::PageSocket::open(
        *app->program_, [self](std::string_view frame) { self->handle(frame); },
        [self] {
          std::lock_guard lock(self->mutex_);
          self->closed_ = true;
          self->changed_.notify_all();
        }));
    (void)app->post("add_project",
                    Json{{"path", app->home_.repo().string()}, {"workspaceId", "personal"}});
    return app;
  }

  ~PageApp() {
    program_.reset();
    events_.reset();
  }

  // A command as the page posts it; its answer's text.
  Result<std::string> post(std::string_view name, const Json& args) {
    return program_->post(name, args);
  }

  // Sends each session its prompt at once, as a user's sends; each clock
  // starts when its send is posted.
  Result<void> send_all(const std::vector<std::string>& ids, bool is_new) {
    {
      std::lock_guard lock(mutex_);
      completed_ = 0;
    }
    std::vector<std::thread> senders;
    std::mutex failed_mutex;
    std::optional<Error> failed;
    for (const auto& id : ids) {
      SessionTally* tally = tally_of(id);
      senders.emplace_back([&, id, tally] {
        const Json args = bench::send_msg_args(home_, id, kPrompt, is_new);
        tally->deltas.prompted();
        const auto posted = Steady::now();
        auto answer = post("send_msg", args);
        tally->answered_ms =
            std::chrono::duration<double, std::milli>(Steady::now() - posted).count();
        if (!answer) {
          std::lock_guard lock(failed_mutex);
          failed = answer.error();
        }
      });
    }
    for (auto& sender : senders) sender.join();
    if (failed) return fail(*failed);
    return ok();
  }

  bool wait_completed(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTurnLimit, [&] { return completed_ >= count || closed_; }) &&
           completed_ >= count;
  }
  Steady::time_point last_completed() {
    std::lock_guard lock(mutex_);
    return last_completed_;
  }
  pid_t pid() const { return program_->pid(); }
  // The program's home, whose agent folder its agents read.
  const harness::fixture::PiHome& agents() const { return home_; }
  SessionTally* tally_of(const std::string& id) {
    std::lock_guard lock(mutex_);
    return &tallies_[id];
  }
  void reset() {
    std::lock_guard lock(mutex_);
    for (auto& [id, tally] : tallies_) {
      tally.deltas.reset();
      tally.characters = 0;
    }
  }

 private:
  PageApp() = default;

  static std::string_view text_after(std::string_view frame, std::string_view key) {
    const auto at = frame.find(key);
    if (at == std::string_view::npos) return {};
    const auto start = at + key.size();
    const auto end = frame.find('"', start);
    return end == std::string_view::npos ? std::string_view() : frame.substr(start, end - start);
  }

  void handle(std::string_view frame) {
    if (frame.starts_with(R"({"event":"agent_event")")) {
      if (frame.find(R"("delta":"text_delta")") == std::string_view::npos) return;
      SessionTally* tally = tally_of(std::string(text_after(frame, R"("sessionId":")")));
      tally->deltas.tick();
      const auto text = frame.find(R"("text_delta")");
      tally->characters += text_after(frame.substr(text), R"("text":")").size();
    } else if (frame.starts_with(R"({"event":"session_status")") &&
               frame.find(R"("status":"completed")") != std::string_view::npos) {
      std::lock_guard lock(mutex_);
      ++completed_;
      last_completed_ = Steady::now();
      changed_.notify_all();
    }
  }

  harness::fixture::PiHome home_;
  std::unique_ptr<bench::BrowserProgram> program_;
  std::unique_ptr<bench::PageSocket> events_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, SessionTally> tallies_;
  int completed_ = 0;
  bool closed_ = false;
  Steady::time_point last_completed_{};
};

// --- rounds -----------------------------------------------------------------

struct Figures {
  // From the first delta handled to the last, over all sessions.
  double stream_seconds = 0;
  // From the first prompt sent to the last turn's end.
  double turn_seconds = 0;
  double agent_cpu = 0;
  double agent_main_cpu = 0;
  // Of it, the time in the kernel (system calls: pipe and socket writes, and
  // the wake-ups of their readers).
  double agent_main_kernel_cpu = 0;
  // The agents' CPU since they started (start, warm turn, long turn), and
  // before the long turn (start and warm turns) per agent.
  double agent_life_cpu = 0;
  double agent_start_cpu = 0;
  double own_cpu = 0;
  double server_cpu = 0;
  std::uint64_t deltas = 0;
  // Means over the sessions: from the sends to the prompt on the agent's
  // input, and from there to the first delta handled; and from the last
  // delta handled to the last turn's end.
  double to_prompt = 0;
  double to_first_delta = 0;
  double after_last_delta = 0;
  // For the page: the mean time "send_msg" took to answer.
  double send_answer = 0;
  // For the page: the program's own CPU (its core) over the long turn.
  double program_cpu = 0;
  // The agents' main threads over the long turn, summed.
  ThreadSchedule agent_main;
};

class LongTurn {
 public:
  LongTurn(std::vector<pid_t> servers, std::vector<pid_t> agents)
      : servers_(std::move(servers)), pids_(std::move(agents)) {
    for (pid_t pid : pids_) {
      cpu_before_.push_back(process_cpu_seconds(pid));
      main_before_.push_back(process_cpu_seconds(pid, true));
      schedule_before_.push_back(main_thread_schedule(pid));
      kernel_before_.push_back(process_cpu_seconds(pid, true, true));
    }
    for (pid_t server : servers_) server_before_ += process_cpu_seconds(server);
    own_before_ = own_cpu_seconds();
    began_ = Steady::now();
  }
  Figures end(Steady::time_point ended, const std::vector<DeltaClock*>& clocks) {
    Figures figures;
    figures.own_cpu = own_cpu_seconds() - own_before_;
    figures.server_cpu = -server_before_;
    for (pid_t server : servers_) figures.server_cpu += process_cpu_seconds(server);
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      const double life = process_cpu_seconds(pids_[i]);
      figures.agent_life_cpu += life;
      figures.agent_cpu += life - cpu_before_[i];
      figures.agent_main_cpu += process_cpu_seconds(pids_[i], true) - main_before_[i];
      auto schedule = main_thread_schedule(pids_[i]);
      schedule -= schedule_before_[i];
      figures.agent_main += schedule;
      figures.agent_main_kernel_cpu +=
          process_cpu_seconds(pids_[i], true, true) - kernel_before_[i];
    }
    for (double before : cpu_before_) figures.agent_start_cpu += before / cpu_before_.size();
    figures.turn_seconds = std::chrono::duration<double>(ended - began_).count();
    auto first = Steady::time_point::max();
    auto last = Steady::time_point::min();
    for (const auto* clock : clocks) {
      figures.deltas += clock->count();
      if (clock->count() == 0) continue;
      first = std::min(first, clock->first());
      last = std::max(last, clock->last());
    }
    if (figures.deltas > 0)
      figures.stream_seconds = std::chrono::duration<double>(last - first).count();
    auto seconds = [](Steady::duration span) {
      return std::chrono::duration<double>(span).count();
    };
    for (const auto* clock : clocks) {
      figures.to_prompt += seconds(clock->prompt_time() - began_) / clocks.size();
      figures.to_first_delta += seconds(clock->first() - clock->prompt_time()) / clocks.size();
    }
    if (figures.deltas > 0) figures.after_last_delta = seconds(ended - last);
    return figures;
  }

 private:
  std::vector<pid_t> servers_;
  std::vector<pid_t> pids_;
  std::vector<double> cpu_before_;
  std::vector<double> main_before_;
  std::vector<ThreadSchedule> schedule_before_;
  std::vector<double> kernel_before_;
  double server_before_ = 0;
  double own_before_ = 0;
  Steady::time_point began_;
};

Result<Figures> bare_round(Home& home, int sessions, int deltas, int round,
                           BareForm form = BareForm::bare) {
  const auto servers = QV_TRY(RoundServers::start(home, sessions));
  // One at a time, each after pointing the agents' folder at its server:
  // an agent reads the folder as it starts, and has once it answers.
  std::vector<std::unique_ptr<BareAgent>> agents;
  for (int i = 0; i < sessions; ++i) {
    QV_TRY_VOID(servers.point(home.pi, i));
    agents.push_back(QV_TRY(BareAgent::start(home, fmt::format("bare-{}-{}", round, i), form)));
  }

  const std::string prompt = Json{{"type", "prompt"}, {"message", kPrompt}}.dump();
  auto turn = [&](int number) -> Result<Steady::time_point> {
    for (auto& agent : agents) QV_TRY_VOID(agent->send(prompt));
    Steady::time_point last{};
    for (auto& agent : agents) {
      if (!agent->wait_settled(number)) return fail("a bare agent's turn did not settle");
      last = std::max(last, agent->settled_at());
    }
    return last;
  };
  for (int warm = 1; warm <= kWarmTurns; ++warm) {
    QV_TRY_VOID(servers.play(deltas));
    QV_TRY(turn(warm));
  }

  QV_TRY_VOID(servers.play(deltas));
  std::vector<pid_t> pids;
  std::vector<DeltaClock*> clocks;
  for (auto& agent : agents) {
    agent->deltas().reset();
    pids.push_back(agent->pid());
    clocks.push_back(&agent->deltas());
  }
  LongTurn timed(servers.pids(), pids);
  auto ended = QV_TRY(turn(kWarmTurns + 1));
  return timed.end(ended, clocks);
}

Result<Figures> quorvel_round(Home& home, int sessions, int deltas, int round) {
  const auto servers = QV_TRY(RoundServers::start(home, sessions));
  AppSessions app(home);
  QV_TRY_VOID(servers.play(deltas));
  QV_TRY_VOID(app.open(sessions, round, [&](int i) { return servers.point(home.pi, i); }));
  for (int warm = 2; warm <= kWarmTurns; ++warm) {
    QV_TRY_VOID(servers.play(deltas));
    QV_TRY_VOID(app.send_all(false));
    if (!app.wait_completed()) return fail("a session's warm turn did not complete");
  }

  QV_TRY_VOID(servers.play(deltas));
  std::vector<pid_t> pids;
  std::vector<DeltaClock*> clocks;
  for (auto* tally : app.tallies()) {
    tally->deltas.reset();
    pids.push_back(tally->pid);
    clocks.push_back(&tally->deltas);
  }
  LongTurn timed(servers.pids(), pids);
  QV_TRY_VOID(app.send_all(false));
  if (!app.wait_completed()) return fail("a session's long turn did not complete");
  return timed.end(app.last_completed(), clocks);
}

// Through the application's page: "send_msg" posted to the built program,
// the deltas and the turns' ends read from its page socket, from the sends
// to the last turn's end.
Result<Figures> page_round(Home& home, int sessions, int deltas, int round) {
  const auto servers = QV_TRY(RoundServers::start(home, sessions));
  auto app = QV_TRY(PageApp::start(home, servers.first(), round));
  std::vector<std::string> ids;
  for (int i = 0; i < sessions; ++i) ids.push_back(fmt::format("page-{}-{}", round, i));
  QV_TRY_VOID(servers.play(deltas));
  // The sessions open one at a time, each after pointing the program's
  // agent folder at its server, which its agent reads as it starts.
  for (int i = 0; i < sessions; ++i) {
    QV_TRY_VOID(servers.point(app->agents(), i));
    QV_TRY_VOID(app->send_all({ids[i]}, true));
    if (!app->wait_completed(1)) return fail("the page's first turns did not complete");
  }
  // The home's repository is new: until its configuration files are older
  // than a stamp can be trusted, every snapshot of a send and of a turn's
  // end asks git for the configuration again (a process each, 1 to 2 ms on
  // the turn's path). A user's repository is not minutes old, let alone
  // seconds: the last warm turn comes after that, and takes the listing
  // the long turn then keeps.
  const auto settled = Steady::now() + kFileSettledAfter + 100ms;
  for (int warm = 2; warm <= kWarmTurns; ++warm) {
    if (warm == kWarmTurns) std::this_thread::sleep_until(settled);
    QV_TRY_VOID(servers.play(deltas));
    QV_TRY_VOID(app->send_all(ids, false));
    if (!app->wait_completed(sessions)) return fail("the page's warm turns did not complete");
  }

  QV_TRY_VOID(servers.play(deltas));
  app->reset();
  std::vector<DeltaClock*> clocks;
  std::vector<SessionTally*> tallies;
  for (const auto& id : ids) {
    tallies.push_back(app->tally_of(id));
    clocks.push_back(&tallies.back()->deltas);
  }
  // The agents the program started for these sessions, for their CPU.
  LongTurn timed(servers.pids(), agents_of(ids));
  const double program_before = process_cpu_seconds(app->pid());
  QV_TRY_VOID(app->send_all(ids, false));
  if (!app->wait_completed(sessions)) return fail("a page's long turn did not complete");
  auto figures = timed.end(app->last_completed(), clocks);
  figures.program_cpu = process_cpu_seconds(app->pid()) - program_before;
  // The page gets joined deltas: every character counts as its share.
  const auto characters = reply_of(deltas)["text"].get<std::string>().size();
  figures.deltas = 0;
  for (const auto* tally : tallies) {
    if (tally->characters == characters) figures.deltas += deltas;
    figures.send_answer += tally->answered_ms / static_cast<double>(tallies.size());
  }
  return figures;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double load_one_minute() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

struct Column {
  std::vector<double> stream_rate, turn_rate, agent_us, main_us, life_us, start_s, own_us,
      server_us, program_us;
  std::vector<double> to_prompt_ms, to_first_ms, after_last_ms, answer_ms, turn_s;
  // The main threads' run and runnable wait a delta, and their switches a
  // thousand deltas, given up and taken.
  std::vector<double> main_run_us, main_wait_us, main_voluntary, main_involuntary, main_migrations,
      main_kernel_us;
  // Each round's repetition, for pairing it with the other kinds' rounds of
  // the same repetition, and the machine's load (one minute) at its end.
  std::vector<int> repetition;
  std::vector<double> load_at_end;
  void add(const Figures& figures, int rep) {
    repetition.push_back(rep);
    load_at_end.push_back(load_one_minute());
    turn_s.push_back(figures.turn_seconds);
    answer_ms.push_back(figures.send_answer);
    const double deltas = static_cast<double>(figures.deltas);
    stream_rate.push_back(deltas / figures.stream_seconds);
    turn_rate.push_back(deltas / figures.turn_seconds);
    agent_us.push_back(figures.agent_cpu * 1e6 / deltas);
    main_us.push_back(figures.agent_main_cpu * 1e6 / deltas);
    life_us.push_back(figures.agent_life_cpu * 1e6 / deltas);
    start_s.push_back(figures.agent_start_cpu);
    to_prompt_ms.push_back(figures.to_prompt * 1e3);
    to_first_ms.push_back(figures.to_first_delta * 1e3);
    after_last_ms.push_back(figures.after_last_delta * 1e3);
    own_us.push_back(figures.own_cpu * 1e6 / deltas);
    server_us.push_back(figures.server_cpu * 1e6 / deltas);
    program_us.push_back(figures.program_cpu * 1e6 / deltas);
    main_run_us.push_back(figures.agent_main.run_ns / 1e3 / deltas);
    main_wait_us.push_back(figures.agent_main.wait_ns / 1e3 / deltas);
    main_voluntary.push_back(figures.agent_main.voluntary * 1e3 / deltas);
    main_involuntary.push_back(figures.agent_main.involuntary * 1e3 / deltas);
    main_migrations.push_back(figures.agent_main.migrations * 1e3 / deltas);
    main_kernel_us.push_back(figures.agent_main_kernel_cpu * 1e6 / deltas);
  }
};

double ratio(double ours, double theirs) { return theirs > 0 ? ours / theirs : 0.0; }

// Pooled over the rounds: the mean turn time, the same deltas in each.
double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double value : values) sum += value;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

void print(int sessions, const Column& bare, const Column& quorvel) {
  const double bare_stream = median(bare.stream_rate), our_stream = median(quorvel.stream_rate);
  const double bare_turn = median(bare.turn_rate), our_turn = median(quorvel.turn_rate);
  const double bare_cpu = median(bare.agent_us), our_cpu = median(quorvel.agent_us);
  std::printf("%2d sessions, medians of %zu and %zu rounds, load %s\n", sessions,
              bare.stream_rate.size(), quorvel.stream_rate.size(), load().c_str());
  std::printf(
      "   whole turn bare %8.0f deltas/s  quorvel %8.0f  ratio %.2f (target >= 0.95), pooled "
      "%.2f\n",
      bare_turn, our_turn, ratio(our_turn, bare_turn),
      ratio(mean(bare.turn_s), mean(quorvel.turn_s)));
  std::printf("   streamed   bare %8.0f deltas/s  quorvel %8.0f  ratio %.2f\n", bare_stream,
              our_stream, ratio(our_stream, bare_stream));
  std::printf("   agent CPU  bare %8.1f us/delta  quorvel %8.1f  ratio %.2f (target <= 1.10)\n",
              bare_cpu, our_cpu, ratio(our_cpu, bare_cpu));
  const double bare_main = median(bare.main_us), our_main = median(quorvel.main_us);
  std::printf("   its main thread  bare %8.1f us/delta  quorvel %8.1f  ratio %.2f\n", bare_main,
              our_main, ratio(our_main, bare_main));
  const double bare_life = median(bare.life_us), our_life = median(quorvel.life_us);
  std::printf("   agent CPU over its life  bare %8.1f us/delta  quorvel %8.1f  ratio %.2f\n",
              bare_life, our_life, ratio(our_life, bare_life));
  std::printf(
      "   agent CPU to the long turn  bare %.2f s/agent  quorvel %.2f (start and warm turns)\n",
      median(bare.start_s), median(quorvel.start_s));
  std::printf("   own CPU    bare %8.1f us/delta  quorvel %8.1f  (the core's share for quorvel)\n",
              median(bare.own_us), median(quorvel.own_us));
  std::printf("   model server CPU bare %.1f us/delta  quorvel %.1f\n", median(bare.server_us),
              median(quorvel.server_us));
  std::printf(
      "   the turn outside the stream, ms: sends to the prompt on the agent's input bare %.1f "
      "quorvel %.1f; prompt to first delta bare %.1f quorvel %.1f; last delta to the turn's end "
      "bare %.1f quorvel %.1f\n",
      median(bare.to_prompt_ms), median(quorvel.to_prompt_ms), median(bare.to_first_ms),
      median(quorvel.to_first_ms), median(bare.after_last_ms), median(quorvel.after_last_ms));
  std::fflush(stdout);
}

// The page's turn against the bare agents' one, as a user sees it: from
// the send to the page socket.
void print_page(const Column& bare, const Column& page) {
  if (page.turn_rate.empty()) return;
  const double bare_turn = median(bare.turn_rate), page_turn = median(page.turn_rate);
  std::printf(
      "   page       whole turn %8.0f deltas/s  ratio to bare %.2f (target >= 0.95), medians of "
      "%zu rounds, load %s\n",
      page_turn, ratio(page_turn, bare_turn), page.turn_rate.size(), load().c_str());
  const double bare_mean = mean(bare.turn_s), page_mean = mean(page.turn_s);
  std::printf(
      "   page       whole turn, send to the turn's end: bare mean %.1f ms (median %.1f) page "
      "mean %.1f ms (median %.1f); pooled ratio %.2f\n",
      bare_mean * 1e3, median(bare.turn_s) * 1e3, page_mean * 1e3, median(page.turn_s) * 1e3,
      ratio(bare_mean, page_mean));
  std::printf(
      "   page       first delta on the page socket %.1f ms after the send (bare: on its output "
      "%.1f ms after the prompt); send_msg answered in %.1f ms; last delta to the turn's end "
      "%.1f ms\n",
      median(page.to_first_ms), median(bare.to_first_ms), median(page.answer_ms),
      median(page.after_last_ms));
  std::printf("   page       agent CPU  bare %8.1f us/delta  page %8.1f  ratio %.2f\n",
              median(bare.agent_us), median(page.agent_us),
              ratio(median(page.agent_us), median(bare.agent_us)));
  std::printf("   page       its main thread  bare %8.1f us/delta  page %8.1f  ratio %.2f\n",
              median(bare.main_us), median(page.main_us),
              ratio(median(page.main_us), median(bare.main_us)));
  std::printf(
      "   page       the program's own CPU %.1f us/delta (the core's share; bare: the bench's line "
      "reading %.1f)\n",
      median(page.program_us), median(bare.own_us));
  std::fflush(stdout);
}

// Bare agents with the extension loaded (no host answers it) against bare
// ones: what loading the extension alone costs the agent.
void print_extension(const Column& bare, const Column& extension) {
  if (extension.turn_rate.empty()) return;
  std::printf(
      "   extension  bare agents with the extension: whole turn ratio to bare %.2f (pooled %.2f), "
      "streamed "
      "%.2f; agent CPU %.1f us/delta (ratio %.2f), its main thread %.1f (ratio %.2f); prompt "
      "to first delta %.1f ms (bare %.1f), last delta to the turn's end %.1f ms (bare %.1f)\n",
      ratio(median(extension.turn_rate), median(bare.turn_rate)),
      ratio(mean(bare.turn_s), mean(extension.turn_s)),
      ratio(median(extension.stream_rate), median(bare.stream_rate)), median(extension.agent_us),
      ratio(median(extension.agent_us), median(bare.agent_us)), median(extension.main_us),
      ratio(median(extension.main_us), median(bare.main_us)), median(extension.to_first_ms),
      median(bare.to_first_ms), median(extension.after_last_ms), median(bare.after_last_ms));
  std::fflush(stdout);
}

// The application's argv against the agent started by hand, and the page
// against that agent: what a user comparing with plain pi meets.
void print_plain(const Column& bare, const Column& plain, const Column& page) {
  if (plain.turn_rate.empty()) return;
  std::printf(
      "   plain      `pi --mode rpc` with the model only: bare's whole turn ratio to it %.2f "
      "(pooled %.2f); agent CPU %.1f us/delta (bare's ratio to it %.2f), its main thread %.1f "
      "(bare's ratio %.2f)\n",
      ratio(median(bare.turn_rate), median(plain.turn_rate)),
      ratio(mean(plain.turn_s), mean(bare.turn_s)), median(plain.agent_us),
      ratio(median(bare.agent_us), median(plain.agent_us)), median(plain.main_us),
      ratio(median(bare.main_us), median(plain.main_us)));
  if (!page.turn_rate.empty())
    std::printf("   plain      the page's whole turn ratio to it %.2f (pooled %.2f)\n",
                ratio(median(page.turn_rate), median(plain.turn_rate)),
                ratio(mean(plain.turn_s), mean(page.turn_s)));
  std::fflush(stdout);
}

// The ratios of the pairs of rounds (one of each kind in one repetition, run
// back to back, so that both meet the machine's load of their moment) whose
// later load is below `below` (or at least `from`): bare turn time over
// ours, so above 1 is faster than bare.
std::vector<double> pair_ratios(const Column& bare, const Column& ours, double from, double below) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.turn_s.size(); ++i) {
    for (std::size_t j = 0; j < bare.turn_s.size(); ++j) {
      if (bare.repetition[j] != ours.repetition[i]) continue;
      const double load = std::max(bare.load_at_end[j], ours.load_at_end[i]);
      if (load >= from && load < below) ratios.push_back(bare.turn_s[j] / ours.turn_s[i]);
    }
  }
  return ratios;
}

// The headline: the whole turn through the page as a user meets it, from
// the send to "completed" on the page socket, against the bare agents'
// turn from their prompts to their settling; the median of the pairs, the
// pooled ratio (of the mean turn times) and the ratio of the medians, and
// the pairs apart by the machine's load.
void print_headline(int sessions, const Column& bare, const Column& page) {
  if (page.turn_s.empty() || bare.turn_s.empty()) return;
  auto loads = bare.load_at_end;
  loads.insert(loads.end(), page.load_at_end.begin(), page.load_at_end.end());
  const auto [low, high] = std::ranges::minmax(loads);
  const auto pairs = pair_ratios(bare, page, 0, 1e9);
  std::printf(
      "%2d session%s, the whole turn through the page against bare agents: %zu pairs, load "
      "%.2f to %.2f\n",
      sessions, sessions == 1 ? "" : "s", pairs.size(), low, high);
  std::printf(
      "   HEADLINE page / bare  median of the pairs %.3f, pooled %.3f, ratio of the medians %.3f "
      "(target >= 0.95)\n",
      median(pairs), ratio(mean(bare.turn_s), mean(page.turn_s)),
      ratio(median(page.turn_rate), median(bare.turn_rate)));
  for (const auto& [name, from, below] :
       {std::tuple{"below 1", 0.0, 1.0}, std::tuple{"1 and over", 1.0, 1e9}}) {
    const auto some = pair_ratios(bare, page, from, below);
    if (some.empty()) continue;
    const auto [worst, best] = std::ranges::minmax(some);
    std::printf("   HEADLINE at load %-10s %2zu pairs, median %.3f (%.3f to %.3f)\n", name,
                some.size(), median(some), worst, best);
  }
  std::fflush(stdout);
}

// The agents' main threads as the scheduler saw them over the long turn.
void print_schedule(const std::vector<std::pair<std::string_view, const Column*>>& kinds) {
  for (const auto& [name, column] : kinds) {
    if (column->turn_s.empty()) continue;
    std::printf(
        "   scheduler %-9s main thread ran %.1f us (%.1f in the kernel) and waited runnable %.2f "
        "us a "
        "delta; gave up "
        "the CPU %.0f, was taken off it %.1f and moved to another core %.1f times a thousand "
        "deltas\n",
        std::string(name).c_str(), median(column->main_run_us), median(column->main_kernel_us),
        median(column->main_wait_us), median(column->main_voluntary),
        median(column->main_involuntary), median(column->main_migrations));
  }
  std::fflush(stdout);
}

// Every round's whole turn and its agents' main-thread CPU a delta, in the
// order run: one agent's turn spreads wide from round to round, more than
// the kinds differ, so a median of few rounds tells little on its own.
void print_rounds(const std::vector<std::pair<std::string_view, const Column*>>& kinds) {
  for (const auto& [name, column] : kinds) {
    if (column->turn_s.empty()) continue;
    std::string rounds;
    for (std::size_t i = 0; i < column->turn_s.size(); ++i)
      rounds += fmt::format(" {:.0f}/{:.1f}@{:.1f}", column->turn_s[i] * 1e3, column->main_us[i],
                            column->load_at_end[i]);
    std::printf("   rounds %-9s whole turn ms / main thread us a delta @ load:%s\n",
                std::string(name).c_str(), rounds.c_str());
  }
  std::fflush(stdout);
}

// What the agents wrote to their standard error, as the application's log
// has it: the last lines, for a round that failed.
void print_agent_errors() {
  log::flush();
  std::ifstream in(log::log_file_path());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.find("[pi stderr]") != std::string::npos) lines.push_back(line);
  const std::size_t shown = std::min<std::size_t>(lines.size(), 10);
  for (std::size_t i = lines.size() - shown; i < lines.size(); ++i)
    std::printf("  %s\n", lines[i].c_str());
}

// A round's figures count only when every delta of every session arrived.
bool counted(const Result<Figures>& figures, std::uint64_t expected, std::string_view kind,
             int sessions) {
  auto& outcomes = bench::outcomes();
  if (!figures) {
    outcomes.failed(fmt::format("{} x{}: {}", kind, sessions, figures.error().chain()), sessions);
    print_agent_errors();
    return false;
  }
  if (figures->deltas != expected) {
    outcomes.failed(
        fmt::format("{} x{}: {} of {} deltas arrived", kind, sessions, figures->deltas, expected),
        sessions);
    return false;
  }
  outcomes.succeeded(sessions);
  return true;
}

std::vector<int> session_counts(const char* text) {
  std::vector<int> counts;
  std::string list = text ? text : "1,8,32";
  for (std::size_t at = 0; at < list.size();) {
    auto comma = list.find(',', at);
    if (const int count = std::atoi(list.substr(at, comma - at).c_str()); count > 0)
      counts.push_back(count);
    at = comma == std::string::npos ? list.size() : comma + 1;
  }
  return counts;
}

// The application's folders and the agents' environment: everything in a
// private home, nothing from outside loopback.
void isolate(const Home& home) { bench::isolate_environment(home.pi); }

}  // namespace

int main(int argc, char** argv) {
  // scripts/bench hands every program its options ("--benchmark_filter=..."):
  // only the bare words are this program's.
  std::vector<const char*> words;
  for (int i = 1; i < argc; ++i)
    if (!std::string_view(argv[i]).starts_with("-")) words.push_back(argv[i]);
  auto number = [&](std::size_t at, int fallback) {
    const int value = at < words.size() ? std::atoi(words[at]) : 0;
    return value > 0 ? value : fallback;
  };
  const int deltas = number(0, 10'000);
  const int repetitions = number(1, 5);
  const auto counts = session_counts(words.size() > 2 ? words[2] : nullptr);
  std::vector<std::string> kinds;
  {
    const std::string list = words.size() > 3 ? words[3] : "bare,quorvel,page";
    for (std::size_t at = 0; at <= list.size();) {
      const auto comma = std::min(list.find(',', at), list.size());
      if (comma > at) kinds.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
  }
  auto& outcomes = bench::outcomes();

  Home home;
  isolate(home);
  IndexWriteBack write_back;
  // Each round points the home at its own model server.
  if (auto prepared = harness::fixture::prepare_home(home.pi, "http://127.0.0.1:9/v1"); !prepared) {
    outcomes.failed("the home could not be prepared: " + prepared.error().chain());
    return outcomes.finish();
  }
  if (auto dir = app_data_dir(); !dir || !log::init_logging(home.pi.root / "logs")) {
    outcomes.failed("the application folder or its log could not be set up");
    return outcomes.finish();
  }

  std::printf("deltas per reply %d, repetitions %d, load before %s\n", deltas, repetitions,
              load().c_str());
  std::fflush(stdout);
  int round = 0;
  // One session of each kind first, unmeasured but for its start: the
  // first agents in a fresh temporary folder also fill node's compile cache
  // and the extension loader's cache of compiled TypeScript there.
  for (const bool bare_turn : {true, false}) {
    if (!bare_turn && std::ranges::find(kinds, "quorvel") == kinds.end()) continue;
    ++round;
    auto figures = bare_turn ? bare_round(home, 1, kWarmDeltas, round)
                             : quorvel_round(home, 1, kWarmDeltas, round);
    if (!counted(figures, kWarmDeltas, bare_turn ? "bare" : "quorvel", 1)) continue;
    std::printf("first start in a fresh temporary folder, %s: %.2f s CPU to the long turn\n",
                bare_turn ? "bare" : "quorvel", figures->agent_start_cpu);
  }
  for (int sessions : counts) {
    Column bare, extension, plain, quorvel, page;
    const auto expected = static_cast<std::uint64_t>(sessions) * deltas;
    for (int rep = 0; rep < repetitions; ++rep) {
      // The order of the kinds turns with each repetition, so a drift in
      // the machine's load weighs on all of them.
      for (std::size_t which = 0; which < kinds.size(); ++which) {
        const std::string& kind = kinds[(which + rep) % kinds.size()];
        ++round;
        if (kind == "bare") {
          auto figures = bare_round(home, sessions, deltas, round);
          if (counted(figures, expected, "bare", sessions)) bare.add(*figures, rep);
        } else if (kind == "extension") {
          auto figures = bare_round(home, sessions, deltas, round, BareForm::extension);
          if (counted(figures, expected, "extension", sessions)) extension.add(*figures, rep);
        } else if (kind == "plain") {
          auto figures = bare_round(home, sessions, deltas, round, BareForm::plain);
          if (counted(figures, expected, "plain", sessions)) plain.add(*figures, rep);
        } else if (kind == "quorvel") {
          auto figures = quorvel_round(home, sessions, deltas, round);
          if (counted(figures, expected, "quorvel", sessions)) quorvel.add(*figures, rep);
        } else if (kind == "page") {
          auto figures = page_round(home, sessions, deltas, round);
          if (counted(figures, expected, "page", sessions)) page.add(*figures, rep);
        }
      }
    }
    print_headline(sessions, bare, page);
    print_page(bare, page);
    if (!quorvel.turn_rate.empty()) print(sessions, bare, quorvel);
    print_extension(bare, extension);
    print_plain(bare, plain, page);
    const std::vector<std::pair<std::string_view, const Column*>> all = {{"bare", &bare},
                                                                         {"extension", &extension},
                                                                         {"plain", &plain},
                                                                         {"quorvel", &quorvel},
                                                                         {"page", &page}};
    print_schedule(all);
    print_rounds(all);
  }
  return outcomes.finish();
}
