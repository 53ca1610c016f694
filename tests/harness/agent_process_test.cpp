// The harness against the scripted fake pi: the start-up conversation and
// its failures, framing faults in the agent's output, and the end of a
// child that will not end by itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <mutex>

#include "harness/local_agent.h"
#include "harness/probe.h"
#include "harness/session_driver.h"
#include "platform/process/child.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using json = pi::JsonValue;
using testing::TempDir;

// Owned copies of one record_failure call, whose string_view arguments need not outlive the
// callback.
struct Failure {
  std::string stage;
  std::string detail;
  std::string raw;
};

// Starts the fake pi on a written scenario and collects what the agent reports about it. The
// callbacks may run on another thread than the test, so they push under mutex_, and tests read
// through failures() and events(), which return copies taken under the same lock.
class FakePi : public ::testing::Test {
 protected:
  // The scenario is written before the spawn because the child finds it through its environment. A
  // failed start is recorded as a test failure and gives null, so a caller that would go on
  // regardless must check the pointer first.
  std::shared_ptr<LocalAgent> start(
      const std::string& scenario,
      std::chrono::milliseconds exit_wait = std::chrono::milliseconds(2'000)) {
    testing::write_file(dir_ / "scenario", scenario);
    process::Command command(FAKE_PI_PATH);
    command.args({"--mode", "rpc"})
        .env("FAKE_PI_SCENARIO", (dir_ / "scenario").string())
        .env("FAKE_PI_TRANSCRIPT", (dir_ / "transcript").string())
        .standard_input(process::Stdio::pipe);
    LocalAgentOptions options;
    options.session_id = "task-fake";
    options.command = command;
    options.registry = &registry_;
    options.exit_wait = exit_wait;
    options.trace = false;
    options.record_failure = [this](std::string_view stage, std::string_view detail,
                                    std::string_view raw) {
      std::lock_guard lock(mutex_);
      failures_.push_back({std::string(stage), std::string(detail), std::string(raw)});
    };
    options.on_agent_event = [this](events::AgentEvent event) {
      std::lock_guard lock(mutex_);
      // Keeps the payload's tag alone, so tests compare kinds of events, not their contents.
      events_.emplace_back(events::payload_tag(event.payload));
    };
    auto agent = LocalAgent::start(runtime_, std::move(options));
    EXPECT_TRUE(agent) << agent.error().chain();
    return agent ? *agent : nullptr;
  }

  // Returns the transcript lines that begin with prefix, with the prefix cut off: "stdin " gives
  // the JSON commands the child received. A missing file gives an empty list. It reads what is
  // there at the moment, so a test that may come too early has to poll, as the shell group test
  // does.
  std::vector<std::string> transcript(std::string_view prefix) {
    std::ifstream file(dir_ / "transcript");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
      if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }

  std::vector<Failure> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  runtime::Runtime runtime_;
  ExecutorRegistry registry_;
  TempDir dir_;
  std::mutex mutex_;
  std::vector<Failure> failures_;
  std::vector<std::string> events_;
};

// Matches asking_for_m1() in provider, model and thinking level, so the start is accepted. It has
// no contextPolicyConfigurable, which is why a start that wants fresh windows gets a notice and
// sends no set_context_windows.
constexpr const char* kGoodState =
    R"(respond {"success":true,"data":{"model":{"provider":"mock","id":"m1","contextWindow":128000},"thinkingLevel":"high","clientMessageIds":true}})";

// Leaves fresh_windows_wanted at its default, which asks for them: the first test gets its notice
// without setting the field.
SessionStart asking_for_m1() {
  SessionStart start;
  start.model = ModelChoice{"mock/m1", "mock", "m1", "M1"};
  start.thinking = "high";
  start.command_limit = std::chrono::milliseconds(5'000);
  return start;
}

TEST_F(FakePi, HandshakeSettlesTheStartAndAStopEndsTheChild) {
  auto agent = start(std::string("expect get_state\n") + kGoodState + "\n" +
                     R"(emit {"type":"agent_settled","aborted":false})" + "\n");
  std::vector<std::string> notices;
  auto request = asking_for_m1();
  request.host_notice = [&](std::string text) -> Result<void> {
    // Needs no lock, since the list is read after drive_pi_session has returned.
    notices.push_back(std::move(text));
    return ok();
  };
  auto state = drive_pi_session(agent, request);
  ASSERT_TRUE(state) << state.error().chain();
  // The clientMessageIds of the answer must reach both the returned state and the connection.
  EXPECT_TRUE(state->client_message_ids);
  EXPECT_TRUE(agent->connection()->client_message_ids().load());
  EXPECT_EQ(state->context_window, 128000u);
  // A runtime without fresh windows: no policy command, one notice.
  EXPECT_FALSE(state->fresh_windows);
  EXPECT_EQ(notices, std::vector<std::string>{std::string(kFreshWindowsOffRuntime)});
  // The settled line follows the state answer, so its event may arrive after the start has already
  // returned.
  ASSERT_TRUE(testing::wait_until([&] { return events().size() == 1; }));
  EXPECT_EQ(events()[0], "turn_completed");

  // The registry holds the binding while the child runs and has let go of it once wait_ended
  // returns; the check after the stop is the other half of this one.
  EXPECT_TRUE(registry_.holds(agent->connection()->binding()));
  ASSERT_TRUE(agent->stop());
  ASSERT_TRUE(agent->wait_ended(std::chrono::seconds(10)));
  auto ended = *agent->ended();
  // Expected because stop() came first. The child that is killed without a stop, further down,
  // reports false here.
  EXPECT_TRUE(ended.expected);
  EXPECT_TRUE(ended.succeeded);
  EXPECT_EQ(ended.exit_text, "exit status 0");
  EXPECT_FALSE(registry_.holds(agent->connection()->binding()));
  // The first command is get_state, id d1; nothing else was sent.
  auto sent = transcript("stdin ");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0]),
            nlohmann::json::parse(R"({"id":"d1","type":"get_state"})"));
  // After the end, a request fails because of the closed stdin and isn't reported as unanswered
  // after its one second.
  EXPECT_EQ(agent->request("get_state", nullptr, std::chrono::seconds(1)).error().text(),
            "pi's stdin is closed");
}

