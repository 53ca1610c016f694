// The session manager driving the real pinned pi against the mock model
// server: a new session's row, its agent, a prompt whose streamed events are
// emitted and (all but the live-only kinds) stored, the status going to
// completed, and stops after which neither the agent nor its shell group is
// left. Also the fence checked right before the prompt reaches the agent,
// and follow-ups queued during a turn: delivered in order after it, or
// settled with an error when the agent stops first.
#include "session/session_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/hash.h"
#include "base/log.h"
#include "harness/desk.h"
#include "harness/extension_bundle.h"
#include "harness/process_identity.h"
#include "harness/session_driver.h"
#include "real_pi_fixture.h"
#include "session/idle_watch.h"
#include "session/session_title.h"
#include "store/session_index_updates.h"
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
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<store::SessionIndexStore> index;
  std::unique_ptr<events::SessionLogs> logs;
  std::mutex lines_mutex;
  std::vector<std::string> written;  // every line that reached pi's stdin
  std::vector<pid_t> pids;
  // Runs on an agent's event thread as its loop ends, before the end is
  // reported.
  std::function<void()> before_child_released;
  // Last, so that it is destroyed first: an agent's reader thread can still
  // be settling its session, through the logs and the index, until it stops.
  runtime::Runtime runtime;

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
    options.runtime = &runtime;
    options.start_agent = [this](const AgentStart& start_request,
                                 harness::LocalAgentOptions agent_options)
        -> Result<std::shared_ptr<harness::LocalAgent>> {
      const auto& row = start_request.row;
      agent_options.on_written = [this](std::string_view line) {
        std::lock_guard lock(lines_mutex);
        written.emplace_back(line);
      };
      agent_options.release_child_state = [this,
                                           inner = std::move(agent_options.release_child_state)] {
        if (before_child_released) before_child_released();
        if (inner) inner();
      };
      auto agent = QV_TRY(
          harness::fixture::start_agent(runtime, home, row.session_id, std::move(agent_options)));
      {
        std::lock_guard lock(lines_mutex);
        pids.push_back(agent->pid());
      }
      harness::SessionStart start;
      start.model = model;
      start.host_notice = [](std::string) -> Result<void> { return ok(); };
      start.retire = start_request.retire_failed_start;
      QV_TRY(harness::drive_pi_session(agent, start));
      return agent;
    };
    return options;
  }
  // The model the starts ask pi for.
  harness::ModelChoice model = harness::fixture::mock_model();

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

// A preparation's answer; an error fails the test.
bool answer(const Result<bool>& prepared) {
  EXPECT_TRUE(prepared) << prepared.error().chain();
  return prepared && *prepared;
}

void expect_gone(pid_t pid) {
  auto gone = harness::inspect_process(pid);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(!*gone || (*gone)->zombie);
  EXPECT_FALSE(*harness::shell_group_alive(pid));
}

