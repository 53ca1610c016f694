// The executor service with real child processes for the shell groups, a
// real store file, and fakes for the engine-backed operations, the agent
// connection and the event emitter.
#include "workflow/runs/executor_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <type_traits>

#include "harness/process_identity.h"
#include "platform/runtime/runtime.h"
#include "testing/temp_dir.h"
#include "testing/verified_payload.h"
#include "workflow/runs/pi_executor_connection.h"
#include "workflow/runs/run_loading.h"
#include "workflow/store/store_fixture.h"

// POSIX leaves the declaration of environ to the program. The spawned child gets this process's
// whole environment through it, since posix_spawnp takes the environment as an explicit argument.
extern char** environ;

namespace quorvel::workflow {
namespace {

namespace fs = std::filesystem;
using events::AgentEventPayload;

// A child of this process running `sleep`, in a group of its own unless told.
class Sleeper {
 public:
  // Leaving the child in the test's own process group gives a process that is a child of the host
  // but leads no group. The registration test needs exactly that mix to reach the group check.
  explicit Sleeper(bool own_group = true) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group) {
      // Without this flag the group set on the next line is ignored. A group of 0 means the
      // child's own pid, so the child becomes the leader of a new group with the same number.
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, 0);
    }
    // argv holds pointers to mutable char, so the words are arrays and not literals. The 30
    // seconds bound how long a child can linger if the destructor never runs.
    char sleep[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleep, seconds, nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "sleep", nullptr, &attributes, argv, environ), 0);
    posix_spawnattr_destroy(&attributes);
  }
  // SIGKILL cannot be caught, so the wait after it is short. The wait collects the exit status, so
  // the child does not stay behind as a zombie.
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // A killed child can still be inspected until someone waits for it, so a zombie has to count as
  // dead. The two checks cover a failed inspection and a pid with no process; both read as not
  // alive.
  bool alive() const {
    auto facts = harness::inspect_process(pid_);
    return facts && *facts && !(*facts)->zombie;
  }

 private:
  pid_t pid_ = 0;
};

// The flags are what the service gets to see of the agent, set by a test before it serves a
// request. Everything the service sends is kept in order in `lines` (replies) and `chat` (mirrored
// events).
class FakeConnection : public ExecutorConnection {
 public:
  bool stopped = false;
  bool live = true;
  // The result of wait_for_shutdown, which returns at once without sleeping. A test of the timeout
  // therefore takes no real time.
  bool shuts_down = true;
  std::vector<std::string> lines;
  std::vector<AgentEventPayload> chat;
  // Empty until the service waits, so a test can tell "did not wait" from a wait with a certain
  // limit.
  std::optional<std::chrono::milliseconds> waited;

  bool requests_stopped() override { return stopped; }
  Result<void> send_line(std::string line) override {
    lines.push_back(std::move(line));
    return ok();
  }
  bool desk_is_live() override { return live; }
  bool wait_for_shutdown(std::chrono::milliseconds limit) override {
    waited = limit;
    return shuts_down;
  }
  Result<void> send_chat_event(AgentEventPayload payload) override {
    chat.push_back(std::move(payload));
    return ok();
  }
  // A reply is JSON inside JSON: the line's `value` is a string that has to be parsed again. A
  // line with the value "{\"finished\":true}" gives {"finished": true}. Exactly one line is
  // expected, which is why tests clear `lines` before they serve the next request.
  Json answer() const {
    EXPECT_EQ(lines.size(), 1u);
    // EXPECT_EQ records a failure but does not leave the function, so this guard keeps back() away
    // from an empty vector.
    if (lines.empty()) return {};
    const Json line = Json::parse(lines.back());
    EXPECT_EQ(line["type"], "extension_ui_response");
    EXPECT_EQ(line["id"], "dialog-7");
    return Json::parse(line["value"].get<std::string>());
  }
};