// Runs four ways a start can fail through the same path: drive_pi_session returns the error, hands
// the agent to retire, and the agent ends and leaves the registry.
TEST_F(FakePi, StartFailuresStopTheAgent) {
  struct Case {
    const char* name;
    std::string scenario;
    std::string error;
    // Text of the error's direct cause. Empty means the cause isn't checked, not that there is
    // none.
    std::string cause;
  };
  const Case cases[] = {
      {"silent agent", "expect get_state\nwait_eof\n", "pi did not answer the handshake",
       "get_state went unanswered for 1s"},
      {"exit during the handshake", "expect get_state\nexit 3\n",
       "pi exited during the handshake (exit status 3)", "get_state failed: pi connection closed"},
      {"refused model",
       "expect get_state\n"
       R"(respond {"success":true,"data":{"model":{"provider":"mock","id":"m2"},"thinkingLevel":"high"}})",
       "pi did not select the requested model mock/m1. No prompt was sent.", ""},
      {"a command the runtime does not know is a refusal, not a time-out",
       "expect get_state\n"
       R"(respond {"success":true,"data":{"model":{"provider":"mock","id":"m1"},"thinkingLevel":"high","contextPolicyConfigurable":true}})"
       "\nexpect set_context_windows\n"
       R"(respond {"success":false,"error":"Unknown command: set_context_windows"})",
       "could not configure the context-window policy",
       "set_context_windows failed: Unknown command: set_context_windows"},
  };
  for (const auto& c : cases) {
    auto agent = start(c.scenario);
    ASSERT_TRUE(agent) << c.name;
    auto request = asking_for_m1();
    // The silent agent's expected cause depends on this value: 1,000 ms is reported as "1s".
    request.command_limit = std::chrono::milliseconds(1'000);
    // The failed start is handed to the session's retirement, which stops it.
    std::vector<LocalAgent*> retired;
    request.retire = [&retired](std::shared_ptr<LocalAgent> failed) {
      retired.push_back(failed.get());
      return failed->stop();
    };
    auto begun = std::chrono::steady_clock::now();
    auto state = drive_pi_session(agent, request);
    ASSERT_FALSE(state) << c.name;
    // Exactly one entry, so the failed agent is retired once and is the same one the start was
    // given.
    EXPECT_EQ(retired, std::vector<LocalAgent*>{agent.get()}) << c.name;
    EXPECT_EQ(state.error().text(), c.error) << c.name;
    if (!c.cause.empty()) {
      // Fatal, because the next line dereferences the cause.
      ASSERT_NE(state.error().cause(), nullptr) << c.name;
      EXPECT_EQ(state.error().cause()->text(), c.cause) << c.name;
    }
    // Four seconds lies between this test's one-second limit and the five seconds of
    // asking_for_m1(), so a silent agent that was waited for under the longer limit would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(4)) << c.name;
    EXPECT_TRUE(agent->wait_ended(std::chrono::seconds(10))) << c.name;
    EXPECT_TRUE(agent->exited()) << c.name;
    EXPECT_FALSE(registry_.holds(agent->connection()->binding())) << c.name;
  }
}

// Five lines come before the handshake and four are recorded: the blank one is skipped without a
// failure. They precede the state answer on the same stream, so they have been read by the time
// the start succeeds and failures() needs no polling.
TEST_F(FakePi, UnusableLinesAreRecordedAndReadingGoesOn) {
  auto agent =
      start(std::string("emit not json at all\n") +
            "emit {\"type\":\"message_update\",\"x\":\"\\xff\\xfe\"}\n"
            "emit_big 17000000\n"
            "emit    \n"
            "emit {\"type\":\"response\",\"id\":\"d99\",\"command\":\"prompt\",\"success\":true}\n"
            "expect get_state\n" +
            kGoodState + "\n");
  auto request = asking_for_m1();
  // Keeps the context-window step out of this start, which then needs nothing but the get_state
  // answer.
  request.fresh_windows_wanted = false;
  auto state = drive_pi_session(agent, request);
  ASSERT_TRUE(state) << state.error().chain();
  auto recorded = failures();
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0].stage, "parse");
  EXPECT_EQ(recorded[0].detail, "not JSON");
  EXPECT_EQ(recorded[0].raw, "not json at all");
  EXPECT_EQ(recorded[1].stage, "parse");
  // Bad encoding is reported as a fault of its own, apart from text that isn't JSON.
  EXPECT_EQ(recorded[1].detail, "not UTF-8");
  EXPECT_EQ(recorded[2].stage, "parse");
  // The detail gives the full 17,000,000 bytes, while raw keeps the first kOversizeLineKept or so
  // much of the line as that constant allows.
  EXPECT_EQ(recorded[2].detail, oversize_detail(17'000'000, kMaxPiLineBytes));
  EXPECT_EQ(recorded[2].raw.size(), kOversizeLineKept);
  // No request used the id d99: the handshake's first command has d1. The answer is recorded and
  // the real one, which comes later, still finds its caller.
  EXPECT_EQ(recorded[3].stage, "stray_response");
  EXPECT_EQ(recorded[3].detail, "no caller waiting");
  ASSERT_TRUE(agent->stop());
}

