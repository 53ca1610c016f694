// The last phases of an agent's start against the scripted fake pi: the
// memory notice and the restore of the agent's saved context window.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "harness/local_agent.h"
#include "harness/local_start.h"
#include "harness/session_driver.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using testing::TempDir;

// Runs the fake pi with a scripted get_state answer and collects what drive_pi_session records. A
// test calls start(), hands the agent and a session() to drive_pi_session, then inspects
// recorded_. The hooks made by session() capture this, so they must not be called after the
// fixture is gone.
class StartNotices : public ::testing::Test {
 protected:
  // The state is pasted into the reply as its data, so it has to be valid JSON on one line. Each
  // call overwrites the scenario file, so an earlier agent should be finished before the next
  // start. A failed start gives a null pointer after a non-fatal failure, because ASSERT macros
  // cannot be used in a function that returns a value.
  std::shared_ptr<LocalAgent> start(const std::string& state) {
    testing::write_file(dir_ / "scenario",
                        "expect get_state\nrespond {\"success\":true,\"data\":" + state + "}\n");
    process::Command command(FAKE_PI_PATH);
    command.args({"--mode", "rpc"})
        .env("FAKE_PI_SCENARIO", (dir_ / "scenario").string())
        .env("FAKE_PI_TRANSCRIPT", (dir_ / "transcript").string())
        .standard_input(process::Stdio::pipe);
    LocalAgentOptions options;
    options.session_id = "task-notices";
    options.command = command;
    options.registry = &registry_;
    options.trace = false;
    auto agent = LocalAgent::start(runtime_, std::move(options));
    EXPECT_TRUE(agent) << agent.error().chain();
    return agent ? *agent : nullptr;
  }