// The lock lets an emit from another thread, such as the callback of a trace throttle, overlap
// with a test calling taken().
class RecordingEmitter : public pi::EventEmitter {
 public:
  Result<void> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex);
    emitted.emplace_back(std::string(event), std::string(payload));
    return ok();
  }
  // Hands over the events so far and leaves the list empty, so each call shows only what came
  // after the previous one. Tests also call it merely to drop events of an earlier step.
  std::vector<std::pair<std::string, std::string>> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(emitted, {});
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> emitted;
};

// Every operation but the flush goes through answer(), which logs its name and returns `reply`.
// The run handed to next, resume and probe is ignored and nothing is written to the store, so any
// change a test finds in a stored run was made by the service itself.
class ScriptedOperations : public WorkflowOperations {
 public:
  // Stays in force for all following calls until a test replaces it. As a Result it can also hold
  // a failure, which is how a failing handler is played.
  Result<Reply> reply = Reply{{"runId", "r9"}, {"status", "running"}};
  std::vector<std::string> calls;
  std::vector<std::string> offered;

  Result<Reply> answer(std::string name, const RoutedRequest& request) {
    calls.push_back(std::move(name));
    // Only the workflows of the latest call are kept, while `calls` grows over the whole test.
    offered.clear();
    for (const auto& spec : request.context.workflows) offered.push_back(spec.name);
    return reply;
  }
  Result<Reply> start(const RoutedRequest& r) override { return answer("start", r); }
  Result<Reply> next(const RoutedRequest& r, WorkflowRun) override { return answer("next", r); }
  Result<Reply> resume(const RoutedRequest& r, WorkflowRun) override { return answer("resume", r); }
  Result<Reply> probe(const RoutedRequest& r, const WorkflowRun&) override {
    return answer("probe", r);
  }
  Result<Reply> trace(const RoutedRequest& r) override { return answer("trace", r); }
  Result<Reply> judge(const RoutedRequest& r) override { return answer("judge", r); }
  Result<Reply> guard_or_release(const RoutedRequest& r) override { return answer("guard", r); }
  void flush_judgement_writes() override {}
};

// The title is the same for every entry, whatever its name. It is the word that opens the sentence
// about a workflow that is turned off.
RosterEntry roster_entry(std::string name, bool enabled, bool armed) {
  RosterEntry entry;
  entry.spec = sample_spec(std::move(name));
  entry.spec.title = "Review";
  entry.enabled = enabled;
  entry.armed = armed;
  return entry;
}

// A request is made only from a verified envelope's payload.
static_assert(!std::is_constructible_v<ExecutorRequest, Json>);
// Nor can a request be made empty and given its payload later.
static_assert(!std::is_default_constructible_v<ExecutorRequest>);

// Tests build an envelope with workflow(), pass it to serve(), and then look at the answer, the
// chat, the emitted events, the calls and the store file. State that must last across requests,
// such as registered shells, lives in the binding that request_ shares with every request.
class WorkflowExecutorService : public ::testing::Test {
 protected:
  // Stands first because the two paths below are built from it, and members are initialised in the
  // order of their declaration.
  testing::TempDir dir_;
  fs::path checkout_ = dir_ / "checkout";
  fs::path db_ = dir_ / "runtime.sqlite";
  FakeConnection connection_;
  RecordingEmitter emitter_;
  ScriptedOperations operations_;
  // Holds plain pointers to the fakes above and lambdas that capture the fixture. Declared after
  // the fakes, it is destroyed before them.
  ExecutorServices services_;
  // A template for serve(): the payload can only enter a request through its constructor, so each
  // call makes a new request and copies the other fields from here. A test changes a field here to
  // change it for all later requests.
  ExecutorRequest request_{testing::verified_payload({{"quorvel", "workflow"}})};
  std::vector<std::string> issue_reports_;

