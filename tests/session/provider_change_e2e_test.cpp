// Model providers as sessions meet them, through the application's dispatch
// with the real pi: a Base URL saved in Settings reaches the next turn of a
// session whose agent is already running, a providers file edited on disk is
// what the next send reads, and a provider whose address cannot be reached is
// said so in a sentence, not in the transport's words.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/launch_tasks.h"
#include "base/app_data_dir.h"
#include "base/file_memo.h"
#include "harness/child_environment.h"
#include "harness/pi/sign_in.h"
#include "testing/dispatched_app.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using testing::call_command;
using testing::DispatchedApp;
using testing::wait_for_event;

json provider(const std::string& base_url) {
  return {{"edit",
           {{"name", "local"},
            {"api", "openai-completions"},
            {"baseUrl", base_url},
            {"apiKey", "local-key"},
            {"models", json::array({{{"id", "m1"}}})}}}};
}

json send(DispatchedApp& f, const std::string& id, const std::string& prompt, bool is_new) {
  json args = testing::new_session_args(f, id, prompt);
  args["model"] = "local/m1";
  args["isNewSession"] = is_new;
  return args;
}

// The agent events of one type that reached the page, oldest first.
std::vector<json> payloads(shell::NullApp& app, std::string_view type) {
  std::vector<json> found;
  for (auto& [event, payload] : app.events())
    if (event == "agent_event" && payload["payload"]["type"] == type)
      found.push_back(payload["payload"]);
  return found;
}

bool wait_for_turns(shell::NullApp& app, std::size_t turns) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (payloads(app, "turn_completed").size() < turns) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    app.pump(50ms);
  }
  return true;
}

// How many of a server's requests end with a user message holding `prompt`.
int times_asked(const harness::fixture::ModelServer& server, std::string_view prompt) {
  int times = 0;
  const json requests = server.received_requests().value();
  for (const auto& request : requests) {
    if (!request["body"].is_object()) continue;
    std::string last;
    for (const auto& message : request["body"]["messages"])
      if (message["role"] == "user")
        last = message["content"].is_string() ? message["content"].get<std::string>()
                                              : message["content"].dump();
    // The title run quotes the first prompt; it is not a turn.
    if (last.find("Write a title for a coding-agent session") != std::string::npos) continue;
    if (last.find(prompt) != std::string::npos) ++times;
  }
  return times;
}

// The agents a test started stop with it, before the app goes.
struct StopAgentShells {
  ~StopAgentShells() { AreaServices().stop_agent_shells(); }
};

class ProvidersThroughDispatch : public ::testing::Test {
 protected:
  void SetUp() override { testing::fresh_test_home({"providers.json"}); }
  void TearDown() override { testing::fresh_test_home({"providers.json"}); }
};

TEST_F(ProvidersThroughDispatch, ASavedBaseUrlReachesTheNextTurnOfAnOpenSession) {
  DispatchedApp f(json::array({{{"text", "From the old address."}}}));
  auto moved = harness::fixture::ModelServer::start(
      testing::source_dir(), json::array({{{"text", "From the new address."}}}), f.dir.path());
  ASSERT_TRUE(moved) << moved.error().chain();
  StopAgentShells stop;
  auto& app = *f.app;

  ASSERT_TRUE(call_command(f, "providers_save", provider(f.server->base_url())).ok);
  auto first = app.invoke_sync("send_msg", send(f, "task-moved", "First Question", true), 120s);
  ASSERT_TRUE(first.ok) << first.text;
  ASSERT_TRUE(wait_for_turns(app, 1));
  EXPECT_EQ(times_asked(*f.server, "First Question"), 1);

  const auto saved = call_command(f, "providers_save", provider((*moved)->base_url()));
  ASSERT_TRUE(saved.ok) << saved.text;
  auto second = app.invoke_sync("send_msg", send(f, "task-moved", "Second Question", false), 120s);
  ASSERT_TRUE(second.ok) << second.text;
  ASSERT_TRUE(wait_for_turns(app, 2));
  EXPECT_EQ(times_asked(**moved, "Second Question"), 1);
  EXPECT_EQ(times_asked(*f.server, "Second Question"), 0);
  const auto turns = payloads(app, "turn_completed");
  EXPECT_EQ(turns.back()["status"], "success") << turns.back().dump();
}