// Sends one extension request that needs no answer, one that does, and then a type the agent has
// no model for. The select request must be cancelled, or the extension would go on waiting for a
// choice.
TEST_F(FakePi, ExtensionRequestsNobodyHandlesAreCancelledAndUnknownLinesRecorded) {
  auto agent = start(
      "expect get_state\n" + std::string(kGoodState) +
      "\nemit "
      "{\"type\":\"extension_ui_request\",\"id\":\"n1\",\"method\":\"notify\",\"message\":\"hi\"}\n"
      "emit "
      "{\"type\":\"extension_ui_request\",\"id\":\"u1\",\"method\":\"select\",\"title\":\"Pick "
      "one\"}\n"
      "expect extension_ui_response\n"
      "emit {\"type\":\"mystery_event\"}\n");
  ASSERT_TRUE(drive_pi_session(agent, asking_for_m1()));
  // The fake pi emits mystery_event after it has seen the extension_ui_response, so two failures
  // also mean that the reply was sent.
  ASSERT_TRUE(testing::wait_until([&] { return failures().size() == 2; }));
  auto sent = transcript("stdin ");
  // The get_state command and one reply. The notify request is neither answered nor recorded as a
  // failure.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      nlohmann::json::parse(sent[1]),
      nlohmann::json::parse(R"({"type":"extension_ui_response","id":"u1","cancelled":true})"));
  auto recorded = failures();
  EXPECT_EQ(recorded[0].stage, "unsupported_request");
  // The detail of an unsupported request is its title.
  EXPECT_EQ(recorded[0].detail, "Pick one");
  EXPECT_EQ(recorded[1].stage, "unknown_line");
  EXPECT_EQ(recorded[1].detail, "unmodelled type `mystery_event`");
  ASSERT_TRUE(agent->stop());
}