TEST(SessionManager, ANewSessionRunsItsPromptStoresAndEmitsEveryEventAndStopsClean) {
  Fixture f(script_of_one_answer());
  auto manager_ptr = SessionManager::create(f.options());
  auto& manager = *manager_ptr;

  auto reply = manager.send_msg(f.new_send("task-one", "Say hello."));
  ASSERT_TRUE(reply) << reply.error().chain();
  ASSERT_TRUE(reply->snapshot);
  EXPECT_FALSE(reply->queued);
  EXPECT_EQ((*reply->snapshot)["sessionId"], "task-one");
  EXPECT_EQ((*reply->snapshot)["cwd"], f.home.repo().string());
  EXPECT_EQ((*reply->snapshot)["title"], "Say hello.");
  // The snapshot carries the stored prompt.
  ASSERT_FALSE((*reply->snapshot)["events"].empty());
  EXPECT_EQ((*reply->snapshot)["events"][0]["payload"]["type"], "user_message");
  ASSERT_TRUE(f.recorder->wait_for("session_status", "status", "completed"));

  // The row's turn completed, and its status went through in_progress.
  auto row = f.index->find_session_item("task-one");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, store::SessionStatus::Completed);
  ASSERT_TRUE((*row)->stop);
  EXPECT_EQ((*row)->stop->status, store::TurnStopStatus::Success);
  EXPECT_EQ((*row)->model, "mock/mock-model");
  auto statuses = f.recorder->named("session_status");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front()["status"], "in_progress");

  // Every stored event was emitted, in the log's order, numbered upward; the
  // prompt is stored first and the streamed answer is there whole, but no
  // delta is kept.
  auto path = f.logs->session_log_path("task-one");
  ASSERT_TRUE(path);
  auto stored = log_lines(*path);
  auto emitted = f.recorder->named("agent_event");
  ASSERT_FALSE(stored.empty());
  const std::set<std::string> live_only = {"delta", "usage_update", "model_request_started",
                                           "context_breakdown"};
  std::vector<json> emitted_kept;
  bool deltas = false;
  std::string streamed;
  for (auto& event : emitted) {
    auto type = event["payload"]["type"].get<std::string>();
    deltas = deltas || type == "delta";
    if (type == "delta" && event["payload"]["delta"] == "text_delta")
      streamed += event["payload"]["text"].get<std::string>();
    if (!live_only.contains(type)) emitted_kept.push_back(event);
  }
  EXPECT_TRUE(deltas);
  // Joined for display, the streamed pieces lose nothing and keep their order;
  // the first goes out alone, without waiting for the next ones.
  EXPECT_EQ(streamed, kAnswer);
  for (auto& event : emitted) {
    if (event["payload"]["type"] != "delta" || event["payload"]["delta"] != "text_delta") continue;
    EXPECT_LT(event["payload"]["text"].get<std::string>().size(), kAnswer.size());
    break;
  }
  ASSERT_EQ(emitted_kept, stored);
  for (auto& line : stored)
    EXPECT_FALSE(live_only.contains(line["payload"]["type"].get<std::string>()));
  // The status event carries the row's time and stop.
  auto last_status = f.recorder->named("session_status").back();
  EXPECT_EQ(last_status["modified"], (*row)->modified);
  EXPECT_EQ(last_status["stop"]["status"], "success");
  for (std::size_t i = 1; i < stored.size(); ++i)
    EXPECT_LT(stored[i - 1]["seq"].get<std::uint64_t>(), stored[i]["seq"].get<std::uint64_t>());
  EXPECT_NE(stored.front().dump().find("Say hello."), std::string::npos);
  EXPECT_NE(testing::read_file(*path).find(kAnswer), std::string::npos);

  // A send to a session that was never created is refused.
  auto unknown = f.new_send("task-none", "Hi");
  unknown.is_new_session = false;
  EXPECT_EQ(manager.send_msg(unknown).error().text(), kNoSuchSession);

  // The live agent's writer holds the log open; its end closes it.
  EXPECT_EQ(testing::open_descriptors_of(*path), 1u);
  ASSERT_TRUE(manager.stop_session("task-one"));
  EXPECT_FALSE(manager.has_agent("task-one"));
  expect_gone(f.pids.at(0));
  EXPECT_TRUE(testing::wait_until([&] { return testing::open_descriptors_of(*path) == 0; }));
  // The fence opens again: stopping is not deleting.
  EXPECT_FALSE(manager.check_send_fence("task-one").closed);
}

TEST(SessionManager, AnInterruptBeforeDeliveryStopsTheSendAndTheExitStopsEveryAgent) {
  Fixture f(script_of_one_answer());
  bool interrupt_next = true;
  auto options = f.options();
  SessionManager* manager_ptr = nullptr;
  options.before_delivery = [&](std::string_view id) {
    if (std::exchange(interrupt_next, false)) {
      ASSERT_TRUE(manager_ptr->interrupt_session(id));
    }
  };
  auto shared = SessionManager::create(std::move(options));
  auto& manager = *shared;
  manager_ptr = &manager;

  // The interrupt lands after the agent started, before the prompt is written.
  auto stopped = manager.send_msg(f.new_send("task-two", "Do not run this."));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "This send was stopped before it reached the agent");
  EXPECT_EQ(f.prompts_written(), 0u);
  ASSERT_TRUE(manager.has_agent("task-two"));

  // The next send gets a fresh generation and runs on the same agent.
  auto again = f.new_send("task-two", "Say hello.");
  again.is_new_session = false;
  ASSERT_TRUE(manager.send_msg(again));
  ASSERT_TRUE(f.recorder->wait_for("session_status", "status", "completed"));
  EXPECT_EQ(f.prompts_written(), 1u);
  EXPECT_EQ(f.pids.size(), 1u);

  manager.stop_agent_shells();
  EXPECT_FALSE(manager.has_agent("task-two"));
  expect_gone(f.pids.at(0));
  // After the exit's stop no send starts another agent.
  EXPECT_EQ(manager.send_msg(again).error().text(), kTaskClosed);
  EXPECT_EQ(f.pids.size(), 1u);
}

std::vector<json> prompts_of(Fixture& f) {
  std::lock_guard lock(f.lines_mutex);
  std::vector<json> prompts;
  for (auto& line : f.written) {
    auto parsed = json::parse(line);
    if (parsed.value("type", "") == "prompt") prompts.push_back(parsed);
  }
  return prompts;
}

