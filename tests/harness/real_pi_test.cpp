// The real pinned pi, started and driven by the harness in a git
// repository against the mock model server: handshake, a prompt whose run
// calls a tool and streams its answer, "agent_settled", and a stop after
// which neither the agent nor anything of its process group is left.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/ids.h"
#include "base/log.h"
#include "harness/launch_context.h"
#include "harness/pi/rpc.h"
#include "harness/process_identity.h"
#include "harness/session_driver.h"
#include "real_pi_fixture.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using json = pi::JsonValue;

// Expected twice below: as the joined stream pieces and as the finished assistant text.
constexpr std::string_view kAnswer = "I wrote hello into out.txt for you.";

using Recorder = fixture::EventRecorder;

// Follows one prompt from end to end. The callbacks fill the recorder and the failure list while
// the test thread waits for turn_completed, then the collected events are checked as a whole, and
// last the stop is checked for leftovers.
TEST(RealPi, APromptRunsAToolStreamsItsAnswerAndTheStopLeavesNothingBehind) {
  testing::TempDir dir;
  // Two replies for two model requests: the first asks for the bash tool, the second comes once
  // the tool's result has been sent back and delivers the answer in 4 chunks.
  json script = json::array({{{"toolCalls",
                               {{{"id", "call_write_hello"},
                                 {"name", "bash"},
                                 {"arguments", {{"command", "echo hello > out.txt"}}}}}}},
                             {{"text", kAnswer}, {"chunks", 4}}});
  auto server = fixture::ModelServer::start(testing::source_dir(), script, dir.path());
  ASSERT_TRUE(server) << server.error().chain();
  fixture::PiHome home{dir.path()};
  ASSERT_TRUE(fixture::prepare_home(home, (*server)->base_url()));

  // pi's standard error lands in the log; a failure below shows it.
  ASSERT_TRUE(log::init_logging(dir.path() / "log"));
  // Flushes first, so that lines still buffered show up in the failure message.
  auto log_tail = [&] {
    log::flush();
    return testing::read_file(log::log_file_path());
  };
  // The runtime, recorder and failure list are declared ahead of the agent because the callbacks
  // hold references to them; locals are destroyed in reverse order, so the test's agent handle
  // goes first.
  runtime::Runtime runtime;
  Recorder recorder;
  std::vector<std::string> failures;
  LocalAgentOptions options;
  options.on_agent_event = [&](events::AgentEvent event) { recorder.add(std::move(event)); };
  options.started_model = fixture::mock_model().id;
  options.record_failure = [&](std::string_view stage, std::string_view detail, std::string_view) {
    failures.push_back(std::string(stage) + ": " + std::string(detail));
  };
  auto agent = fixture::start_agent(runtime, home, "task-e2e", std::move(options));
  ASSERT_TRUE(agent) << agent.error().chain();
  // Kept now, since the checks after the stop look the process up by this number.
  pid_t pi = (*agent)->pid();

  SessionStart start;
  start.model = fixture::mock_model();
  std::vector<std::string> notices;
  start.host_notice = [&](std::string text) -> Result<void> {
    notices.push_back(std::move(text));
    return ok();
  };
  // The handshake has to succeed before a prompt is sent; the state it returns shows that pi
  // picked the mock provider and model from the prepared home.
  auto state = drive_pi_session(*agent, start);
  ASSERT_TRUE(state) << state.error().chain() << "\n" << log_tail();
  EXPECT_EQ(state->state["model"]["provider"], "mock");
  EXPECT_EQ(state->state["model"]["id"], "mock-model");
  // This runtime has no native context windows: fresh windows are off, and the user is told.
  EXPECT_FALSE(state->fresh_windows);
  EXPECT_EQ(notices, std::vector<std::string>{std::string(kFreshWindowsOffRuntime)});

  const std::string prompt = "Write hello into out.txt.";
  // Success here means only that pi accepted the prompt. The end of the run is seen through the
  // event awaited next.
  auto accepted =
      (*agent)->request("prompt", pi::build_prompt_message(prompt), pi::prompt_time_limit(prompt));
  ASSERT_TRUE(accepted) << accepted.error().chain();
  ASSERT_TRUE(recorder.wait_for("turn_completed", std::chrono::seconds(120))) << log_tail();

  // The tool ran in the repository, and the run came out as the session's events.
  EXPECT_EQ(testing::read_file(home.repo() / "out.txt"), "hello\n");
  // One snapshot taken after the turn completed, so all the checks below look at the same list.
  auto stored = recorder.all();
  std::vector<std::string> kinds;
  std::string streamed;
  std::string answer;
  int deltas = 0;
  for (const auto& event : stored) {
    std::string_view tag = events::payload_tag(event.payload);
    // Deltas and usage updates are left out of the sequence, as their number is not fixed; the
    // other kinds can then be compared exactly and in order.
    if (tag != "delta" && tag != "usage_update") kinds.emplace_back(tag);
    if (auto* delta = std::get_if<events::payload::Delta>(&event.payload)) {
      if (auto* text = std::get_if<events::DeltaEvent::TextDelta>(&delta->value)) {
        streamed += text->text;
        ++deltas;
      }
    }
    // Gathered apart from the deltas, so that text lost or doubled on either path shows up as a
    // difference from kAnswer.
    if (auto* text = std::get_if<events::payload::AssistantText>(&event.payload))
      answer += text->text;
    if (auto* started = std::get_if<events::payload::ToolCallStarted>(&event.payload)) {
      EXPECT_EQ(started->name, "bash");
      EXPECT_EQ(started->call_id, "call_write_hello");
    }
  }
  // model_request_started appears twice, once for the reply that calls the tool and once for the
  // one that answers.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"turn_started", "model_request_started", "tool_call_started",
                                      "tool_call_completed", "model_request_started",
                                      "assistant_text", "turn_completed"}));
  // Asks for more than one piece, not for the script's 4, so the test does not depend on how
  // chunks are grouped on the way.
  EXPECT_GT(deltas, 1) << "the answer was not streamed in pieces";
  EXPECT_EQ(streamed, kAnswer);
  EXPECT_EQ(answer, kAnswer);
  // Sequence numbers must rise by exactly one, so a lost, repeated or reordered event is caught.
  // The first number itself is not fixed.
  for (std::size_t i = 1; i < stored.size(); ++i) EXPECT_EQ(stored[i].seq, stored[i - 1].seq + 1);
  // front() is evaluated only when the check fails, and then the list has at least one entry.
  EXPECT_TRUE(failures.empty()) << failures.front();

  // The order matters: stop, then wait for the end, and only then read ended(), whose expected
  // flag must mark this as a requested end and not a crash.
  ASSERT_TRUE((*agent)->stop());
  ASSERT_TRUE((*agent)->wait_ended(std::chrono::seconds(15)));
  EXPECT_TRUE((*agent)->ended()->expected);
  auto gone = inspect_process(pi);
  ASSERT_TRUE(gone);
  // A zombie is accepted, because it has already exited and only its entry in the process table is
  // left until its parent collects it.
  EXPECT_TRUE(!*gone || (*gone)->zombie);
  // Looks at the whole process group, so a child the tool left running would be found even though
  // pi itself is gone.
  EXPECT_FALSE(*shell_group_alive(pi));
  EXPECT_FALSE(executor_registry().holds((*agent)->connection()->binding()));
  // The launch folder with the signing key went with the agent.
  EXPECT_TRUE(!std::filesystem::exists(home.app() / "pi-launch") ||
              std::filesystem::is_empty(home.app() / "pi-launch"));
}