TEST_F(FakePi, AChildThatClosesItsOutputAndStaysAliveIsKilled) {
  // The child ignores the end of its input, so closing stdin can't end it and a kill has to. The
  // short exit_wait keeps the test from waiting the fixture's usual two seconds.
  auto agent = start("close_stdout\nignore_eof\n", std::chrono::milliseconds(300));
  ASSERT_TRUE(agent->wait_ended(std::chrono::seconds(10)));
  auto ended = *agent->ended();
  // Nothing called stop(), so this end counts as unexpected.
  EXPECT_FALSE(ended.expected);
  EXPECT_FALSE(ended.succeeded);
  ASSERT_TRUE(ended.exit_text);
  // Compares the start alone, because more text may follow the signal number.
  EXPECT_TRUE(ended.exit_text->starts_with("signal 9")) << *ended.exit_text;
  EXPECT_FALSE(registry_.holds(agent->connection()->binding()));
}

TEST_F(FakePi, StoppingTheAgentEndsItsShellGroups) {
  auto agent = start(std::string("spawn_group\nexpect get_state\n") + kGoodState + "\n");
  // The group's id isn't known until the fake pi has written it to the transcript.
  ASSERT_TRUE(testing::wait_until([&] { return !transcript("group ").empty(); }));
  pid_t group = std::stoi(transcript("group ")[0]);
  // Put into the binding by hand; the stop finds the groups it has to end in this binding's
  // shell_groups.
  ASSERT_TRUE(register_shell_group(*agent->connection()->binding(), group));
  ASSERT_TRUE(drive_pi_session(agent, asking_for_m1()));
  ASSERT_TRUE(agent->stop());
  auto leader = inspect_process(group);
  ASSERT_TRUE(leader);
  // A zombie counts as ended: a killed process keeps its entry until its parent collects it, and
  // that parent isn't this test. An empty result means the entry is already gone.
  EXPECT_TRUE(!*leader || (*leader)->zombie);
  EXPECT_TRUE(
      agent->connection()->binding()->with([](auto& state) { return state.shell_groups.empty(); }));
}

// The stop's kill re-checks each group leader's start time: a process that
// now has a registered leader's id but started at another time is a reused
// id, and the stop says so without signalling it.
TEST_F(FakePi, StoppingNeverSignalsAProcessThatReusedAGroupLeadersId) {
  auto agent = start(std::string("expect get_state\n") + kGoodState + "\n");
  auto stranger = process::spawn(process::Command("sleep").arg("300").standard_output(
      process::Stdio::null));  // leads a group of its own
  ASSERT_TRUE(stranger) << stranger.error().chain();
  agent->connection()->binding()->with([&](auto& state) {
    // Written straight into the binding with made-up values, so the record can't match the process
    // that was just started under this pid.
    state.shell_groups[stranger->pid()] = ShellGroup{1, 2, false};
  });
  ASSERT_TRUE(drive_pi_session(agent, asking_for_m1()));
  auto stopped = agent->stop();
  // The stop reports the mismatch as its error and doesn't pass over the group in silence.
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), kIdentityChanged);
  auto still = stranger->try_wait();
  ASSERT_TRUE(still);
  // An empty try_wait result means the process is still running, so the stop didn't end it.
  EXPECT_FALSE(*still);
  // The stranger belongs to the test, which has to kill and collect it; left alone it would sleep
  // for 300 seconds.
  ASSERT_TRUE(stranger->kill_group());
  ASSERT_TRUE(stranger->wait());
}

}  // namespace
}  // namespace quorvel::harness