std::vector<json> stored_of_type(Fixture& f, std::string_view id, std::string_view type) {
  std::vector<json> found;
  for (auto& line : log_lines(*f.logs->session_log_path(id)))
    if (line["payload"]["type"] == type) found.push_back(line["payload"]);
  return found;
}

TEST(SessionManager, PromptsSentDuringATurnWaitAndFollowItInOrderOrAreTakenBack) {
  // The first answer holds its turn open for a while; the second answers the follow-up.
  Fixture f(json::array({{{"text", "Working on it, slowly."},
                          {"chunks", 2},
                          {"stall", {{"seconds", 4}, {"afterChunks", 1}}}},
                         {{"text", "The follow-up is done."}}}));
  auto manager = SessionManager::create(f.options());
  ASSERT_TRUE(manager->send_msg(f.new_send("task-q", "First.")));

  auto next = [&](std::string prompt) {
    auto send = f.new_send("task-q", std::move(prompt));
    send.is_new_session = false;
    return manager->send_msg(send);
  };
  auto second = next("Second.");
  ASSERT_TRUE(second) << second.error().chain();
  ASSERT_TRUE(second->queued);
  EXPECT_FALSE(second->snapshot);
  EXPECT_EQ(second->queued->text, "Second.");
  EXPECT_EQ(second->queued->session_id, "task-q");
  EXPECT_EQ(send_outcome_json(*second)["queued"]["id"], second->queued->id);
  auto third = next("Third.");
  ASSERT_TRUE(third && third->queued);
  // Without an id the newest is taken back; an unknown id takes nothing.
  EXPECT_FALSE(manager->cancel_queued("task-q", std::string("no-such-id")));
  auto cancelled = manager->cancel_queued("task-q", std::nullopt);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->id, third->queued->id);
  EXPECT_EQ(manager->flush_queued_now("task-q", third->queued->id).error().text(),
            "no queued prompt " + third->queued->id);

  // The second prompt follows the first turn, settled once; both turns complete.
  ASSERT_TRUE(f.recorder->wait_for("queued_settled", "id", second->queued->id));
  ASSERT_TRUE(f.recorder->wait_for("session_status", "status", "completed", 2));
  EXPECT_EQ(f.recorder->named("queued_settled").size(), 1u);
  auto prompts = prompts_of(f);
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1]["message"], "Second.");
  EXPECT_EQ(prompts[1]["streamingBehavior"], "followUp");
  auto users = stored_of_type(f, "task-q", "user_message");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["text"], "First.");
  EXPECT_FALSE(users[0]["queued"].get<bool>());
  EXPECT_EQ(users[1]["text"], "Second.");
  EXPECT_TRUE(users[1]["queued"].get<bool>());
  EXPECT_TRUE(stored_of_type(f, "task-q", "error").empty());
}

TEST(SessionManager, AFollowUpSentNowSteersTheTurnAndOnesStillQueuedAtTheStopAreSettled) {
  Fixture f(json::array({{{"text", "A long answer."},
                          {"chunks", 2},
                          {"stall", {{"seconds", 60}, {"afterChunks", 1}}}}}));
  auto manager = SessionManager::create(f.options());
  ASSERT_TRUE(manager->send_msg(f.new_send("task-s", "Start.")));
  auto next = [&](std::string prompt) {
    auto send = f.new_send("task-s", std::move(prompt));
    send.is_new_session = false;
    return manager->send_msg(send);
  };
  auto kept = next("Kept in the queue.");
  auto now = next("Right now.");
  ASSERT_TRUE(kept && kept->queued && now && now->queued);

  // Sent at once, out of order: it steers the open turn.
  ASSERT_TRUE(manager->flush_queued_now("task-s", now->queued->id));
  ASSERT_TRUE(f.recorder->wait_for("queued_settled", "id", now->queued->id));
  auto prompts = prompts_of(f);
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1]["message"], "Right now.");
  EXPECT_EQ(prompts[1]["streamingBehavior"], "steer");

  // The stop comes before the turn ends: the prompt still queued is settled
  // and its failure is in the history, and it never reaches the agent.
  ASSERT_TRUE(manager->stop_session("task-s"));
  ASSERT_TRUE(f.recorder->wait_for("queued_settled", "id", kept->queued->id));
  EXPECT_EQ(prompts_of(f).size(), 2u);
  auto errors = stored_of_type(f, "task-s", "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "This message could not be sent: the agent stopped.");
  EXPECT_FALSE(errors[0]["fatal"].get<bool>());
  // The interrupted turn ends as completed, with an aborted stop.
  ASSERT_TRUE(f.recorder->wait_for("session_status", "status", "completed"));
  auto row = f.index->find_session_item("task-s");
  ASSERT_TRUE(row && *row && (*row)->stop);
  EXPECT_EQ((*row)->stop->stop_reason, "aborted");
  EXPECT_EQ(manager->flush_queued_now("task-s", kept->queued->id).error().text(), kNotRunning);
}