  void SetUp() override {
    // add_run() calls fs::canonical on this directory, which throws if the path does not exist.
    fs::create_directories(checkout_);
    services_.operations = &operations_;
    services_.emitter = &emitter_;
    services_.database_path = [this]() -> Result<fs::path> { return db_; };
    // One workflow is off and unarmed, the other on and armed, so the names alone show which of
    // them the service let through to an operation.
    services_.load_roster = []() -> Result<std::vector<RosterEntry>> {
      return std::vector<RosterEntry>{roster_entry("review", false, false),
                                      roster_entry("default", true, true)};
    };
    services_.session_model = [](const std::string&) -> Result<std::optional<std::string>> {
      return std::optional<std::string>("p/m");
    };
    // Session and message are joined so that one comparison checks both, as in "s1: the workflow
    // start was declined".
    services_.report_issue_start_failure = [this](const std::string& message,
                                                  const std::string& session) {
      issue_reports_.push_back(session + ": " + message);
    };
    services_.shell_limits.group_wait = std::chrono::milliseconds(2000);
    request_.session_id = "s1";
    request_.working_directory = checkout_.string();
    request_.dialog_id = "dialog-7";
    request_.executor = std::make_shared<harness::ExecutorBinding>();
    // The binding names the test process as the registered agent. Every Sleeper is its child, so a
    // Sleeper can pass as a shell the agent started, while the parent of the test process cannot.
    request_.executor->with([](harness::ExecutorBinding::State& state) {
      state.registered = true;
      state.process = **harness::inspect_process(::getpid());
    });
  }

  // Serves `payload` as the harness hands it over, with the fields of request_.
  Json serve(const Json& payload) {
    ExecutorRequest request(testing::verified_payload(pi::JsonValue(payload)));
    request.session_id = request_.session_id;
    request.working_directory = request_.working_directory;
    request.dialog_id = request_.dialog_id;
    request.executor = request_.executor;
    request.sandboxed = request_.sandboxed;
    request.permission_mode = request_.permission_mode;
    request.preflight = request_.preflight;
    serve_workflow_executor(request, connection_, services_);
    // With no line sent the result is a null Json, which no answered request gives; asking
    // answer() here would fail the test of a replaced agent.
    return connection_.lines.empty() ? Json() : connection_.answer();
  }
  // The driver comes back in the card id "workflow:d1" and the scope in the retired scopes.
  // `extra` replaces fields of the same name, so {"v", 2} turns the envelope into one with another
  // protocol version.
  static Json workflow(std::string op, Json extra = Json::object()) {
    Json payload = {
        {"quorvel", "workflow"}, {"v", 1}, {"op", op}, {"driver", "d1"}, {"scopeId", "sc1"}};
    payload.update(extra);
    return payload;
  }
  // The driver is the one workflow() sends, and the path is stored with its symbolic links
  // resolved.
  void add_run(const std::string& id) {
    store::Json run = store::testing_support::make_run(id, "s1", fs::canonical(checkout_).string());
    run["driver"] = "d1";
    auto store = store::testing_support::open_store(db_);
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(store::insert_new_run(store, {run, std::nullopt}));
  }
};