// providers.json as an editor leaves it: model m1 of "local" with the
// thinking levels `efforts` (JSON text, kept as written).
std::string providers_file(const std::string& base_url, std::string_view efforts) {
  std::string text = json{{"providers",
                           {{"local",
                             {{"api", "openai-completions"},
                              {"baseUrl", base_url},
                              {"apiKey", "local-key"},
                              {"models", json::array({{{"id", "m1"}, {"efforts", "@"}}})}}}}}}
                         .dump();
  text.replace(text.find("\"@\""), 3, efforts);
  return text;
}

// Until the file's last change is old enough for a reader to keep what it read.
bool wait_settled(shell::NullApp& app, const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (true) {
    const auto stamp = file_stamp(file);
    if (stamp && file_settled(*stamp, std::chrono::system_clock::now())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    app.pump(50ms);
  }
}

TEST_F(ProvidersThroughDispatch, AProvidersFileEditedOnDiskIsWhatTheNextSendReads) {
  DispatchedApp f(json::array({{{"text", "Thought hard."}}}));
  StopAgentShells stop;
  auto& app = *f.app;
  const fs::path file = app_data_dir().value() / "providers.json";
  // The same size either way, so only the file's identity tells them apart.
  const std::string low_only = providers_file(f.server->base_url(), R"(["low" ])");
  const std::string high_only = providers_file(f.server->base_url(), R"(["high"])");
  ASSERT_EQ(low_only.size(), high_only.size());
  auto send_thinking = [&](const std::string& id, const char* effort) {
    json args = send(f, id, "Think.", true);
    args["effort"] = effort;
    return app.invoke_sync("send_msg", args, 120s);
  };
  const std::string refused_high =
      "local/m1 does not support thinking high in the current model catalog. Choose a supported "
      "level or Default.";

  testing::write_file(file, low_only);
  ASSERT_TRUE(wait_settled(app, file));
  auto first = send_thinking("task-low", "high");
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.text, refused_high);

  // Renamed over it with the same size and time, within the second.
  testing::replace_keeping_time(file, high_only);
  auto second = send_thinking("task-high", "high");
  ASSERT_TRUE(second.ok) << second.text;
  ASSERT_TRUE(wait_for_turns(app, 1));

  ASSERT_TRUE(wait_settled(app, file));
  EXPECT_FALSE(send_thinking("task-low-again", "low").ok);
  // Rewritten in place with the same size and time, within the second.
  testing::rewrite_keeping_time(file, low_only);
  auto third = send_thinking("task-high-again", "high");
  EXPECT_FALSE(third.ok);
  EXPECT_EQ(third.text, refused_high);
}

// Puts the agent's settings file back as the fixture wrote it.
class AgentSettings {
 public:
  explicit AgentSettings(const fs::path& file) : file_(file), kept_(testing::read_file(file)) {}
  ~AgentSettings() { testing::write_file(file_, kept_); }

 private:
  fs::path file_;
  std::string kept_;
};

TEST_F(ProvidersThroughDispatch, AnUnreachableProviderIsSaidInASentenceThatNamesWhereToFixIt) {
  DispatchedApp f(json::array());
  StopAgentShells stop;
  auto& app = *f.app;
  const fs::path settings = harness::pi_agent_dir(f.home.app()).value() / "settings.json";
  AgentSettings restored(settings);
  // One quick retry, so that the retry's notice is seen too.
  testing::write_file(settings, R"({"retry":{"enabled":true,"maxRetries":1,"baseDelayMs":10}})");
  // Nothing listens on port 1 of the loopback address.
  ASSERT_TRUE(call_command(f, "providers_save", provider("http://127.0.0.1:1/v1")).ok);

  auto sent = app.invoke_sync("send_msg", send(f, "task-unreached", "A Question", true), 120s);
  ASSERT_TRUE(sent.ok) << sent.text;
  ASSERT_TRUE(wait_for_turns(app, 1));
  const auto turn = payloads(app, "turn_completed").back();
  EXPECT_EQ(turn["status"], "error");
  EXPECT_EQ(turn["finalText"], std::string(pi::kProviderUnreachable)) << turn.dump();
  const auto retries = payloads(app, "api_retry");
  ASSERT_FALSE(retries.empty());
  for (const auto& retry : retries)
    EXPECT_EQ(retry["reason"], std::string(pi::kProviderUnreachableReason)) << retry.dump();
  for (auto& [event, payload] : app.events())
    EXPECT_EQ(payload.dump().find("Connection error"), std::string::npos) << payload.dump();
}

}  // namespace
}  // namespace quorvel::app