namespace quorvel::harness {
namespace {

// Runs start_probe_pi against the fake pi. The probe builds its own command, so the scenario and
// transcript paths are put into this process's environment for the child to inherit.
class Probe : public ::testing::Test {
 protected:
  Result<std::shared_ptr<LocalAgent>> start(const std::string& scenario, ProbeRequest request,
                                            std::string program = FAKE_PI_PATH) {
    testing::write_file(dir_ / "scenario", scenario);
    ExecutableLocations found;
    found.pi = std::move(program);
    ::setenv("FAKE_PI_SCENARIO", (dir_ / "scenario").c_str(), 1);
    ::setenv("FAKE_PI_TRANSCRIPT", (dir_ / "transcript").c_str(), 1);
    return start_probe_pi(runtime_, dir_.path(), found, request, &registry_);
  }
  // Probes started in the same test add to one transcript, so index 0 belongs to the first and
  // index 1 to the second.
  std::vector<std::string> transcript(std::string_view prefix) {
    std::ifstream file(dir_ / "transcript");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
      if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }

  runtime::Runtime runtime_;
  ExecutorRegistry registry_;
  TempDir dir_;
};

TEST_F(Probe, AnswersBetweenEventsAndArgumentsWithAndWithoutAnExtension) {
  // An event and an unusable line come before the answer, and the request below must still get the
  // answer.
  auto probe = start(
      "emit {\"type\":\"agent_start\"}\nemit not json\nexpect get_commands\n"
      R"(respond {"success":true,"data":{"commands":[{"name":"review"}]}})"
      "\nstderr noise nobody keeps\n",
      ProbeRequest{"commands", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(probe) << probe.error().chain();
  auto commands = (*probe)->request("get_commands", nullptr, std::chrono::seconds(5));
  ASSERT_TRUE(commands) << commands.error().chain();
  EXPECT_EQ((*commands)["commands"][0]["name"], "review");
  stop_probe_pi(**probe);
  auto argv = json::parse(transcript("argv ")[0]);
  EXPECT_EQ(argv, json::parse(R"([")" FAKE_PI_PATH R"(","--mode","rpc","--no-session"])"));
  EXPECT_FALSE(json::parse(transcript("env ")[0]).contains(std::string(kProvidersFileVariable)));

  auto with_extension =
      start("", ProbeRequest{"models", dir_ / "ext.ts", R"([{"name":"corp"}])", std::nullopt});
  ASSERT_TRUE(with_extension);
  stop_probe_pi(**with_extension);
  argv = json::parse(transcript("argv ")[1]);
  EXPECT_EQ(argv.back(), (dir_ / "ext.ts").string());
  auto env = json::parse(transcript("env ")[1]);
  // Fatal, because the next check reads the variable's value as a path.
  ASSERT_TRUE(env.contains(std::string(kProvidersFileVariable)));
  // The provider file went with the probe.
  EXPECT_FALSE(
      std::filesystem::exists(env[std::string(kProvidersFileVariable)].get<std::string>()));
}

TEST_F(Probe, FailuresToStartAndAnExitBeforeTheAnswer) {
  auto missing = start("", ProbeRequest{"models", std::nullopt, std::nullopt, std::nullopt},
                       (dir_ / "no-such-pi").string());
  ASSERT_FALSE(missing);
  // The last word comes from the request: "models" in the ProbeRequest gives "ask for its models".
  EXPECT_EQ(missing.error().text(), "couldn't start pi to ask for its models");
  EXPECT_NE(missing.error().cause(), nullptr);

  auto exits = start("expect get_available_models\nexit 0\n",
                     ProbeRequest{"models", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(exits);
  auto begun = std::chrono::steady_clock::now();
  auto models = (*exits)->request("get_available_models", nullptr, std::chrono::seconds(30));
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().text(), "get_available_models failed: pi connection closed");
  // Five seconds against the request's limit of 30 shows that the child's exit ends the wait, not
  // the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  stop_probe_pi(**exits);
}

}  // namespace
}  // namespace quorvel::harness