// Each case passes the checks before the one it is meant to fail, so the error tells how far the
// service got: first the form and range of the pid, then whether the process lives, then whether
// it is a group leader started by the agent.
TEST_F(WorkflowExecutorService, ShellRegistrationChecksInOrder) {
  Sleeper shell;
  Sleeper no_group(false);
  struct Case {
    const char* what;
    Json pid;
    std::string error;
  };
  // The limit is the largest signed 32-bit value: 2147483648 is refused as invalid, while
  // 2147483647 passes and fails only because no such process runs. The text case holds the pid of
  // a good shell, which shows that a string is not converted to a number.
  const Case invalid[] = {
      {"one", 1, std::string(kInvalidShellProcess)},
      {"zero", 0, std::string(kInvalidShellProcess)},
      {"negative", -5, std::string(kInvalidShellProcess)},
      {"too large", 2147483648LL, std::string(kInvalidShellProcess)},
      {"fraction", 12.5, std::string(kInvalidShellProcess)},
      {"text", std::to_string(shell.pid()), std::string(kInvalidShellProcess)},
      {"largest passes the check", 2147483647, std::string(kShellExited)},
      {"not a group leader", no_group.pid(), std::string(kForeignShell)},
      {"not our child", ::getppid(), std::string(kForeignShell)},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.what);
    connection_.lines.clear();
    EXPECT_EQ(serve(workflow("process_register", {{"pid", c.pid}})), (Json{{"error", c.error}}));
  }
  connection_.lines.clear();
  // The refused text form of this same pid left nothing behind: the first numeric registration
  // succeeds, and only the second one finds the shell already registered.
  EXPECT_EQ(serve(workflow("process_register", {{"pid", shell.pid()}})),
            (Json{{"registered", true}}));
  connection_.lines.clear();
  EXPECT_EQ(serve(workflow("process_register", {{"pid", shell.pid()}})),
            (Json{{"error", kShellRegistered}}));

  // The flags are read in order: stopping comes before everything else.
  const std::pair<std::function<void(harness::ExecutorBinding::State&)>, std::string_view>
      states[] = {
          {[](auto& s) {
             // The process is removed together with setting `closing`, so two errors would fit
             // here, and the answer shows which one wins.
             s.closing = true;
             s.process.reset();
           },
           harness::kExecutorStopping},
          {[](auto& s) {
             // The changes add up over the loop. The process is still missing from the first step,
             // so this answer shows that `registered` is looked at before the process.
             s.closing = false;
             s.registered = false;
           },
           kCannotRegisterShells},
          {[](auto& s) { s.registered = true; }, kNoHostProcess},
      };
  // The shell is still registered from above, so these three answers also show that the flags come
  // before the check for a shell registered twice.
  for (const auto& [change, error] : states) {
    SCOPED_TRACE(error);
    request_.executor->with(change);
    connection_.lines.clear();
    EXPECT_EQ(serve(workflow("process_register", {{"pid", shell.pid()}})),
              (Json{{"error", error}}));
  }
  // Neither accepted nor refused registrations announce anything to the views.
  EXPECT_TRUE(emitter_.taken().empty());
}

TEST_F(WorkflowExecutorService, FinishingEndsTheGroupAndAReusedPidIsNeverSignalled) {
  Sleeper shell;
  ASSERT_EQ(serve(workflow("process_register", {{"pid", shell.pid()}})),
            (Json{{"registered", true}}));
  connection_.lines.clear();
  // Finishing a pid that was never registered is no error: there is no group to end, so the answer
  // is the same as for a finished one.
  EXPECT_EQ(serve(workflow("process_finish", {{"pid", 424242}})), (Json{{"finished", true}}));
  connection_.lines.clear();
  EXPECT_EQ(serve(workflow("process_finish", {{"pid", shell.pid()}})), (Json{{"finished", true}}));
  // Polled, because the child may take a moment to die after the answer. It is enough that it has
  // become a zombie, as its exit status is collected only by the destructor.
  EXPECT_TRUE(testing::wait_until([&] { return !shell.alive(); }));

  // A registration whose start time is not the live process's: the pid was
  // reused, so the process must survive and the cleanup stays unconfirmed.
  Sleeper reused;
  // Written straight into the state, since a registration through the service would record the
  // true start time and the mismatch could not arise.
  request_.executor->with([&](harness::ExecutorBinding::State& state) {
    state.shell_groups[reused.pid()] = harness::ShellGroup{1, 2, false};
  });
  connection_.lines.clear();
  const Json refused = serve(workflow("process_finish", {{"pid", reused.pid()}}));
  EXPECT_EQ(refused, (Json{{"error", harness::kIdentityChanged}}));
  EXPECT_TRUE(reused.alive());
  // The flag sits on the shared binding, not on the request, so it also governs the requests that
  // follow.
  EXPECT_TRUE(request_.executor->with([](auto& state) { return state.cleanup_unconfirmed; }));

  // From then on steps are refused; pulse still reaches the run checks.
  add_run("r1");
  connection_.lines.clear();
  EXPECT_EQ(serve(workflow("next", {{"runId", "r1"}})),
            (Json{{"error", harness::kCleanupUnconfirmed}}));
  connection_.lines.clear();
  EXPECT_EQ(serve(workflow("pulse", {{"runId", "r1"}})), (Json{{"status", "running"}}));
}

