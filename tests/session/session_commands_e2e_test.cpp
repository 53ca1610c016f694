// The session commands against live sessions of the real pinned pi (on the
// mock model server): the idle watch stops a quiet agent only once its ten
// minutes are up; a fork waits for the running turn; rewinding and deleting
// stop the agent before its files change; subagent controls with ids the
// host never issued are refused before anything reaches the agent.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "harness/process_identity.h"
#include "harness/session_driver.h"
#include "harness/subagent_control.h"
#include "real_pi_fixture.h"
#include "session/history_commands.h"
#include "session/idle_watch.h"
#include "session/session_manager.h"
#include "session/session_worktree_commands.h"
#include "session/subagent_commands.h"
#include "store/session_events.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::session {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Collects the status strings of session status events, so that a test can block until a status
// has come up a given number of times. The emitting side and the waiting test share the list, so
// both take the mutex.
class StatusRecorder final : public pi::EventEmitter {
 public:
  Result<void> emit(std::string_view event, std::string_view payload) override {
    {
      std::lock_guard lock(mutex_);
      // Other events are dropped unparsed. A status payload must be JSON with a string under
      // "status", since a null would throw on its conversion to std::string.
      if (event == kSessionStatusEvent) statuses_.push_back(json::parse(payload)["status"]);
    }
    // The lock's scope has ended by now, so a woken waiter can take the mutex without running into
    // this thread still holding it.
    changed_.notify_all();
    return ok();
  }
  // `count` is a total since the recorder was made, not since this call, so the end of a session's
  // second turn is awaited with 2. A total already reached answers at once; after 120 seconds
  // without it the result is false. Session ids are not kept, so the statuses of different
  // sessions would add up.
  bool wait_for(const std::string& status, std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 120s, [&] {
      return static_cast<std::size_t>(std::count(statuses_.begin(), statuses_.end(), status)) >=
             count;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> statuses_;
};

// Joins a scripted model server, an agent home and a manager whose agents run in that home. The
// callbacks capture `this`, so the object must stay where it was built. `manager` is declared
// after the runtime, the mutex and the counters its callbacks use, and is therefore released
// before them.
struct Fixture {
  testing::TempDir dir;
  std::unique_ptr<harness::fixture::ModelServer> server;
  harness::fixture::PiHome home{dir.path(), testing::test_home()};
  runtime::Runtime runtime;
  std::shared_ptr<StatusRecorder> recorder = std::make_shared<StatusRecorder>();
  // Guards `pids`, `prompts` and `trashed`, which the callbacks change.
  std::mutex mutex;
  // One entry per started agent process, in start order: index 0 is the first agent, index 1 the
  // one that a prompt started after the first was stopped.
  std::vector<pid_t> pids;
  std::size_t prompts = 0;
  std::shared_ptr<SessionManager> manager;
  SessionCommandHooks hooks;
  std::vector<fs::path> trashed;

  // Throws on a failed setup because gtest's ASSERT macros cannot be used in a constructor; gtest
  // reports the exception as the test's failure.
  explicit Fixture(const json& script) {
    auto started = harness::fixture::ModelServer::start(testing::source_dir(), script, dir.path());
    if (!started) throw std::runtime_error(started.error().chain());
    server = std::move(*started);
    // The home is prepared with the server's base URL, so the server has to be up first.
    if (!harness::fixture::prepare_home(home, server->base_url()))
      throw std::runtime_error("could not prepare the home");
    fs::create_directories(dir.path() / "trash");
    // Stands in for the desktop Trash. The number in front is the count of earlier moves, so two
    // files named "a.jsonl" end up as "0-a.jsonl" and "1-a.jsonl" instead of one replacing the
    // other. A failed rename becomes the hook's error and records nothing.
    hooks.move_to_trash = [this](const fs::path& path) -> Result<void> {
      std::lock_guard lock(mutex);
      auto into =
          dir.path() / "trash" / (std::to_string(trashed.size()) + "-" + path.filename().string());
      std::error_code error;
      fs::rename(path, into, error);
      if (error) return fail(error.message());
      trashed.push_back(into);
      return ok();
    };

    SessionManagerOptions options;
    options.emitter = recorder;
    options.runtime = &runtime;
    options.start_agent = [this](const AgentStart& start_request,
                                 harness::LocalAgentOptions agent_options)
        -> Result<std::shared_ptr<harness::LocalAgent>> {
      // Counts the lines whose type is "prompt"; a line without a type reads as "" and is passed
      // over.
      agent_options.on_written = [this](std::string_view line) {
        std::lock_guard lock(mutex);
        if (json::parse(line).value("type", "") == "prompt") ++prompts;
      };
      auto agent = QV_TRY(harness::fixture::start_agent(runtime, home, start_request.row.session_id,
                                                        std::move(agent_options)));
      {
        std::lock_guard lock(mutex);
        // Noted before the session is driven, so the process is listed even if that next step
        // fails.
        pids.push_back(agent->pid());
      }
      harness::SessionStart start;
      start.model = harness::fixture::mock_model();
      start.host_notice = [](std::string) -> Result<void> { return ok(); };
      QV_TRY(harness::drive_pi_session(agent, start));
      return agent;
    };
    options.worktree_names = worktree_names_of({});
    manager = SessionManager::create(std::move(options));
  }

  // Success does not mean that the turn is over: a test that needs its end waits on the recorder
  // afterwards.
  Result<SendOutcome> send(const std::string& id, const std::string& prompt, bool is_new,
                           bool use_worktree = false) {
    SendRequest send;
    send.use_worktree = use_worktree;
    send.session_id = id;
    send.prompt = prompt;
    send.model = "mock/mock-model";
    send.cwd = home.repo().string();
    send.is_new_session = is_new;
    return manager->send_msg(send);
  }

  pid_t pid(std::size_t i) {
    std::lock_guard lock(mutex);
    return pids.at(i);
  }
  std::size_t prompts_written() {
    std::lock_guard lock(mutex);
    return prompts;
  }
};

// A zombie counts as gone: the process has ended and just keeps its table entry until its parent
// collects it. A failed inspection fails the test and leaves this helper early, but not the test
// that called it.
void expect_gone(pid_t pid) {
  auto gone = harness::inspect_process(pid);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(!*gone || (*gone)->zombie);
}

// Each user message overwrites the one before, so the last in log order remains. The result is
// empty when the log has none, or when it cannot be read, which fails the test too.
std::string last_prompt_id(const std::string& session_id) {
  auto events = store::read_session_events(session_id);
  EXPECT_TRUE(events);
  std::string id;
  for (const auto& event : events ? *events : std::vector<events::AgentEvent>{})
    if (std::holds_alternative<events::payload::UserMessage>(event.payload)) id = event.id;
  return id;
}

fs::path home_log(Fixture& f, const std::string& session_id) {
  return f.home.app() / "sessions" / (session_id + ".jsonl");
}

// The watch gets the time as an argument, so the test passes invented times and never waits out
// the ten minutes.
TEST(SessionCommandsLive, TheIdleWatchStopsAQuietAgentOnceItsTenMinutesAreUp) {
  Fixture f(json::array({{{"text", "Done."}}}));
  ASSERT_TRUE(f.send("task-idle", "Say done.", true));
  ASSERT_TRUE(f.recorder->wait_for("completed", 1));

  // A finished live session is marked seen once.
  auto seen = mark_session_idle(*f.manager, "task-idle");
  ASSERT_TRUE(seen) << seen.error().chain();
  EXPECT_EQ(*seen, "idle");
  EXPECT_TRUE(mark_session_idle(*f.manager, "task-idle")->is_null());

  IdleWatch watch;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(watch.session_is_active(*f.manager, "task-idle", start));
  // The first pass that finds the agent quiet starts its clock and stops nothing; the returned
  // list names the stopped sessions.
  EXPECT_TRUE(watch.run_pass(*f.manager, start).empty());
  EXPECT_EQ(watch.quiet_clock_count(), 1u);
  // At 9 minutes 59 seconds on that clock the agent must still be running.
  EXPECT_TRUE(watch.run_pass(*f.manager, start + kQuietTime - 1s).empty());
  ASSERT_TRUE(f.manager->has_agent("task-idle"));

  // While a command holds the session, the watch leaves it and forgets its clock.
  {
    auto lock = f.manager->session_lock_handle("task-idle");
    std::lock_guard held(*lock);
    EXPECT_TRUE(watch.session_is_active(*f.manager, "task-idle", start));
    // By time alone the agent would be due now. The held lock makes it count as active, which also
    // drops the clock.
    EXPECT_TRUE(watch.run_pass(*f.manager, start + kQuietTime).empty());
    EXPECT_EQ(watch.quiet_clock_count(), 0u);
  }
  // The quiet time starts over after the interruption: the pass at one hour merely starts a new
  // clock, and the one at 70 minutes stops the agent.
  const auto later = start + 1h;
  EXPECT_TRUE(watch.run_pass(*f.manager, later).empty());
  EXPECT_EQ(watch.run_pass(*f.manager, later + kQuietTime),
            (std::vector<std::string>{"task-idle"}));
  EXPECT_FALSE(f.manager->has_agent("task-idle"));
  expect_gone(f.pid(0));
  EXPECT_EQ(watch.quiet_clock_count(), 0u);
}

TEST(SessionCommandsLive, ForkWaitsForTheTurnAndRewindAndDeleteStopTheAgentFirst) {
  // The second answer stalls for four seconds after its first chunk, which keeps that turn open
  // while the fork is tried.
  Fixture f(json::array(
      {{{"text", "First answer."}},
       {{"text", "Second answer, slowly."}, {"stall", {{"seconds", 4}, {"afterChunks", 1}}}},
       {{"text", "Third answer."}}}));
  ASSERT_TRUE(f.send("task-live", "First.", true));
  ASSERT_TRUE(f.recorder->wait_for("completed", 1));
  ASSERT_TRUE(f.send("task-live", "Second.", false));
  // Waiting for 1 could return at once on the first turn's status, before the second turn is
  // running.
  ASSERT_TRUE(f.recorder->wait_for("in_progress", 2));

  auto refused = fork_session(*f.manager, f.hooks, "task-live", "task-live-fork", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kForkDuringTurn);
  // The refusal has to come before any copying, so no log may exist under the new id.
  EXPECT_FALSE(fs::exists(home_log(f, "task-live-fork")));

  ASSERT_TRUE(f.recorder->wait_for("completed", 2));
  auto forked = fork_session(*f.manager, f.hooks, "task-live", "task-live-fork", false);
  ASSERT_TRUE(forked) << forked.error().chain();
  EXPECT_TRUE(f.manager->has_agent("task-live"));

  // Rewinding takes the second prompt back and stops the agent.
  const std::string second = last_prompt_id("task-live");
  auto rewound = rewind_last_turn(*f.manager, "task-live", second);
  ASSERT_TRUE(rewound) << rewound.error().chain();
  EXPECT_FALSE(f.manager->has_agent("task-live"));
  expect_gone(f.pid(0));
  // The prompt must be missing both from the returned events and from the log on disk.
  for (const auto& event : (*rewound)["events"]) EXPECT_NE(event["id"], second);
  EXPECT_NE(last_prompt_id("task-live"), second);
  // The fork kept its own copy of the whole conversation.
  EXPECT_EQ(last_prompt_id("task-live-fork").empty(), false);

  // The next prompt starts a fresh agent; deleting stops it before moving anything.
  ASSERT_TRUE(f.send("task-live", "Third.", false));
  ASSERT_TRUE(f.recorder->wait_for("completed", 3));
  ASSERT_TRUE(f.manager->has_agent("task-live"));
  auto deleted = delete_session(*f.manager, f.hooks, "task-live");
  ASSERT_TRUE(deleted) << deleted.error().chain();
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(f.manager->has_agent("task-live"));
  // Index 1, because the rewind ended process 0 and the third prompt started another.
  expect_gone(f.pid(1));
  auto late = f.send("task-live", "Too late.", false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), kTaskClosed);
  // Taken after the last send: the start callback locks the same mutex, so holding it earlier
  // would block an agent start. Two processes in total show that the late prompt started none.
  std::lock_guard lock(f.mutex);
  EXPECT_EQ(f.pids.size(), 2u);
}

TEST(SessionCommandsLive, RemovingTheWorktreeOfALiveSessionStopsItsAgentFirst) {
  Fixture f(json::array({{{"text", "Working in the worktree."}}, {{"text", "Back home."}}}));
  ASSERT_TRUE(f.send("task-wt", "Start.", true, true));
  ASSERT_TRUE(f.recorder->wait_for("completed", 1));
  auto row = store::session_index().find_session_item("task-wt");
  ASSERT_TRUE(row && *row);
  ASSERT_TRUE((*row)->worktree_name);
  // Copied before the removal, after which the row's cwd is the project checkout.
  const std::string worktree = (*row)->cwd;
  ASSERT_TRUE(fs::is_directory(worktree));

  auto moved = remove_worktree_of_session(*f.manager, f.hooks, "task-wt");
  ASSERT_TRUE(moved) << moved.error().chain();
  EXPECT_FALSE(f.manager->has_agent("task-wt"));
  expect_gone(f.pid(0));
  EXPECT_FALSE(fs::exists(worktree));
  EXPECT_EQ(moved->cwd, f.home.repo().string());

  // The fence is open again and the next prompt runs in the project checkout.
  ASSERT_TRUE(f.send("task-wt", "Go on.", false));
  ASSERT_TRUE(f.recorder->wait_for("completed", 2));
  EXPECT_EQ((*store::session_index().find_session_item("task-wt"))->cwd, f.home.repo().string());
  ASSERT_TRUE(f.manager->stop_session("task-wt"));
}

TEST(SessionCommandsLive, ControlsWithIdsTheHostNeverIssuedNeverReachTheAgent) {
  Fixture f(json::array({{{"text", "Ready."}}}));
  ASSERT_TRUE(f.send("task-ctl", "Get ready.", true));
  ASSERT_TRUE(f.recorder->wait_for("completed", 1));
  // Taken once the first turn is over, so a later difference could come only from the controls
  // below.
  const auto prompts = f.prompts_written();

  // The controls run while this array is being built; the loop afterwards only reads their
  // outcomes. An id such as "0123abcd" has eight hex digits, so the first three cases fail by one
  // digit too few, one too many, and a "g" in the last place.
  struct Case {
    std::string name;
    Result<void> outcome;
    std::string_view error;
  } cases[] = {
      {"seven digits", stop_background_job(*f.manager, "task-ctl", "0123abc"),
       harness::kNotIssuedJob},
      {"nine digits", stop_background_job(*f.manager, "task-ctl", "0123abcde"),
       harness::kNotIssuedJob},
      {"beyond f", stop_background_job(*f.manager, "task-ctl", "0123abcg"), harness::kNotIssuedJob},
      {"call with a space", send_to_background(*f.manager, "task-ctl", "call 1"),
       harness::kNotNamedCall},
      {"long name", rename_subagent(*f.manager, "task-ctl", "0123abcd", std::string(65, 'n')),
       harness::kBadSubagentName},
      {"name with a line break", rename_subagent(*f.manager, "task-ctl", "0123abcd", "one\ntwo"),
       harness::kBadSubagentName},
      {"bad handle", stop_subagent(*f.manager, "task-ctl", "xyz"), harness::kNotIssuedHandle},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.outcome) << c.name;
    EXPECT_EQ(c.outcome.error().text(), c.error) << c.name;
  }
  // An error alone would not prove that nothing was sent; the unchanged prompt count adds that for
  // prompts.
  EXPECT_EQ(f.prompts_written(), prompts);
  ASSERT_TRUE(f.manager->stop_session("task-ctl"));
}

}  // namespace
}  // namespace quorvel::session
