#include "sandbox/agent/link_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "base/hash.h"
#include "fake_agent.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::agent_response;
using testing::FakeAgent;

constexpr std::string_view kKey = "link-control-key";

// The link on a thread of its own, with the session's two pipes.
class RunningLink {
 public:
  RunningLink(const FakeAgent& agent, LinkLimits limits = {},
              std::string address_tail = "/v1/tasks/t1/agent?after=0",
              std::string token = "task-token") {
    int to_link[2];
    int from_link[2];
    EXPECT_EQ(::pipe2(to_link, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_link, O_CLOEXEC), 0);
    input_ = to_link[1];
    output_ = from_link[0];
    config_.address = "ws://" + agent.base_url().substr(7) + address_tail;
    config_.token = std::move(token);
    config_.token_stamp = 1;
    config_.label = "session-1";
    config_.control_key = std::string(kKey);
    settings_ = dir_ / "link.json";
    EXPECT_TRUE(write_agent_link_config(settings_, config_));
    thread_ = std::thread([this, in = to_link[0], out = from_link[1], limits] {
      end_ = run_agent_link(config_, settings_, in, out, limits);
      done_ = true;
    });
  }
  ~RunningLink() {
    close_input();
    if (thread_.joinable()) thread_.join();
    if (output_ >= 0) ::close(output_);
  }