TEST_F(WorkflowExecutorService, CommandStartOfATurnedOffWorkflowIsMirroredAsAFailure) {
  // The name arrives with a space before it and a tab after it. The refusal still speaks of the
  // entry "review", so the name is trimmed before it is looked up in the roster.
  const Json answer = serve(workflow(
      "start", {{"entry", "command"}, {"start", {{"workflow", " review\t"}, {"goal", "Fix"}}}}));
  const std::string sentence =
      "Review is turned off. Switch it on in the Workflows tab of the Workflows view "
      "(Ctrl+Shift+F), then start it again.";
  EXPECT_EQ(answer, (Json{{"error", sentence}}));
  EXPECT_TRUE(operations_.calls.empty());
  // The refusal closes the workflow's own card of its own turn, is said in
  // the chat and ends the turn with the same text.
  ASSERT_EQ(connection_.chat.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<events::payload::TurnStarted>(connection_.chat[0]));
  // std::get throws if the event is of another kind, so each of these lines checks the order of
  // the events as well as their content.
  const auto& started = std::get<events::payload::ToolCallStarted>(connection_.chat[1]);
  EXPECT_EQ(started.call_id, "workflow:d1");
  EXPECT_EQ(started.name, "workflow");
  EXPECT_EQ(started.title, "Orchestration");
  const auto& completed = std::get<events::payload::ToolCallCompleted>(connection_.chat[2]);
  EXPECT_EQ(completed.call_id, "workflow:d1");
  EXPECT_EQ(completed.result.text, "Workflow failed. " + sentence);
  EXPECT_TRUE(completed.result.is_error);
  EXPECT_EQ(std::get<events::payload::AssistantText>(connection_.chat[3]).text,
            "Workflow failed. " + sentence);
  const auto& ended = std::get<events::payload::TurnCompleted>(connection_.chat[4]);
  EXPECT_EQ(ended.status, events::TurnStatus::Error);
  EXPECT_EQ(ended.stop_reason, "workflow_failed");
  EXPECT_EQ(ended.final_text, "Workflow failed. " + sentence);
  EXPECT_FALSE(ended.auth_failed);
  const auto emitted = emitter_.taken();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].first, "workflow_error");
  // Ordered JSON compares its fields in sequence, so sessionId has to come before message in the
  // emitted text.
  EXPECT_EQ(nlohmann::ordered_json::parse(emitted[0].second),
            (nlohmann::ordered_json{{"sessionId", "s1"}, {"message", sentence}}));
  // The payload is JSON text, which is why the session id carries its own quotes.
  EXPECT_EQ(emitted[1], (std::pair<std::string, std::string>{"workflow_changed", "\"s1\""}));
}