TEST(SessionManager, APreparedAgentTakesTheFirstSendAndAnUnusedOneMakesWayForTheNext) {
  Fixture f(
      json::array({{{"text", "A is open."}}, {{"text", "B is open."}}, {{"text", "B again."}}}));
  auto manager = SessionManager::create(f.options());
  ASSERT_TRUE(manager->send_msg(f.new_send("task-a", "Open A.")));
  ASSERT_TRUE(f.recorder->wait_for("session_status", "status", "completed", 1));
  ASSERT_TRUE(manager->send_msg(f.new_send("task-b", "Open B.")));
  ASSERT_TRUE(f.recorder->wait_for("session_status", "status", "completed", 2));
  ASSERT_TRUE(manager->stop_session("task-a"));
  ASSERT_TRUE(manager->stop_session("task-b"));
  PrepareRequest a;
  a.session_id = "task-a";
  a.model = "mock/mock-model";
  PrepareRequest b = a;
  b.session_id = "task-b";
  PrepareRequest none = a;
  none.session_id = "task-none";

  // Only a known session without a running agent is prepared, once.
  EXPECT_FALSE(answer(manager->prepare_session(none)));
  ASSERT_TRUE(answer(manager->prepare_session(a)));
  EXPECT_TRUE(manager->has_agent("task-a"));
  EXPECT_EQ(manager->prepared_session(), "task-a");
  EXPECT_FALSE(answer(manager->prepare_session(a)));
  ASSERT_EQ(f.pids.size(), 3u);
  const pid_t prepared_a = f.pids.back();

  // Preparing B stops A's agent, which never got a prompt.
  ASSERT_TRUE(answer(manager->prepare_session(b)));
  EXPECT_EQ(manager->prepared_session(), "task-b");
  EXPECT_FALSE(manager->has_agent("task-a"));
  EXPECT_EQ(manager->retiring_count("task-a"), 0u);
  expect_gone(prepared_a);

  // The first send to B finds its agent: nothing new starts, the slot empties.
  auto send = f.new_send("task-b", "Again.");
  send.is_new_session = false;
  ASSERT_TRUE(manager->send_msg(send));
  ASSERT_TRUE(f.recorder->wait_for("session_status", "status", "completed", 3));
  EXPECT_EQ(f.pids.size(), 4u);
  EXPECT_FALSE(manager->prepared_session());
  // A closed fence refuses a preparation with its sentence.
  manager->close_send_fence("task-a", true);
  EXPECT_EQ(manager->prepare_session(a).error().text(), kTaskClosed);
}

// A stop whose wait for the agent's last events runs out stays registered,
// and the session's agent is not prepared meanwhile; the end of the agent's
// loop retires it, with no send or stop of the user's.
TEST(SessionManager, AStopLeftUnfinishedIsRetiredWhenTheAgentsLoopEnds) {
  Fixture f(script_of_one_answer());
  std::mutex held_mutex;
  std::condition_variable held_signal;
  bool released = false;
  f.before_child_released = [&] {
    std::unique_lock lock(held_mutex);
    held_signal.wait(lock, [&] { return released; });
  };
  auto options = f.options();
  options.writer_wait = 300ms;
  auto manager = SessionManager::create(std::move(options));
  ASSERT_TRUE(manager->send_msg(f.new_send("task-r", "Say hello.")));
  ASSERT_TRUE(f.recorder->wait_for("session_status", "status", "completed"));

  auto stopped = manager->stop_session("task-r");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), kWriterUnclean);
  EXPECT_EQ(manager->retiring_count("task-r"), 1u);
  PrepareRequest prepare;
  prepare.session_id = "task-r";
  prepare.model = "mock/mock-model";
  EXPECT_FALSE(answer(manager->prepare_session(prepare)));

  {
    std::lock_guard lock(held_mutex);
    released = true;
  }
  held_signal.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (manager->retiring_count("task-r") > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(manager->retiring_count("task-r"), 0u);
  EXPECT_TRUE(answer(manager->prepare_session(prepare)));
  EXPECT_EQ(f.pids.size(), 2u);
  manager->stop_agent_shells();
}