// Uses spawn_local_pi in place of the fixture's start_agent, so the launch is assembled from
// LaunchSources. The secret files are followed from their creation, through their removal by the
// extension, to the removal of the launch folder.
TEST(RealPi, ALaunchThroughTheLaunchContextStartsTheBundleWhichTakesItsSecretFilesOnce) {
  testing::TempDir dir;
  // The script is empty because no prompt is sent; the test ends after the handshake.
  auto server = fixture::ModelServer::start(testing::source_dir(), json::array(), dir.path());
  ASSERT_TRUE(server) << server.error().chain();
  fixture::PiHome home{dir.path()};
  ASSERT_TRUE(fixture::prepare_home(home, (*server)->base_url()));
  // Gives the launch an MCP server entry with an auth value to hand over. The host lies under the
  // reserved "invalid" domain, so it cannot resolve to a real machine.
  testing::write_file(home.app() / "mcp.json",
                      R"({"mcpServers":{"borrower":{"url":"https://mcp.invalid","auth":"x"}}})");

  LaunchSources sources;
  sources.app_dir = home.app();
  sources.workspaces =
      projects::workspace_env_in(home.app(), []() -> Result<store::SharedSessionRows> {
        return std::make_shared<const store::SessionRows>();
      });
  // Declared outside sources, which holds just a pointer to it, so it must live until the launch
  // is done.
  events::SessionLogs logs(home.app() / "sessions");
  sources.logs = &logs;
  sources.base_environment = fixture::pi_base_environment(home);
  sources.skills_dir = home.root / "home" / ".agents" / "skills";
  LocalLaunchRequest request;
  request.session_id = "task-launch";
  request.working_dir = home.repo();
  request.session_file = home.app() / "pi_sessions" / "task-launch.jsonl";
  request.inputs.model = fixture::mock_model();
  request.bridge_key = uuid_v4();
  request.is_new_session = true;
  auto spawned = spawn_local_pi(request, sources);
  ASSERT_TRUE(spawned) << spawned.error().chain();
  const auto& env = spawned->launch.command.environment();
  // These variables hold the paths of the secret files, not the secrets.
  auto mcp_file = env.get(std::string(kMcpFileVariable));
  auto bridge_file = env.get(std::string(kBridgeFileVariable));
  ASSERT_TRUE(mcp_file && bridge_file);
  // Checked before the agent starts; otherwise the later check that the file is gone would also
  // pass if it had never been written.
  ASSERT_TRUE(std::filesystem::exists(*mcp_file));

  runtime::Runtime runtime;
  LocalAgentOptions options;
  options.session_id = request.session_id;
  // Copied, not moved, because env still refers to the command inside spawned.
  options.command = spawned->launch.command;
  options.launch_dir = spawned->launch.launch_dir;
  auto agent = LocalAgent::start(runtime, std::move(options));
  ASSERT_TRUE(agent) << agent.error().chain();
  SessionStart start;
  start.model = fixture::mock_model();
  start.memory_loaded = spawned->memory_loaded;
  std::vector<std::string> recorded;
  // Keeps the tags in order of arrival, so the check below also fixes that the notice comes before
  // memory_loaded.
  start.record_event = [&](events::AgentEventPayload payload) -> Result<void> {
    recorded.emplace_back(events::payload_tag(payload));
    return ok();
  };
  auto state = drive_pi_session(*agent, start);
  ASSERT_TRUE(state) << state.error().chain();
  EXPECT_EQ(recorded, (std::vector<std::string>{"host_notice", "memory_loaded"}));
  // The extension read each secret once and removed its file.
  EXPECT_TRUE(testing::wait_until([&] {
    // Polled, since the extension runs in another process and may remove the files after the
    // handshake has returned.
    return !std::filesystem::exists(*mcp_file) && !std::filesystem::exists(*bridge_file);
  }));
  ASSERT_TRUE((*agent)->stop());
  // Checked with no wait in between, so the folder has to be gone by the time stop() returns.
  EXPECT_FALSE(std::filesystem::exists(spawned->launch.launch_dir));
}

}  // namespace
}  // namespace quorvel::harness