  SessionStart session(bool record_fails = false) {
    SessionStart start;
    // Off by default, which keeps the policy notice out of recorded_; a test that expects the
    // notice switches it on.
    start.fresh_windows_wanted = false;
    start.command_limit = std::chrono::milliseconds(5'000);
    start.required_context_version = 0;
    // Set for every session, so a memory notice is recorded in each start that gets that far.
    // "timeout" is the value read back as missed.
    start.memory_loaded = events::payload::MemoryLoaded{true, false, {}, "timeout", 5'001};
    // Stores the payload before it decides whether to fail, so recorded_ counts attempts, not
    // successes. The test with failing stores relies on this.
    start.record_event = [this, record_fails](events::AgentEventPayload payload) -> Result<void> {
      std::lock_guard lock(mutex_);
      recorded_.push_back(payload);
      if (record_fails) return fail("the log is full");
      return ok();
    };
    // Reads summary_ when it is called, not when the session is built, so a test may fill it at
    // any point before driving the session.
    start.log_summary = [this]() -> Result<events::SessionSummary> { return summary_; };
    return start;
  }

  runtime::Runtime runtime_;
  ExecutorRegistry registry_;
  TempDir dir_;
  std::mutex mutex_;
  std::vector<events::AgentEventPayload> recorded_;
  // Stands for what the session's log already holds. Its context_window_ids decide whether a saved
  // window is reported as restored or as new.
  events::SessionSummary summary_;
};

// contextVersion equals nativeContextWindows, so the schema check lets this state through to the
// restore. The "extra" member shows that an unknown key does not make the window invalid.
constexpr const char* kSavedWindow =
    R"({"model":{"provider":"mock","id":"m1","contextWindow":64000},"nativeContextWindows":3,)"
    R"("contextWindowState":{"windowId":"w-2","contextVersion":3,"trigger":"rollover","preTokens":900,)"
    R"("recoveryReferences":[{"kind":"note","scope":"task","path":"a.md","revision":"r1"}],"extra":1}})";

TEST_F(StartNotices, ThePolicyNoticeThenMemoryThenTheRestoredWindowAreRecorded) {
  // The log already knows w-2, the id of the saved window, which is why the event below is marked
  // restored.
  summary_.context_window_ids = {"w-1", "w-2"};
  auto agent = start(kSavedWindow);
  auto wanting = session();
  // The state names no policy and no active tools, so wanting fresh windows cannot be met and the
  // host notice is recorded first.
  wanting.fresh_windows_wanted = true;
  auto state = drive_pi_session(agent, wanting);
  ASSERT_TRUE(state) << state.error().chain();
  // The size comes from model.contextWindow in the get_state answer.
  EXPECT_EQ(agent->context_window()->load(), 64'000u);
  // The order is part of the contract: policy notice, memory, window. It is an ASSERT because the
  // lines below index into the vector.
  ASSERT_EQ(recorded_.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<events::payload::HostNotice>(recorded_[0]));
  EXPECT_EQ(std::get<events::payload::HostNotice>(recorded_[0]).text, kFreshWindowsOffRuntime);
  ASSERT_TRUE(std::holds_alternative<events::payload::MemoryLoaded>(recorded_[1]));
  EXPECT_EQ(std::get<events::payload::MemoryLoaded>(recorded_[1]).missed, "timeout");
  const auto* window = std::get_if<events::payload::ContextWindowStarted>(&recorded_[2]);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->window_id, "w-2");
  EXPECT_EQ(window->context_version, 3u);
  EXPECT_EQ(window->pre_tokens, 900u);
  // Joined from the state's provider "mock" and id "m1".
  EXPECT_EQ(window->model, "mock/m1");
  EXPECT_TRUE(window->restored);
  ASSERT_TRUE(window->recovery_references);
  EXPECT_EQ(window->recovery_references->size(), 1u);
  ASSERT_TRUE(agent->stop());
}

TEST_F(StartNotices, ANewWindowIsNotRestoredAndNoSavedWindowRecordsNothing) {
  auto agent = start(kSavedWindow);
  ASSERT_TRUE(drive_pi_session(agent, session()));
  // Two events and no policy notice, as session() does not ask for fresh windows. The window is
  // the same as in the test above, but summary_ is empty here, so it counts as new.
  ASSERT_EQ(recorded_.size(), 2u);
  EXPECT_FALSE(std::get<events::payload::ContextWindowStarted>(recorded_[1]).restored);
  ASSERT_TRUE(agent->stop());

  // Without this the count below would include the first agent's two events.
  recorded_.clear();
  // An explicit null means no saved window, so there is nothing to restore and no error either.
  auto fresh = start(R"({"contextWindowState":null})");
  ASSERT_TRUE(drive_pi_session(fresh, session()));
  EXPECT_EQ(recorded_.size(), 1u);  // the memory notice only
  ASSERT_TRUE(fresh->stop());
}

TEST_F(StartNotices, AnUnreadableWindowOrAFailedStoreFailsTheStartButAFailedNoticeDoesNot) {
  struct Case {
    const char* name;
    std::string state;
    std::string cause;
  };
  // Each row reports support for schema 3, so the start is not stopped by the schema check and
  // reaches the window itself. Unlike null, false is a value that cannot be read as a window.
  const Case cases[] = {
      {"false is not a window", R"({"nativeContextWindows":3,"contextWindowState":false})",
       std::string(kInvalidSavedWindow)},
      {"no trigger", R"({"nativeContextWindows":3,"contextWindowState":{"windowId":"w"}})",
       std::string(kInvalidSavedWindow)},
      {"unknown recovery kind",
       R"({"nativeContextWindows":3,"contextWindowState":{"windowId":"w","trigger":"t","recoveryReferences":[{"kind":"link"}]}})",
       std::string(kInvalidSavedWindow)},
  };
  for (const auto& c : cases) {
    recorded_.clear();
    auto agent = start(c.state);
    auto started = drive_pi_session(agent, session());
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().text(), kRestoreFailed) << c.name;
    // Has to be fatal, because the next line dereferences the cause.
    ASSERT_NE(started.error().cause(), nullptr) << c.name;
    EXPECT_EQ(started.error().cause()->text(), c.cause) << c.name;
    // No stop() is called here: a failed restore has to end the agent by itself.
    EXPECT_TRUE(agent->wait_ended(std::chrono::seconds(10))) << c.name;
  }

  // Every store fails: the memory notice is only logged, the restore fails.
  recorded_.clear();
  auto agent = start(kSavedWindow);
  auto started = drive_pi_session(agent, session(true));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), kRestoreFailed);
  // Two attempts were made, memory and then the window. A count of 1 would mean that the failed
  // memory notice had cut the start short.
  EXPECT_EQ(recorded_.size(), 2u);
  EXPECT_TRUE(agent->wait_ended(std::chrono::seconds(10)));
}

