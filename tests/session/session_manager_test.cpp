// The session manager driving the real pinned pi against the mock model
// server: a new session's row, its agent, a prompt whose streamed events are
// stored and emitted, the status going back to idle, and stops after which
// neither the agent nor its shell group is left. Also the fence checked
// right before the prompt reaches the agent.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include "harness/process_identity.h"
#include "harness/session_driver.h"
#include "real_pi_fixture.h"
#include "session/session_manager.h"
#include "testing/temp_dir.h"

namespace quorvel::session {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kAnswer = "Hello from the mock model, streamed in parts.";

class Recorder final : public pi::EventEmitter {
 public:
  Result<void> emit(std::string_view event, std::string_view payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), json::parse(payload));
    }
    changed_.notify_all();
    return ok();
  }
  // Waits until `count` events named `name` carry `key` == `value`.
  bool wait_for(std::string_view name, std::string_view key, const json& value,
                std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 120s, [&] { return count_locked(name, key, value) >= count; });
  }
  std::vector<json> named(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<json> found;
    for (auto& [event, payload] : events_)
      if (event == name) found.push_back(payload);
    return found;
  }

 private:
  std::size_t count_locked(std::string_view name, std::string_view key, const json& value) {
    std::size_t n = 0;
    for (auto& [event, payload] : events_)
      if (event == name && payload.value(std::string(key), json()) == value) ++n;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json>> events_;
};

std::vector<json> log_lines(const std::filesystem::path& path) {
  std::vector<json> lines;
  std::istringstream in(testing::read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

struct Fixture {
  testing::TempDir dir;
  std::unique_ptr<harness::fixture::ModelServer> server;
  harness::fixture::PiHome home{dir.path()};
  runtime::Runtime runtime;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<store::SessionIndexStore> index;
  std::unique_ptr<events::SessionLogs> logs;
  std::mutex lines_mutex;
  std::vector<std::string> written;  // every line that reached pi's stdin
  std::vector<pid_t> pids;

  explicit Fixture(const json& script) {
    auto started = harness::fixture::ModelServer::start(testing::source_dir(), script, dir.path());
    if (!started) throw std::runtime_error(started.error().chain());
    server = std::move(*started);
    if (!harness::fixture::prepare_home(home, server->base_url()))
      throw std::runtime_error("could not prepare the home");
    auto sessions = dir.path() / "sessions";
    std::filesystem::create_directories(sessions);
    index = store::SessionIndexStore::create(
        {.sessions_dir = [sessions]() -> Result<std::filesystem::path> { return sessions; }});
    logs = std::make_unique<events::SessionLogs>(sessions);
  }

  SessionManagerOptions options() {
    SessionManagerOptions options;
    options.index = index;
    options.logs = logs.get();
    options.emitter = recorder;
    options.start_agent = [this](const store::SessionIndexItem& row,
                                 harness::LocalAgentOptions agent_options)
        -> Result<std::shared_ptr<harness::LocalAgent>> {
      agent_options.on_written = [this](std::string_view line) {
        std::lock_guard lock(lines_mutex);
        written.emplace_back(line);
      };
      auto agent = QV_TRY(
          harness::fixture::start_agent(runtime, home, row.session_id, std::move(agent_options)));
      {
        std::lock_guard lock(lines_mutex);
        pids.push_back(agent->pid());
      }
      harness::SessionStart start;
      start.model = harness::fixture::mock_model();
      start.host_notice = [](std::string) -> Result<void> { return ok(); };
      QV_TRY(harness::drive_pi_session(*agent, start));
      return agent;
    };
    return options;
  }

  SendRequest new_send(std::string id, std::string prompt) {
    SendRequest send;
    send.session_id = std::move(id);
    send.prompt = std::move(prompt);
    send.model = "mock/mock-model";
    send.cwd = home.repo().string();
    send.is_new_session = true;
    return send;
  }

  std::size_t prompts_written() {
    std::lock_guard lock(lines_mutex);
    std::size_t n = 0;
    for (auto& line : written)
      if (json::parse(line).value("type", "") == "prompt") ++n;
    return n;
  }
};

json script_of_one_answer() { return json::array({{{"text", kAnswer}, {"chunks", 4}}}); }

void expect_gone(pid_t pid) {
  auto gone = harness::inspect_process(pid);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(!*gone || (*gone)->zombie);
  EXPECT_FALSE(*harness::shell_group_alive(pid));
}

TEST(SessionManager, ANewSessionRunsItsPromptStoresAndEmitsEveryEventAndStopsClean) {
  Fixture f(script_of_one_answer());
  SessionManager manager(f.options());

  auto reply = manager.send_msg(f.new_send("task-one", "Say hello."));
  ASSERT_TRUE(reply) << reply.error().chain();
  EXPECT_EQ((*reply)["sessionId"], "task-one");
  EXPECT_EQ((*reply)["cwd"], f.home.repo().string());
  ASSERT_TRUE(f.recorder->wait_for("session_status", "status", "idle"));

  // The row is back to idle, and its status went through in_progress.
  auto row = f.index->find_session_item("task-one");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, store::SessionStatus::Idle);
  EXPECT_EQ((*row)->model, "mock/mock-model");
  auto statuses = f.recorder->named("session_status");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front()["status"], "in_progress");

  // Every stored event was emitted, in the log's order, numbered upward; the
  // prompt is stored first and the streamed answer is there whole.
  auto path = f.logs->session_log_path("task-one");
  ASSERT_TRUE(path);
  auto stored = log_lines(*path);
  auto emitted = f.recorder->named("agent_event");
  ASSERT_FALSE(stored.empty());
  ASSERT_EQ(emitted, stored);
  for (std::size_t i = 1; i < stored.size(); ++i)
    EXPECT_LT(stored[i - 1]["seq"].get<std::uint64_t>(), stored[i]["seq"].get<std::uint64_t>());
  EXPECT_NE(stored.front().dump().find("Say hello."), std::string::npos);
  EXPECT_NE(testing::read_file(*path).find(kAnswer), std::string::npos);

  // A send to a session that was never created is refused.
  auto unknown = f.new_send("task-none", "Hi");
  unknown.is_new_session = false;
  EXPECT_EQ(manager.send_msg(unknown).error().text(), kNoSuchSession);

  ASSERT_TRUE(manager.stop_session("task-one"));
  EXPECT_FALSE(manager.has_agent("task-one"));
  expect_gone(f.pids.at(0));
  // The fence opens again: stopping is not deleting.
  EXPECT_FALSE(manager.check_send_fence("task-one").closed);
}