  void write_line(const std::string& line) {
    const std::string bytes = line + "\n";
    ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // The next line from the link; none at the end of the stream or the deadline.
  std::optional<std::string> read_line(std::chrono::milliseconds deadline = 30s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (true) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{output_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const auto got = ::read(output_, chunk, sizeof chunk);
      if (got <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  json read_json() {
    auto line = read_line();
    EXPECT_TRUE(line);
    return line ? json::parse(*line, nullptr, false) : json();
  }
  bool at_end() {
    while (read_line()) {
    }
    return eof_;
  }
  LinkEnd join() {
    thread_.join();
    return end_;
  }
  const std::filesystem::path& settings() const { return settings_; }

 private:
  testing::TempDir dir_;
  AgentLinkConfig config_;
  std::filesystem::path settings_;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::thread thread_;
  LinkEnd end_ = LinkEnd::kUnusable;
  std::atomic<bool> done_ = false;
};

// The payload of a signed title or message, checked against the link's key.
json verified_payload(const std::string& envelope_text, std::uint64_t sequence) {
  const json envelope = json::parse(envelope_text);
  EXPECT_EQ(envelope["quorvel"], "control");
  EXPECT_EQ(envelope["sequence"], sequence);
  const std::string payload = envelope["payload"];
  const auto mac = hash::hmac_sha256(kKey, std::to_string(sequence) + ":" + payload);
  EXPECT_EQ(envelope["mac"], hash::to_hex(std::span<const std::uint8_t>(mac)));
  return json::parse(payload);
}

bool has_type(const json& frame, std::string_view type) { return frame.value("type", "") == type; }

TEST(AgentLinkRun, RelaysBothWaysAndEndsWithTheAgentsClose) {
  auto agent = FakeAgent::start(
      {.on_open = {R"({"type":"agent_start","entryId":4})", "not json at all",
                   R"({"type":"response","id":"link:1","command":"reauth","success":true})"}});
  RunningLink link(*agent);
  EXPECT_EQ(link.read_line(), R"({"type":"agent_start","entryId":4})");
  EXPECT_EQ(link.read_line(), "not json at all");
  EXPECT_EQ(agent->last_target(), "/v1/tasks/t1/agent?after=0");
  EXPECT_EQ(agent->last_authorization(), "Bearer task-token");
  link.write_line("{\"type\":\"get_state\",\"id\":\"1\"}\r");
  link.write_line("plain words");
  ASSERT_TRUE(agent->wait_for([](const json& f) { return has_type(f, "get_state"); }));
  ASSERT_TRUE(testing::wait_until([&] { return agent->received().size() == 2; }));
  EXPECT_EQ(agent->received()[0], R"({"type":"get_state","id":"1"})");
  EXPECT_EQ(agent->received()[1], "plain words");
  agent->send(R"({"type":"message_update","entryId":5})");
  agent->close(1000, "bye");
  EXPECT_EQ(link.read_line(), R"({"type":"message_update","entryId":5})");
  EXPECT_TRUE(link.at_end());
  EXPECT_EQ(link.join(), LinkEnd::kAgentClosed);
}

TEST(AgentLinkRun, AHandshakeThatIsRefusedOrNeverAnsweredEndsTheLink) {
  auto refused = FakeAgent::start({.refuse_status = 404});
  EXPECT_EQ(RunningLink(*refused).join(), LinkEnd::kUnreachable);
  auto wrong_token = FakeAgent::start({});
  EXPECT_EQ(RunningLink(*wrong_token, {}, "/v1/tasks/t1/agent", "other").join(),
            LinkEnd::kUnreachable);
  auto silent = FakeAgent::start({.stall_handshake = true});
  LinkLimits limits;
  limits.handshake = 300ms;
  RunningLink stalled(*silent, limits);
  EXPECT_TRUE(stalled.at_end());
  EXPECT_EQ(stalled.join(), LinkEnd::kUnreachable);
}

TEST(AgentLinkRun, APermissionRequestBecomesASignedCardAndItsAnswerTheResult) {
  auto agent = FakeAgent::start({});
  RunningLink link(*agent);
  ASSERT_TRUE(testing::wait_until([&] { return agent->opened() == 1; }));
  agent->send(json{{"type", "mac_tool_request"},
                   {"id", "c1"},
                   {"name", "permission"},
                   {"arguments", {{"tool", "bash"}, {"input", {{"command", "rm -rf build"}}}}}}
                  .dump());
  const json card = link.read_json();
  EXPECT_EQ(card["type"], "extension_ui_request");
  EXPECT_EQ(card["id"], "mac:c1");
  EXPECT_EQ(card["method"], "select");
  EXPECT_EQ(card["options"], json({"Allow", "Deny"}));
  const json payload = verified_payload(card["title"], 1);
  EXPECT_EQ(payload["quorvel"], "permission");
  EXPECT_EQ(payload["summary"], "rm -rf build");
  // A tool that does not run here is answered at once, while the card waits.
  agent->send(R"({"type":"mac_tool_request","id":"c2","name":"host_command"})");
  auto refused = agent->wait_for([](const json& f) { return f.value("callId", "") == "c2"; });
  ASSERT_TRUE(refused);
  EXPECT_TRUE((*refused)["isError"].get<bool>());
  EXPECT_EQ((*refused)["id"], "link:1");

  link.write_line(
      R"({"type":"extension_ui_response","id":"mac:c1","value":"Allow: the user said so"})");
  auto result = agent->wait_for([](const json& f) { return f.value("callId", "") == "c1"; });
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["type"], "mac_tool_result");
  EXPECT_EQ((*result)["id"], "link:2");
  EXPECT_EQ((*result)["content"], json::parse(R"([{"type":"text","text":"{}"}])"));
  EXPECT_FALSE((*result)["isError"].get<bool>());
  for (const auto& frame : agent->received())
    EXPECT_EQ(frame.find("extension_ui_response"), std::string::npos);
}

TEST(AgentLinkRun, CancelWithdrawsTheCardAndDropsTheLateAnswer) {
  auto agent = FakeAgent::start({});
  RunningLink link(*agent);
  ASSERT_TRUE(testing::wait_until([&] { return agent->opened() == 1; }));
  agent->send(R"({"type":"fast_refused","provider":"openai","model":"gpt-5"})");
  const json fast = link.read_json();
  EXPECT_EQ(fast["id"], "fast-refused:openai/gpt-5");
  EXPECT_EQ(fast["method"], "notify");
  EXPECT_EQ(verified_payload(fast["message"], 1)["quorvel"], "fast_refused");
  agent->send(json{{"type", "mac_tool_request"},
                   {"id", "c7"},
                   {"name", "permission"},
                   {"arguments", {{"tool", "edit"}}}}
                  .dump());
  EXPECT_EQ(link.read_json()["id"], "mac:c7");
  agent->send(R"({"type":"mac_tool_cancel","callId":"c7"})");
  const json withdrawn = link.read_json();
  EXPECT_EQ(withdrawn["id"], "withdraw:c7");
  EXPECT_EQ(verified_payload(withdrawn["message"], 3)["callId"], "c7");
  auto result = agent->wait_for([](const json& f) { return f.value("callId", "") == "c7"; });
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["content"][0]["text"], R"({"refusal":"Tool execution was cancelled."})");
  // The late answer is dropped once; the same id again goes to the agent.
  const std::string late =
      R"({"type":"extension_ui_response","id":"mac:c7","value":"Allow: late"})";
  link.write_line(late);
  link.write_line(late);
  ASSERT_TRUE(agent->wait_for([](const json& f) { return has_type(f, "extension_ui_response"); }));
  std::size_t forwarded = 0;
  for (const auto& frame : agent->received()) forwarded += frame == late;
  EXPECT_EQ(forwarded, 1u);
}

TEST(AgentLinkRun, QuestionsAreAskedOneAfterTheOther) {
  auto agent = FakeAgent::start({});
  RunningLink link(*agent);
  ASSERT_TRUE(testing::wait_until([&] { return agent->opened() == 1; }));
  agent->send(
      json{{"type", "mac_tool_request"},
           {"id", "q1"},
           {"name", "ask_user_question"},
           {"arguments",
            {{"questions",
              {{{"question", "Ship?"}, {"options", {"yes", "no"}}}, {{"question", "When?"}}}}}}}
          .dump());
  const json first = link.read_json();
  EXPECT_EQ(first["id"], "ask:q1:0");
  EXPECT_EQ(first["title"], "Question: Ship?");
  link.write_line(R"({"type":"extension_ui_response","id":"ask:q1:0","value":"yes"})");
  const json second = link.read_json();
  EXPECT_EQ(second["id"], "ask:q1:1");
  EXPECT_EQ(second["method"], "input");
  EXPECT_FALSE(second.contains("options"));
  link.write_line(R"({"type":"extension_ui_response","id":"ask:q1:1","cancelled":true})");
  auto result = agent->wait_for([](const json& f) { return f.value("callId", "") == "q1"; });
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["content"][0]["text"],
            "Q: Ship?\nA: yes\n\nQ: When?\nA: (no answer; no decision or permission was given)");
}

TEST(AgentLinkRun, ADroppedConnectionWithdrawsOpenAsksAndEndsAsADrop) {
  auto agent = FakeAgent::start({});
  RunningLink link(*agent);
  ASSERT_TRUE(testing::wait_until([&] { return agent->opened() == 1; }));
  agent->send(json{{"type", "mac_tool_request"},
                   {"id", "c1"},
                   {"name", "permission"},
                   {"arguments", {{"tool", "bash"}}}}
                  .dump());
  EXPECT_EQ(link.read_json()["id"], "mac:c1");
  agent->drop();
  EXPECT_EQ(link.read_json()["id"], "withdraw:c1");
  EXPECT_TRUE(link.at_end());
  const auto end = link.join();
  EXPECT_TRUE(agent_link_dropped(static_cast<int>(end))) << static_cast<int>(end);
}

TEST(AgentLinkRun, TheSessionClosingItsInputClosesTheSocket) {
  auto agent = FakeAgent::start({});
  RunningLink link(*agent);
  ASSERT_TRUE(testing::wait_until([&] { return agent->opened() == 1; }));
  link.close_input();
  EXPECT_TRUE(agent->wait_closed_by_peer());
  EXPECT_EQ(link.join(), LinkEnd::kMacClosed);
}

TEST(AgentLinkRun, KeepsTheConnectionAliveAndRenewsTheToken) {
  auto agent = FakeAgent::start({.capabilities = "other, reauth"});
  LinkLimits limits;
  limits.ping_period = 50ms;
  limits.reauth_period = 50ms;
  RunningLink link(*agent, limits);
  ASSERT_TRUE(testing::wait_until([&] { return agent->pings() >= 2; }));
  ASSERT_TRUE(refresh_agent_link_token(link.settings(), "renewed", 2));
  auto reauth = agent->wait_for([](const json& f) { return has_type(f, "reauth"); });
  ASSERT_TRUE(reauth);
  EXPECT_EQ((*reauth)["token"], "renewed");
  EXPECT_EQ((*reauth)["id"], "link:1");
}

TEST(AgentLinkRun, AFloodTheSessionDoesNotReadEndsTheLink) {
  auto agent = FakeAgent::start({});
  LinkLimits limits;
  limits.queue_budget = 256 * 1024;
  RunningLink link(*agent, limits);
  ASSERT_TRUE(testing::wait_until([&] { return agent->opened() == 1; }));
  const std::string line =
      json{{"type", "message_update"}, {"text", std::string(1024, 'x')}}.dump();
  for (int i = 0; i < 2000; ++i) agent->send(line);
  // Nothing is read until the link has given up.
  ASSERT_TRUE(agent->wait_closed_by_peer(60s));
  EXPECT_EQ(link.join(), LinkEnd::kOverBudget);
}

}  // namespace
}  // namespace quorvel::sandbox