TEST_F(WorkflowExecutorService, CommandStartAndItsEndAreMirroredIntoTheChat) {
  serve(workflow("start", {{"entry", "command"}, {"start", {{"goal", "Fix the parser"}}}}));
  // The start names no workflow, and only the entry that is switched on reaches the operation.
  EXPECT_EQ(operations_.offered, (std::vector<std::string>{"default"}));
  // A start that leaves the run going opens the turn and the card and closes neither. The closing
  // events follow with the later step that ends the run.
  ASSERT_EQ(connection_.chat.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<events::payload::TurnStarted>(connection_.chat[0]));
  const auto& started = std::get<events::payload::ToolCallStarted>(connection_.chat[1]);
  EXPECT_EQ(started.call_id, "workflow:d1");
  EXPECT_EQ(started.name, "workflow");
  EXPECT_EQ(started.title, "Orchestration");
  // The card's input joins two sources: the run id from the operation's reply and the goal from
  // the request.
  EXPECT_EQ(started.input, (events::JsonValue{{"runId", "r9"}, {"goal", "Fix the parser"}}));

  // A "next" is served for a stored run, and the scripted start stored none: its r9 exists only in
  // the reply.
  add_run("r1");
  connection_.lines.clear();
  connection_.chat.clear();
  // With a null reason the text falls back to a fixed sentence about the evidence. With a reason,
  // as in the blocked case below, that reason takes its place after "Workflow blocked."
  operations_.reply = Reply{{"runId", "r1"}, {"status", "completed"}, {"reason", nullptr}};
  serve(workflow("next", {{"entry", "command"}, {"runId", "r1"}}));
  // Card completed, text, turn completed: the step opens nothing anew, it only closes what the
  // start had opened.
  ASSERT_EQ(connection_.chat.size(), 3u);
  const std::string text = "Workflow completed. Open Orchestration for the recorded evidence.";
  const auto& completed = std::get<events::payload::ToolCallCompleted>(connection_.chat[0]);
  EXPECT_EQ(completed.result.text, text);
  EXPECT_FALSE(completed.result.is_error);
  const auto& ended = std::get<events::payload::TurnCompleted>(connection_.chat[2]);
  EXPECT_EQ(ended.status, events::TurnStatus::Success);
  EXPECT_EQ(ended.stop_reason, "workflow_completed");
  EXPECT_EQ(ended.final_text, text);

  // A "next" that ends the run blocked says so as every outcome is said.
  connection_.lines.clear();
  connection_.chat.clear();
  operations_.reply = Reply{{"runId", "r1"}, {"status", "blocked"}, {"reason", "No tests ran"}};
  // The scripted operation did not write "completed" to the store, so r1 still runs there and can
  // be stepped a second time.
  serve(workflow("next", {{"entry", "command"}, {"runId", "r1"}}));
  ASSERT_EQ(connection_.chat.size(), 3u);
  const std::string blocked = "Workflow blocked. No tests ran";
  // The operation itself succeeded, yet a blocked run is shown as an error on the card as well as
  // in the turn's status.
  EXPECT_TRUE(std::get<events::payload::ToolCallCompleted>(connection_.chat[0]).result.is_error);
  EXPECT_EQ(std::get<events::payload::AssistantText>(connection_.chat[1]).text, blocked);
  const auto& stopped = std::get<events::payload::TurnCompleted>(connection_.chat[2]);
  EXPECT_EQ(stopped.status, events::TurnStatus::Error);
  EXPECT_EQ(stopped.stop_reason, "workflow_blocked");
  EXPECT_EQ(stopped.final_text, blocked);
}

TEST_F(WorkflowExecutorService, ToolStartsOnlyWhatIsArmedForTheSessionModel) {
  // Without the entry "command" the start counts as the model's tool call. Such a start is not
  // mirrored into the chat, as the check of the empty chat below confirms.
  Json answer = serve(workflow("start", {{"start", {{"goal", "Fix"}}}}));
  EXPECT_EQ(answer["runId"], "r9");
  EXPECT_EQ(operations_.offered, (std::vector<std::string>{"default"}));

  // When the session's model cannot be read, the start is declined. The cause "index unreadable"
  // shows up neither in the answer nor in the report.
  services_.session_model = [](const std::string&) -> Result<std::optional<std::string>> {
    return fail("index unreadable");
  };
  emitter_.taken();
  connection_.lines.clear();
  // An empty issue object is enough to make this an issue start, whose failure is then reported
  // separately.
  answer = serve(workflow("start", {{"start", {{"goal", "Fix"}, {"issue", Json::object()}}}}));
  EXPECT_EQ(answer, Json::parse(declined_start_reply()));
  EXPECT_TRUE(emitter_.taken().empty());
  EXPECT_TRUE(connection_.chat.empty());
  EXPECT_EQ(issue_reports_, std::vector<std::string>{"s1: the workflow start was declined"});

  // A handler failure of an issue start is reported with its sentence.
  services_.session_model = [](const std::string&) -> Result<std::optional<std::string>> {
    return std::optional<std::string>("p/m");
  };
  issue_reports_.clear();
  connection_.lines.clear();
  // The version in `extra` overrides the 1 that workflow() sets, so the request fails on its
  // protocol version.
  serve(workflow("start", {{"v", 2}, {"start", {{"goal", "Fix"}, {"issue", Json::object()}}}}));
  EXPECT_EQ(issue_reports_, std::vector<std::string>{"s1: Unsupported workflow protocol version"});

  // Its causes go with it into the record; the agent's reply keeps the sentence.
  operations_.reply = fail(
      Error::with_cause("The workflow could not start", Error::message("the run store is locked")));
  issue_reports_.clear();
  connection_.lines.clear();
  answer = serve(workflow("start", {{"start", {{"goal", "Fix"}, {"issue", Json::object()}}}}));
  EXPECT_EQ(answer["error"], "The workflow could not start");
  EXPECT_EQ(issue_reports_,
            std::vector<std::string>{"s1: The workflow could not start: the run store is locked"});
}