TEST(SessionManager, AnInterruptBeforeDeliveryStopsTheSendAndTheExitStopsEveryAgent) {
  Fixture f(script_of_one_answer());
  bool interrupt_next = true;
  auto options = f.options();
  SessionManager* manager_ptr = nullptr;
  options.before_delivery = [&](std::string_view id) {
    if (std::exchange(interrupt_next, false)) ASSERT_TRUE(manager_ptr->interrupt_session(id));
  };
  SessionManager manager(std::move(options));
  manager_ptr = &manager;

  // The interrupt lands after the agent started, before the prompt is written.
  auto stopped = manager.send_msg(f.new_send("task-two", "Do not run this."));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), kSendStopped);
  EXPECT_EQ(f.prompts_written(), 0u);
  ASSERT_TRUE(manager.has_agent("task-two"));

  // The next send gets a fresh generation and runs on the same agent.
  auto again = f.new_send("task-two", "Say hello.");
  again.is_new_session = false;
  ASSERT_TRUE(manager.send_msg(again));
  ASSERT_TRUE(f.recorder->wait_for("session_status", "status", "idle"));
  EXPECT_EQ(f.prompts_written(), 1u);
  EXPECT_EQ(f.pids.size(), 1u);

  manager.stop_agent_shells();
  EXPECT_FALSE(manager.has_agent("task-two"));
  expect_gone(f.pids.at(0));
  // After the exit's stop no send starts another agent.
  EXPECT_EQ(manager.send_msg(again).error().text(), kSendRefused);
  EXPECT_EQ(f.pids.size(), 1u);
}

TEST(SessionManager, AnAgentThatCannotStartKeepsThePromptAndTheReasonInTheHistory) {
  testing::TempDir dir;
  auto sessions = dir.path() / "sessions";
  std::filesystem::create_directories(sessions);
  SessionManagerOptions options;
  options.index = store::SessionIndexStore::create(
      {.sessions_dir = [sessions]() -> Result<std::filesystem::path> { return sessions; }});
  events::SessionLogs logs(sessions);
  options.logs = &logs;
  options.start_agent = [](const store::SessionIndexItem&, harness::LocalAgentOptions)
      -> Result<std::shared_ptr<harness::LocalAgent>> { return fail("couldn't start pi"); };
  SessionManager manager(std::move(options));
  SendRequest send;
  send.session_id = "task-three";
  send.prompt = "Keep me.";
  send.cwd = dir.path().string();
  send.is_new_session = true;

  auto failed = manager.send_msg(send);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "couldn't start pi");
  EXPECT_FALSE(manager.has_agent("task-three"));
  auto lines = log_lines(*logs.session_log_path("task-three"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["payload"]["type"], "user_message");
  EXPECT_EQ(lines[0]["payload"]["text"], "Keep me.");
  EXPECT_EQ(lines[1]["payload"]["type"], "error");
  EXPECT_TRUE(lines[1]["payload"]["fatal"].get<bool>());
}

}  // namespace
}  // namespace quorvel::session