// A preparation stops another session's unused prepared agent, but not while
// a question or card of that agent waits for the user; preparations and
// sends forget the session's quiet clock, so no agent runs on an old one.
TEST(SessionManager,
     AnUnusedAgentWithADialogWaitingIsKeptAndPreparationsAndSendsForgetQuietClocks) {
  Fixture f(script_of_one_answer());
  auto manager = SessionManager::create(f.options());
  auto& watch = application_idle_watch();
  watch.set_hooks({});
  auto draft = [&](std::string id) {
    PrepareRequest request;
    request.session_id = std::move(id);
    request.model = "mock/mock-model";
    request.draft_project = f.home.repo().string();
    return request;
  };
  const auto now = std::chrono::steady_clock::now();
  // A's prepared agent is quiet: a pass starts its clock, which a stop leaves.
  ASSERT_TRUE(answer(manager->prepare_session(draft("quiet-a"))));
  watch.run_pass(*manager, now);
  ASSERT_EQ(watch.quiet_clock_count(), 1u);
  ASSERT_TRUE(manager->stop_session("quiet-a"));
  ASSERT_EQ(watch.quiet_clock_count(), 1u);
  // Prepared again, A is quiet only from now on.
  ASSERT_TRUE(answer(manager->prepare_session(draft("quiet-a"))));
  EXPECT_EQ(watch.quiet_clock_count(), 0u);
  watch.run_pass(*manager, now);
  ASSERT_EQ(watch.quiet_clock_count(), 1u);

  // A question of A's agent waits: preparing B leaves A's agent alone.
  harness::DeskInputs inputs;
  inputs.session_id = "quiet-a";
  auto desk = std::make_shared<harness::Desk>(std::move(inputs));
  const auto generation = harness::register_desk(desk);
  harness::PendingDialog question;
  question.tool_use_id = "call-1";
  question.method = "input";
  ASSERT_TRUE(desk->register_pending_dialog("q-1", std::move(question)));
  ASSERT_TRUE(answer(manager->prepare_session(draft("quiet-b"))));
  EXPECT_TRUE(manager->has_agent("quiet-a"));
  EXPECT_EQ(manager->prepared_session(), "quiet-b");
  (void)desk->take_pending("q-1");
  harness::remove_desk("quiet-a", generation);

  // Preparing C stops B's agent, never used, and forgets B's clock.
  watch.run_pass(*manager, now);
  ASSERT_EQ(watch.quiet_clock_count(), 2u);
  ASSERT_TRUE(answer(manager->prepare_session(draft("quiet-c"))));
  EXPECT_FALSE(manager->has_agent("quiet-b"));
  EXPECT_TRUE(manager->has_agent("quiet-a"));
  EXPECT_EQ(watch.quiet_clock_count(), 1u);

  // A send to A forgets its clock too: it is quiet again only after it.
  auto send = f.new_send("quiet-a", "Hello.");
  ASSERT_TRUE(manager->send_msg(send));
  EXPECT_EQ(watch.quiet_clock_count(), 0u);
  manager->stop_agent_shells();
}

TEST(SessionManager, AWorkingSessionHoldsTheWorkspaceGateAndIsNotTakenForAWorkspaceChange) {
  Fixture f(json::array({{{"text", "A long answer."},
                          {"chunks", 2},
                          {"stall", {{"seconds", 60}, {"afterChunks", 1}}}}}));
  auto options = f.options();
  SessionManager* raw = nullptr;
  bool gate_free_during_send = true;
  options.before_delivery = [&](std::string_view) {
    gate_free_during_send = raw->try_hold_task_activity() != nullptr;
  };
  bool workflow_running = false;
  options.workflow_holds_chat = [&](std::string_view) { return workflow_running; };
  auto manager = SessionManager::create(std::move(options));
  raw = manager.get();
  ASSERT_TRUE(manager->send_msg(f.new_send("task-w", "Start.")));
  EXPECT_FALSE(gate_free_during_send);
  ASSERT_TRUE(f.recorder->wait_for("session_status", "status", "in_progress"));

  // A turn runs: the session cannot be taken, but nothing holds the gate.
  EXPECT_FALSE(manager->take_idle_sessions({"task-w"}));
  EXPECT_TRUE(manager->has_agent("task-w"));
  EXPECT_TRUE(manager->try_hold_task_activity());

  ASSERT_TRUE(manager->interrupt_session("task-w"));
  ASSERT_TRUE(f.recorder->wait_for("session_status", "status", "completed"));
  auto taken = manager->take_idle_sessions({"task-other", "task-w"});
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ(taken->front().first, "task-w");
  EXPECT_FALSE(manager->has_agent("task-w"));
  ASSERT_TRUE(manager->retire_taken(taken->front().second));
  EXPECT_EQ(manager->retiring_count("task-w"), 0u);
  expect_gone(f.pids.at(0));

  // A workflow holding the chat refuses prompts, but not its own commands.
  workflow_running = true;
  auto held = f.new_send("task-w", "Hello?");
  held.is_new_session = false;
  EXPECT_EQ(manager->send_msg(held).error().text(), kWorkflowHoldsChat);
  auto fresh = f.new_send("task-new", "Hello?");
  EXPECT_EQ(manager->send_msg(fresh).error().text(), kWorkflowHoldsChat);
  EXPECT_FALSE(*f.index->find_session_item("task-new"));
  EXPECT_EQ(f.pids.size(), 1u);
}