TEST_F(WorkflowExecutorService, EarlyAnswersAndTheirEvents) {
  // An empty run id is answered without a store, which does not exist in this test, and without an
  // event.
  EXPECT_EQ(serve(workflow("detach", {{"runId", ""}})), (Json{{"recorded", false}}));
  EXPECT_TRUE(emitter_.taken().empty());
  connection_.stopped = true;
  // The run r1 is stored nowhere, yet the answer is that the request was stopped: this check comes
  // before any lookup of the run and before the operations are called.
  for (const char* op : {"start", "resume", "guard"}) {
    SCOPED_TRACE(op);
    connection_.lines.clear();
    EXPECT_EQ(serve(workflow(op, {{"runId", "r1"}})), (Json{{"error", kRequestStopped}}));
  }
  EXPECT_TRUE(operations_.calls.empty());
  // A model's failed start reaches the model only: no workflow_error.
  const auto emitted = emitter_.taken();
  // Three requests were refused but only two events arrived, so not every refusal announces a
  // change.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].first, "workflow_changed");
  services_.database_path = []() -> Result<fs::path> { return fail("no data directory"); };
  // Reset so that the answer below comes from the missing path and not from the stopped request.
  connection_.stopped = false;
  connection_.lines.clear();
  EXPECT_EQ(serve(workflow("next", {{"runId", "r1"}})), (Json{{"error", "no data directory"}}));
}

TEST_F(WorkflowExecutorService, AReplacedAgentGetsNoAnswerAndLosesItsRuns) {
  add_run("r1");
  connection_.live = false;
  connection_.shuts_down = false;  // never reports: the wait is bounded
  services_.shutdown_wait = std::chrono::milliseconds(5);
  // The step is carried out first, as the recorded call shows; only then is the answer held back
  // because the agent is no longer the live one.
  serve(workflow("next", {{"runId", "r1"}}));
  EXPECT_TRUE(connection_.lines.empty());
  EXPECT_EQ(connection_.waited, std::chrono::milliseconds(5));
  EXPECT_EQ(operations_.calls, std::vector<std::string>{"next"});
  // The run was stored as running. Its agent can no longer report on it, so it is marked for
  // reconciliation, and the scope sc1 is retired once for the session.
  EXPECT_EQ(store::testing_support::query_text(
                db_, "SELECT json_extract(state,'$.status') FROM runs WHERE id='r1'"),
            "needs_reconciliation");
  EXPECT_EQ(store::testing_support::query_int(
                db_, "SELECT COUNT(*) FROM retired_scopes WHERE session='s1' AND scope='sc1'"),
            1);
  EXPECT_EQ(emitter_.taken(),
            (std::vector<std::pair<std::string, std::string>>{{"workflow_changed", "\"s1\""}}));
}

