// The real pinned pi, started and driven by the harness in a git
// repository against the mock model server: handshake, a prompt whose run
// calls a tool and streams its answer, "agent_settled", and a stop after
// which neither the agent nor anything of its process group is left.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "harness/process_identity.h"
#include "harness/session_driver.h"
#include "real_pi_fixture.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using nlohmann::json;

constexpr std::string_view kAnswer = "I wrote hello into out.txt for you.";

class Recorder {
 public:
  void add(const json& event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }
  bool wait_for_type(std::string_view type, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& event : events_) {
        if (event.value("type", "") == type) return true;
      }
      return false;
    });
  }
  std::vector<json> of_type(std::string_view type) {
    std::lock_guard lock(mutex_);
    std::vector<json> found;
    for (const auto& event : events_) {
      if (event.value("type", "") == type) found.push_back(event);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> events_;
};

TEST(RealPi, APromptRunsAToolStreamsItsAnswerAndTheStopLeavesNothingBehind) {
  testing::TempDir dir;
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
  auto log_tail = [&] {
    log::flush();
    return testing::read_file(log::log_file_path());
  };
  runtime::Runtime runtime;
  Recorder recorder;
  std::vector<std::string> failures;
  LocalAgentOptions options;
  options.on_event = [&](const json& event, const std::string&) { recorder.add(event); };
  options.record_failure = [&](std::string_view stage, std::string_view detail, std::string_view) {
    failures.push_back(std::string(stage) + ": " + std::string(detail));
  };
  auto agent = fixture::start_agent(runtime, home, "task-e2e", std::move(options));
  ASSERT_TRUE(agent) << agent.error().chain();
  pid_t pi = (*agent)->pid();

  SessionStart start;
  start.model = fixture::mock_model();
  std::vector<std::string> notices;
  start.host_notice = [&](std::string text) -> Result<void> {
    notices.push_back(std::move(text));
    return ok();
  };
  auto state = drive_pi_session(**agent, start);
  ASSERT_TRUE(state) << state.error().chain() << "\n" << log_tail();
  EXPECT_EQ(state->state["model"]["provider"], "mock");
  EXPECT_EQ(state->state["model"]["id"], "mock-model");
  // This runtime has no native context windows: fresh windows are off, and the user is told.
  EXPECT_FALSE(state->fresh_windows);
  EXPECT_EQ(notices, std::vector<std::string>{std::string(kFreshWindowsOffRuntime)});

  auto accepted =
      (*agent)->rpc().request("prompt", {{"message", "Write hello into out.txt."}}, kCommandLimit);
  ASSERT_TRUE(accepted) << accepted.error().chain();
  ASSERT_TRUE(recorder.wait_for_type("agent_settled", std::chrono::seconds(120))) << log_tail();
  EXPECT_FALSE(recorder.of_type("agent_settled")[0]["aborted"].get<bool>());

  EXPECT_EQ(testing::read_file(home.repo() / "out.txt"), "hello\n");
  auto ends = recorder.of_type("tool_execution_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["toolName"], "bash");
  EXPECT_FALSE(ends[0]["isError"].get<bool>());
  std::string streamed;
  int deltas = 0;
  for (const auto& update : recorder.of_type("message_update")) {
    const auto& inner = update["assistantMessageEvent"];
    if (inner.value("type", "") == "text_delta") {
      streamed += inner["delta"].get<std::string>();
      ++deltas;
    }
  }
  EXPECT_GT(deltas, 1);
  EXPECT_EQ(streamed, kAnswer);
  EXPECT_TRUE(failures.empty()) << failures.front();

  ASSERT_TRUE((*agent)->stop());
  ASSERT_TRUE((*agent)->wait_ended(std::chrono::seconds(15)));
  EXPECT_TRUE((*agent)->ended()->expected);
  auto gone = inspect_process(pi);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(!*gone || (*gone)->zombie);
  EXPECT_FALSE(*shell_group_alive(pi));
  EXPECT_FALSE(executor_registry().holds((*agent)->connection()->binding()));
  // The launch folder with the signing key went with the agent.
  EXPECT_TRUE(!std::filesystem::exists(home.app() / "pi-launch") ||
              std::filesystem::is_empty(home.app() / "pi-launch"));
}

}  // namespace
}  // namespace quorvel::harness