// A failed start leaves the prompt and the start's one error, also when its
// agent reported its end before the start gave up.
TEST(SessionManager, AnAgentThatCannotStartKeepsThePromptAndTheReasonInTheHistory) {
  using Start = std::function<Result<std::shared_ptr<harness::LocalAgent>>(
      const AgentStart&, harness::LocalAgentOptions)>;
  const std::vector<std::pair<std::string, Start>> starts = {
      {"task-three",
       [](const AgentStart&, harness::LocalAgentOptions)
           -> Result<std::shared_ptr<harness::LocalAgent>> { return fail("couldn't start pi"); }},
      {"task-four",
       [](const AgentStart&, harness::LocalAgentOptions agent_options)
           -> Result<std::shared_ptr<harness::LocalAgent>> {
         agent_options.on_ended(
             harness::ProcessEnded{.exit_text = "exit status 14", .exit_code = 14});
         return fail("couldn't start pi");
       }},
  };
  for (const auto& [id, start] : starts) {
    testing::TempDir dir;
    auto sessions = dir.path() / "sessions";
    std::filesystem::create_directories(sessions);
    SessionManagerOptions options;
    options.index = store::SessionIndexStore::create(
        {.sessions_dir = [sessions]() -> Result<std::filesystem::path> { return sessions; }});
    events::SessionLogs logs(sessions);
    options.logs = &logs;
    options.start_agent = start;
    auto manager = SessionManager::create(std::move(options));
    SendRequest send;
    send.session_id = id;
    send.prompt = "Keep me.";
    send.cwd = dir.path().string();
    send.is_new_session = true;

    auto failed = manager->send_msg(send);
    ASSERT_FALSE(failed) << id;
    EXPECT_EQ(failed.error().text(), "couldn't start pi");
    EXPECT_FALSE(manager->has_agent(id));
    auto lines = log_lines(*logs.session_log_path(id));
    ASSERT_EQ(lines.size(), 2u) << id;
    EXPECT_EQ(lines[0]["payload"]["type"], "user_message");
    EXPECT_EQ(lines[0]["payload"]["text"], "Keep me.");
    EXPECT_EQ(lines[1]["payload"]["type"], "error");
    EXPECT_EQ(lines[1]["payload"]["message"], "couldn't start pi");
    EXPECT_TRUE(lines[1]["payload"]["fatal"].get<bool>());
  }
}