// Only the session log remembers that the notice was given, so the test keeps one log and repeats
// the call as restarts would.
TEST(CloudMcpNotice, IsStoredOnceAcrossRestartsAndNotAtAllWithoutServers) {
  TempDir dir;
  events::SessionLogs logs(dir / "sessions");
  // Numbers the events and also counts them, since only record raises it.
  std::uint64_t seq = 0;
  // Scans the log again on each call, so a later start sees the notice an earlier one appended.
  auto summary = [&]() { return logs.scan_session_log("cloud-1"); };
  auto record = [&](events::AgentEventPayload payload) -> Result<void> {
    events::AgentEvent event;
    event.id = fmt::format("e{}", seq);
    event.session_id = "cloud-1";
    event.seq = seq++;
    event.payload = std::move(payload);
    return logs.append_agent_event("cloud-1", event);
  };
  note_mcp_servers_left_out("cloud-1", 0, summary, record);
  EXPECT_EQ(seq, 0u);
  // The first round appends the notice; the other two find it in the log and leave seq at 1.
  for (int start = 0; start < 3; ++start) note_mcp_servers_left_out("cloud-1", 2, summary, record);
  ASSERT_EQ(seq, 1u);
  auto stored =
      events::parse_session_lines("cloud-1", testing::read_file(*logs.session_log_path("cloud-1")));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(std::get<events::payload::HostNotice>(stored[0].payload).text,
            "MCP servers run on this computer and are not offered to cloud tasks. The 2 set up in "
            "quorvel were left out of this task.");
  EXPECT_EQ(
      mcp_left_out_text(1),
      "MCP servers run on this computer and are not offered to cloud tasks. The one set up in "
      "quorvel was left out of this task.");
  // A failing store is only logged.
  note_mcp_servers_left_out("cloud-2", 1, nullptr,
                            [](events::AgentEventPayload) -> Result<void> { return fail("full"); });
}