TEST_F(WorkflowExecutorService, TracesAnnounceThroughTheSessionsThrottleOncePerWindow) {
  // Time moves only when the test advances this clock, so the ten traces below fall into one
  // window however slowly the test runs.
  auto clock = std::make_shared<ManualClock>();
  runtime::Runtime runtime({clock});
  services_.trace_refresh = session::RefreshThrottle::create(
      runtime, [this] { (void)emit_workflow_changed(emitter_, "s1"); });
  // The scripted reply has no "recorded" field and still counts as a recorded trace. Only an
  // explicit false, as at the end of this test, keeps the announcement back.
  for (int i = 0; i < 10; ++i) {
    connection_.lines.clear();
    serve(workflow("trace", {{"runId", "r1"}, {"event", {{"kind", "tool"}}}}));
  }
  const std::vector<std::pair<std::string, std::string>> one{{"workflow_changed", "\"s1\""}};
  EXPECT_EQ(emitter_.taken(), one);  // the first at once, the other nine folded
  clock->advance(session::kRefreshWindow);
  // The nine folded traces give one event when the window ends. It comes from the runtime and not
  // from advance() itself, so the test has to wait for it.
  ASSERT_TRUE(testing::wait_until([&] { return emitter_.emitted.size() == 1; }));
  EXPECT_EQ(emitter_.taken(), one);
  // The next window is armed only once that callback has returned, so the
  // clock moves a window at a time until the throttle is idle.
  ASSERT_TRUE(testing::wait_until([&] {
    clock->advance(session::kRefreshWindow);
    return !services_.trace_refresh->pending();
  }));
  // Once the folded event is out, further windows pass without another one.
  EXPECT_TRUE(emitter_.taken().empty());

  // A trace that recorded nothing announces nothing.
  operations_.reply = Reply{{"recorded", false}};
  connection_.lines.clear();
  serve(workflow("trace", {{"runId", "r1"}}));
  EXPECT_FALSE(services_.trace_refresh->pending());
  runtime.shutdown();
  EXPECT_TRUE(emitter_.taken().empty());
}

TEST(WorkflowPiExecutorConnection, AnswersThroughTheAgentInputAndWaitsBoundedForItsEnd) {
  auto pi = harness::PiConnection::detached();
  auto clock = std::make_shared<ManualClock>();
  // With no hooks given, the desk counts as live and the requests as not stopped.
  PiExecutorConnection connection(pi, {}, clock);
  EXPECT_TRUE(connection.desk_is_live());
  EXPECT_FALSE(PiExecutorConnection(pi, {nullptr, [] { return false; }, nullptr}).desk_is_live());
  EXPECT_FALSE(connection.requests_stopped());
  // Sending only puts the line into the input queue. The detached connection has no process to
  // read it, so the test takes it out of the queue itself.
  ASSERT_TRUE(connection.send_line(extension_ui_response_line("d1", "{}")));
  auto queued = pi->rpc().stdin_queue().try_receive();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->line, R"({"type":"extension_ui_response","id":"d1","value":"{}"})");
  // The wait runs on a second thread because it ends only when the clock moves, and it is this
  // thread that has to move it.
  auto waited = std::async(std::launch::async, [&] {
    return connection.wait_for_shutdown(std::chrono::milliseconds(30));
  });
  // The clock may be advanced only once the wait sleeps on it. Advanced earlier, the 30 ms would
  // be counted from the later time and the wait would not end.
  EXPECT_TRUE(clock->await_sleepers(1, std::chrono::seconds(5)));
  clock->advance(std::chrono::milliseconds(30));
  EXPECT_FALSE(waited.get());
  pi->close_input();
  // After the input is closed the wait succeeds with the clock standing still, so it is the end of
  // the connection that releases it and not the limit.
  EXPECT_TRUE(connection.wait_for_shutdown(std::chrono::seconds(5)));
  // From here on both ways of sending report a failure to the caller.
  EXPECT_FALSE(connection.send_line("{}"));
  EXPECT_FALSE(connection.send_chat_event(events::payload::TurnStarted{}));
}

}  // namespace
}  // namespace quorvel::workflow