// The refusals of a send that come before anything is changed: a cloud
// task only in its isolated mode, new or continued; a start commit only for a
// new cloud task; a missing agent named as the user knows it.
TEST(SessionManager, SendsACloudTaskCannotTakeAreRefusedBeforeAnythingChanges) {
  testing::TempDir dir;
  auto sessions = dir.path() / "sessions";
  std::filesystem::create_directories(sessions);
  SessionManagerOptions options;
  options.index = store::SessionIndexStore::create(
      {.sessions_dir = [sessions]() -> Result<std::filesystem::path> { return sessions; }});
  events::SessionLogs logs(sessions);
  options.logs = &logs;
  bool started = false;
  options.start_agent =
      [&](const AgentStart&,
          harness::LocalAgentOptions) -> Result<std::shared_ptr<harness::LocalAgent>> {
    started = true;
    return fail("not started here");
  };
  options.prepare_sandbox = [](std::string_view, const std::string&,
                               const std::optional<std::string>&) -> Result<std::string> {
    return fail("no sandbox here");
  };
  bool sandbox_agent_found = true;
  options.agent_available = [&](const events::HarnessKind& harness) {
    return !harness.is_pi_sandbox() || sandbox_agent_found;
  };
  auto index = options.index;
  auto manager = SessionManager::create(std::move(options));
  store::SessionIndexItem row;
  row.session_id = "cloud-kept";
  row.harness = events::HarnessKind::pi_sandbox();
  row.cwd = dir.path().string();
  row.project_path = dir.path().string();
  row.model = "mock/mock-model";
  row.permission_mode = store::PermissionMode::kBypassPermissions;
  ASSERT_TRUE(store::insert_session_item(*index, row));

  const auto send = [&](std::string id, events::HarnessKind harness, store::PermissionMode mode,
                        bool is_new, std::optional<std::string> commit,
                        std::optional<std::string> checkout = {}, bool use_worktree = false) {
    SendRequest request;
    request.checkout = std::move(checkout);
    request.use_worktree = use_worktree;
    request.session_id = std::move(id);
    request.prompt = "Go on.";
    request.harness = std::move(harness);
    request.model = "mock/mock-model";
    request.permission_mode = mode;
    request.cwd = dir.path().string();
    request.is_new_session = is_new;
    request.start_commit = std::move(commit);
    return manager->send_msg(request);
  };
  using Mode = store::PermissionMode;
  const auto cloud = events::HarnessKind::pi_sandbox();
  const auto local = events::HarnessKind::pi();
  struct Case {
    const char* name;
    Result<SendOutcome> outcome;
    std::string refusal;
  };
  const std::string commit(40, 'a');
  Case cases[] = {
      {"a continued cloud task in auto", send("cloud-kept", cloud, Mode::kAuto, false, {}),
       "DUVI Zuzured requires its isolated autonomy mode"},
      {"a new cloud task in manual", send("cloud-new", cloud, Mode::kManual, true, {}),
       "DUVI Zuzured requires its isolated autonomy mode"},
      {"a start commit for a continued cloud task",
       send("cloud-kept", cloud, Mode::kBypassPermissions, false, commit),
       "only a new sandbox task can start from a commit"},
      {"a start commit for a local session", send("local-new", local, Mode::kAuto, true, commit),
       "only a new sandbox task can start from a commit"},
      {"a new cloud task in a checkout",
       send("cloud-new", cloud, Mode::kBypassPermissions, true, {}, dir.path().string()),
       "a checkout cannot start a sandbox task"},
      // The worktree option is refused first, as for a local session.
      {"a new cloud task in a checkout with the worktree option",
       send("cloud-new", cloud, Mode::kBypassPermissions, true, {}, dir.path().string(), true),
       "a checkout cannot start with the Git worktree option"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.outcome) << c.name;
    EXPECT_EQ(c.outcome.error().text(), c.refusal) << c.name;
  }
  // The mode is said first, before the session is looked up or its agent
  // is looked for.
  auto unknown_in_auto = send("cloud-none", cloud, Mode::kAuto, false, {});
  ASSERT_FALSE(unknown_in_auto);
  EXPECT_EQ(unknown_in_auto.error().text(), "DUVI Zuzured requires its isolated autonomy mode");
  sandbox_agent_found = false;
  auto missing_in_manual = send("cloud-missing", cloud, Mode::kManual, true, {});
  ASSERT_FALSE(missing_in_manual);
  EXPECT_EQ(missing_in_manual.error().text(), "DUVI Zuzured requires its isolated autonomy mode");
  auto missing = send("cloud-missing", cloud, Mode::kBypassPermissions, true, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "Sandbox isn't installed. Install it with `Sandbox tasks need a quorvel build that "
            "packages its sandbox runtime.`, then send again.");

  EXPECT_FALSE(started);
  auto kept = index->find_session_item("cloud-kept");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->permission_mode, Mode::kBypassPermissions);
  for (const char* id : {"cloud-new", "local-new", "cloud-missing"})
    EXPECT_FALSE(*index->find_session_item(id)) << id;
}

// A start that fails after pi was spawned (here pi runs another model than
// the one asked for) is retired as the session's other agents are: its pi is
// gone and nothing stays registered for the session.
TEST(SessionManager, AFailedStartIsRetiredThroughTheManager) {
  Fixture f(script_of_one_answer());
  f.model.arg = "another-model";
  f.model.id = "mock/another-model";
  ASSERT_TRUE(log::init_logging(f.dir / "logs"));
  auto manager = SessionManager::create(f.options());
  auto failed = manager->send_msg(f.new_send("task-refused", "Hello?"));
  log::flush();
  const auto logged = testing::read_file(log::log_file_path());
  log::shutdown();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "pi did not select the requested model mock/another-model. No prompt was sent.");
  EXPECT_FALSE(manager->has_agent("task-refused"));
  EXPECT_EQ(manager->retiring_count("task-refused"), 0u);
  ASSERT_EQ(f.pids.size(), 1u);
  expect_gone(f.pids[0]);
  EXPECT_NE(logged.find("task task-refused: retiring its session"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("could not retire the failed start"), std::string::npos) << logged;
}