TEST(LocalStart, TheChildGetsItsLaunchAndNoSecretInItsEnvironment) {
  runtime::Runtime runtime;
  ExecutorRegistry registry;
  TempDir dir;
  auto app = dir / "app";
  std::filesystem::create_directories(app / "pi_sessions");
  // The saved history needs schema 3, which this runtime cannot read.
  testing::write_file(app / "pi_sessions" / "task-l.jsonl",
                      R"({"type":"context_window","contextVersion":3})"
                      "\n");
  // The history file needs schema 3 and this answer offers 3, so the first start succeeds. The
  // same request is refused further down, once the scenario offers only 2.
  testing::write_file(
      dir / "scenario",
      "expect get_state\nrespond {\"success\":true,\"data\":{\"nativeContextWindows\":3}}\n");
  // Puts a secret in the MCP settings, the third of the values searched for below, next to the
  // provider's key and the bridge key.
  testing::write_file(app / "mcp.json",
                      R"({"mcpServers":{"tool":{"command":"run","env":{"TOKEN":"s3cret"}}}})");
  LaunchSources sources;
  sources.app_dir = app;
  sources.workspaces = projects::workspace_env_in(app, []() -> Result<store::SharedSessionRows> {
    return std::make_shared<const store::SessionRows>();
  });
  events::SessionLogs logs(dir / "sessions");
  sources.logs = &logs;
  ExecutableLocations found;
  found.pi = FAKE_PI_PATH;
  sources.found = found;
  // Built from nothing rather than from the test runner's environment, so the child sees only what
  // is listed here and what the launch adds. The fake pi's own variables have to be passed this
  // way too.
  sources.base_environment = process::Environment::empty()
                                 .set("PATH", "/usr/bin:/bin")
                                 .set("FAKE_PI_SCENARIO", (dir / "scenario").string())
                                 .set("FAKE_PI_TRANSCRIPT", (dir / "transcript").string());
  settings::ProvidersMap providers;
  providers["mine"] = settings::Provider{
      settings::ProviderApi::kAnthropicMessages, "https://models.invalid", "key-123", {}, true};
  sources.skills_dir = dir / "skills";
  LocalLaunchRequest request;
  request.inputs.providers = providers;
  request.session_id = "task-l";
  request.working_dir = dir.path();
  request.session_file = app / "pi_sessions" / "task-l.jsonl";
  request.bridge_key = "the-bridge-key";
  request.inputs.fresh_windows = false;
  LocalAgentOptions options;
  options.registry = &registry;
  options.trace = false;
  SessionStart start;
  start.command_limit = std::chrono::milliseconds(5'000);
  std::vector<std::string> recorded;
  start.record_event = [&](events::AgentEventPayload payload) -> Result<void> {
    recorded.emplace_back(events::payload_tag(payload));
    return ok();
  };
  auto started = start_local_agent(runtime, request, options, start, sources);
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(started->next_event_seq, 0u);
  // The answer carries no saved window and fresh windows are not wanted, so memory is the only
  // notice.
  EXPECT_EQ(recorded, std::vector<std::string>{"memory_loaded"});

  std::string env_line;
  std::istringstream transcript(testing::read_file(dir / "transcript"));
  // The fake pi's transcript holds its environment on a line starting with "env "; substr(4)
  // leaves the JSON after that prefix.
  for (std::string line; std::getline(transcript, line);) {
    if (line.starts_with("env ")) env_line = line.substr(4);
  }
  // An empty line would contain no secret either, so without this check the search below could
  // pass having looked at nothing.
  ASSERT_FALSE(env_line.empty());
  for (const char* secret : {"the-bridge-key", "key-123", "s3cret"}) {
    EXPECT_EQ(env_line.find(secret), std::string::npos) << secret;
  }
  auto env = nlohmann::json::parse(env_line);
  std::string text = env.dump();
  for (const char* name :
       {"QUORVEL_WORKFLOW_BRIDGE_FILE", "QUORVEL_PROVIDERS_FILE", "QUORVEL_MCP_FILE",
        "QUORVEL_CONTEXT", "QUORVEL_MEMORY", "QUORVEL_AGENTS_DIR"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
  // The first agent is stopped before its scenario file is replaced for the second start.
  ASSERT_TRUE(started->agent->stop());

  // A history the runtime cannot read stops the start and the agent.
  testing::write_file(
      dir / "scenario",
      "expect get_state\nrespond {\"success\":true,\"data\":{\"nativeContextWindows\":2}}\n");
  auto refused = start_local_agent(runtime, request, options, start, sources);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().text().starts_with("This task requires native context schema 3, but the "
                                         "selected pi runtime supports 2."))
      << refused.error().text();
  // The refused start must leave no launch files behind: the folder is either gone or empty. This
  // is polled, so the clean-up may finish after the call has returned.
  EXPECT_TRUE(testing::wait_until([&] {
    return !std::filesystem::exists(app / std::string(kLaunchFolder)) ||
           std::filesystem::is_empty(app / std::string(kLaunchFolder));
  }));
}

// The child's script does nothing but exit, so both callbacks run without any request. Whoever
// hears of the end may rely on the child's state having been released already.
TEST(ChildEnd, WhatTheChildHeldIsReleasedBeforeTheEndIsReported) {
  runtime::Runtime runtime;
  ExecutorRegistry registry;
  TempDir dir;
  testing::write_file(dir / "scenario", "exit 0\n");
  // The mutex and the vector are captured by reference in both callbacks. Declared before the
  // agent, they are destroyed after it.
  std::mutex mutex;
  std::vector<std::string> order;
  LocalAgentOptions options;
  options.session_id = "task-end";
  options.command = process::Command(FAKE_PI_PATH);
  options.command.args({"--mode", "rpc"})
      .env("FAKE_PI_SCENARIO", (dir / "scenario").string())
      .env("FAKE_PI_TRANSCRIPT", (dir / "transcript").string())
      .standard_input(process::Stdio::pipe);
  options.registry = &registry;
  options.trace = false;
  options.release_child_state = [&] {
    std::lock_guard lock(mutex);
    order.push_back("release");
  };
  options.on_ended = [&](const ProcessEnded&) {
    std::lock_guard lock(mutex);
    order.push_back("ended");
  };
  auto agent = LocalAgent::start(runtime, std::move(options));
  ASSERT_TRUE(agent) << agent.error().chain();
  // Waits for both entries before comparing, so the order is judged only once both callbacks have
  // run.
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(mutex);
    return order.size() == 2;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"release", "ended"}));
}

}  // namespace
}  // namespace quorvel::harness