// A reply's picture link is archived before the reply is stored, and the
// turn's end starts the classifier's reading, recorded after the turn.
TEST(SessionManager, AReplysPictureIsArchivedAndTheTurnsOutcomeIsRecordedAfterIt) {
  // A fixed place under the temporary folder, which reply pictures may
  // come from (the fixture's own folder is chosen after the script).
  const auto picture = std::filesystem::temp_directory_path() /
                       ("quorvel-chart-" + std::to_string(::getpid()) + ".png");
  // The smallest PNG: one transparent pixel.
  testing::write_file(picture,
                      *hash::base64_decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR"
                                           "42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="));
  const std::string text = "Here is the chart: ![chart](" + picture.string() + ")";
  Fixture f(json::array({{{"text", text}, {"chunks", 2}}}));
  auto options = f.options();
  const auto attachments = f.dir.path() / "attachments";
  options.attachments_dir = [&](std::string_view id) -> Result<std::filesystem::path> {
    auto folder = attachments / std::string(id);
    std::filesystem::create_directories(folder);
    return folder;
  };
  std::mutex asked_mutex;
  std::vector<std::string> asked;
  options.classify_turn = [&](const std::string& cwd, std::string_view, std::string_view prompt,
                              std::string_view reply) -> std::optional<TurnReading> {
    std::lock_guard lock(asked_mutex);
    asked.push_back(cwd + "|" + std::string(prompt) + "|" + std::string(reply));
    return TurnReading{"done", 0.8, true};
  };
  auto manager = SessionManager::create(std::move(options));
  auto reply = manager->send_msg(f.new_send("task-pictures", "Draw the chart."));
  ASSERT_TRUE(reply) << reply.error().chain();
  ASSERT_TRUE(f.recorder->wait_for("session_status", "status", "completed"));
  // The outcome comes from its own task, after the turn's end.
  bool outcome_seen = false;
  for (int i = 0; i < 200 && !outcome_seen; ++i) {
    for (auto& event : f.recorder->named("agent_event"))
      outcome_seen = outcome_seen || event["payload"]["type"] == "turn_outcome";
    if (!outcome_seen) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(outcome_seen);
  auto stored = log_lines(*f.logs->session_log_path("task-pictures"));
  std::filesystem::remove(picture);
  std::optional<json> reply_event;
  std::optional<std::size_t> completed_at, outcome_at;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    auto type = stored[i]["payload"]["type"];
    if (type == "assistant_text") reply_event = stored[i];
    if (type == "turn_completed") completed_at = i;
    if (type == "turn_outcome") outcome_at = i;
  }
  ASSERT_TRUE(reply_event);
  ASSERT_EQ((*reply_event)["payload"]["pictures"].size(), 1u);
  const auto& archived = (*reply_event)["payload"]["pictures"][0];
  EXPECT_EQ(archived["source"], picture.string());
  const std::filesystem::path copy = archived["path"].get<std::string>();
  EXPECT_EQ(copy.parent_path(), attachments / "task-pictures");
  EXPECT_TRUE(std::filesystem::is_regular_file(copy));
  ASSERT_TRUE(completed_at && outcome_at);
  EXPECT_LT(*completed_at, *outcome_at);
  EXPECT_EQ(stored[*outcome_at]["payload"]["kind"], "done");
  {
    std::lock_guard lock(asked_mutex);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], f.home.repo().string() + "|Draw the chart.|" + text);
  }
  ASSERT_TRUE(manager->stop_session("task-pictures"));
}

// The title run: one short pi run against the mock model server, whose
// answer to the title prompt is stored as the row's title and announced.
TEST(SessionTitles, ANewSessionsTitleComesFromOneShortRunOfPi) {
  Fixture f(json::array());
  store::SessionIndexItem row;
  row.session_id = "task-title";
  row.harness = events::HarnessKind::pi();
  row.cwd = f.home.repo().string();
  row.project_path = row.cwd;
  row.title = "Fix the login redirect when";
  row.model = "mock/mock-model";
  row.created = row.modified = "2026-01-01T00:00:00.000Z";
  ASSERT_TRUE(store::insert_session_item(*f.index, row));
  static harness::ExtensionInstaller bundle;
  TitleRunner runner{f.home.app(),
                     kTitleRunLimit,
                     harness::fixture::pi_base_environment(f.home),
                     *bundle.install(f.home.app()),
                     {}};
  TitleJob job{"task-title", events::HarnessKind::pi(),
               "Fix the login redirect when the session has expired", row.cwd};
  generate_session_title(job, runner, *f.index, f.recorder.get());
  EXPECT_EQ((*f.index->find_session_item("task-title"))->title,
            "Titled Fix the login redirect when");
  auto announced = f.recorder->named("session_title");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0],
            (json{{"sessionId", "task-title"}, {"title", "Titled Fix the login redirect when"}}));

  // A session deleted meanwhile (no row) gets nothing; a missing folder
  // fails before pi runs.
  job.session_id = "task-gone";
  generate_session_title(job, runner, *f.index, f.recorder.get());
  job.session_id = "task-title";
  job.cwd = (f.dir.path() / "missing").string();
  generate_session_title(job, runner, *f.index, f.recorder.get());
  EXPECT_EQ(f.recorder->named("session_title").size(), 1u);
}

}  // namespace
}  // namespace quorvel::session
