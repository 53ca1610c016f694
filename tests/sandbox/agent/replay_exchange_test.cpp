/*
 * Follows a replay from address to result: a base URL and cursor become a WebSocket address, the
 * address is split into connection parts, and incoming messages are sorted until the answer to the
 * state request ends the exchange. The first tests call those steps directly, and the later ones
 * run replay_agent_link against a scripted local server. Those set the fake cloud's base URL to
 * the server's before the call and may read what the server saw through visit() afterwards.
 * Success returns the gathered lines, refusals and streaming flag; a failure returns an error in
 * their place.
 */
#include "sandbox/agent/replay_exchange.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_agent_link.h"
#include "sandbox/agent/agent_link.h"
#include "testing/stub_cloud_services.h"

namespace quorvel::sandbox {
namespace {

using testing::AgentLinkFrame;
using testing::FakeAgentLink;
using testing::text_frame;

constexpr std::string_view kSession = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// Hands out the same credentials whatever sandbox is asked for. base_url() reads the same member,
// so assigning client moves both together; tests must do that before the call.
class FakeCloud final : public quorvel::testing::StubCloudServices {
 public:
  std::string base_url() const override { return client.base_url; }
  Result<CloudClientCredentials> cloud_client_for_sandbox(std::string_view) override {
    return client;
  }
  // The third value is sent as the x-quorvel-vault header; nullopt leaves that header out.
  CloudClientCredentials client{"http://127.0.0.1:1", "tok-123", std::nullopt};
};

// The id is what makes this the closing answer; a response with another id does not end the
// exchange.
const std::string kAnswer =
    R"({"type":"response","id":"replay:get_state","success":true,"data":{"isStreaming":false}})";

TEST(AgentLinkAddress, ReplayAddressFollowsTheBaseAndTheCursor) {
  struct Case {
    std::string_view base;
    std::optional<std::uint64_t> cursor;
    std::string_view address;  // empty: refused
  };
  // The scheme is matched with case, and http maps to ws, https to wss. A path in the base is kept
  // in front of /v1. Cursor 0 is a real cursor and still gives "?after=0"; only nullopt drops the
  // query.
  const Case cases[] = {
      {"http://127.0.0.1:8080", std::nullopt, "ws://127.0.0.1:8080/v1/tasks/T/agent"},
      {"http://127.0.0.1:8080", 41, "ws://127.0.0.1:8080/v1/tasks/T/agent?after=41"},
      {"https://cloud.example/base", 0, "wss://cloud.example/base/v1/tasks/T/agent?after=0"},
      {"HTTPS://cloud.example", std::nullopt, ""},
      {"ftp://cloud.example", std::nullopt, ""},
      {"https:/cloud.example", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto address = agent_replay_address(c.base, "T", c.cursor);
    if (c.address.empty()) {
      ASSERT_FALSE(address) << c.base;
      EXPECT_EQ(address.error().text(), kCloudUrlNeitherHttpNorHttps);
    } else {
      ASSERT_TRUE(address) << c.base;
      EXPECT_EQ(*address, c.address);
    }
  }
}

TEST(AgentLinkAddress, OnlyPlainWebSocketAddressesMakeARequest) {
  const auto plain = agent_link_target("ws://127.0.0.1:9/v1/tasks/T/agent?after=3");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->tls);
  EXPECT_EQ(plain->host, "127.0.0.1");
  EXPECT_EQ(plain->port, "9");
  EXPECT_EQ(plain->host_header, "127.0.0.1:9");
  EXPECT_EQ(plain->target, "/v1/tasks/T/agent?after=3");

  // The brackets belong to the address syntax, so the host comes out as "::1", and without a port
  // wss falls back to 443.
  const auto secure = agent_link_target("wss://[::1]/v1/tasks/T/agent");
  ASSERT_TRUE(secure);
  EXPECT_TRUE(secure->tls);
  EXPECT_EQ(secure->host, "::1");
  EXPECT_EQ(secure->port, "443");

  // These fail for a missing host, user information, a port above 65535, an empty port, a raw
  // space, a line break, a fragment, a malformed IPv6 host and a non-WebSocket scheme. The line
  // break matters most: the target goes into the HTTP request, where it would start a new header
  // line.
  for (const std::string_view bad :
       {"ws:///v1/tasks", "ws://user@host/v1", "ws://host:99999/v1", "ws://host:/v1",
        "ws://host/v1/tasks/a b/agent", "ws://host/v1/tasks/a\r\nx: y/agent", "ws://host/v1#frag",
        "ws://[zz]/v1", "http://host/v1"}) {
    const auto target = agent_link_target(bad);
    ASSERT_FALSE(target) << bad;
    EXPECT_EQ(target.error().text(), kAgentAddressUnusable);
  }
}

TEST(ReplayMessages, EachMessageIsKeptCountedOrIgnoredByItsType) {
  ReplayOutcome outcome;
  const std::string model200(200, 'm');
  const std::string model201(201, 'm');
  // An unknown type is kept, so a new kind of event still reaches the caller.
  const std::vector<std::string> kept = {
      R"({"type":"message_end","entryId":4})", R"({"type":"agent_settled"})",
      R"({"type":"extension_ui_request","id":"x"})", R"({"type":"something_new"})"};
  // None of these becomes a line, but the last one is still counted as a fast refusal: its
  // additional "x" field does not disqualify it. An empty provider, a missing model or a model of
  // 201 characters does.
  const std::vector<std::string> ignored = {
      "not json",
      "[1,2]",
      R"({"type":7})",
      R"({"entryId":3})",
      R"({"type":"response","id":"other","success":true})",
      R"({"type":"agent_start"})",
      R"({"type":"lease_request","id":"l1"})",
      R"({"type":"mac_tool_request","id":"t"})",
      R"({"type":"mac_tool_cancel","id":"t"})",
      R"({"type":"fast_refused","provider":"","model":"m"})",
      R"({"type":"fast_refused","provider":"p","model":")" + model201 + R"("})",
      R"({"type":"fast_refused","provider":"p"})",
      R"({"type":"fast_refused","provider":"p","model":"m","x":1})"};
  for (const std::string& text : kept) {
    ASSERT_EQ(take_replay_message(text, outcome).value(), ReplayStep::kGoOn);
  }
  for (const std::string& text : ignored) {
    ASSERT_EQ(take_replay_message(text, outcome).value(), ReplayStep::kGoOn) << text;
  }
  // 200 characters is the longest model name these cases show accepted.
  ASSERT_EQ(take_replay_message(
                R"({"type":"fast_refused","provider":"p","model":")" + model200 + R"("})", outcome)
                .value(),
            ReplayStep::kGoOn);
  // One outcome is shared by the whole test, so anything wrongly kept from the second list would
  // show up here.
  EXPECT_EQ(outcome.lines, kept);
  // The first pair comes from the last entry of the ignored list, the second from the
  // 200-character model; order of arrival is preserved.
  EXPECT_EQ(outcome.fast_refusals, (std::vector<FastRefusal>{{"p", "m"}, {"p", model200}}));
}

TEST(ReplayMessages, TheStateAnswerEndsTheExchangeOrRefusesIt) {
  struct Case {
    std::string answer;
    std::string refusal;  // empty: success
    bool streaming = false;
  };
  // Only a JSON true counts, for success and isStreaming alike. The string "true" therefore
  // refuses the request in one case and merely means not streaming in the other. The error is
  // printed as JSON, so a string keeps its quotes and escapes, and a missing error reads null.
  const Case cases[] = {
      {R"({"type":"response","id":"replay:get_state","success":true,"data":{"isStreaming":true}})",
       "", true},
      {R"({"type":"response","id":"replay:get_state","success":true,"data":{"isStreaming":"true"}})",
       "", false},
      {R"({"type":"response","id":"replay:get_state","success":true})", "", false},
      {R"({"type":"response","id":"replay:get_state","success":"true"})",
       "the cloud agent refused get_state: null"},
      {R"({"type":"response","id":"replay:get_state","success":false,"error":"no \"state\""})",
       R"(the cloud agent refused get_state: "no \"state\"")"},
      {R"({"type":"response","id":"replay:get_state","error":{"code":3}})",
       R"(the cloud agent refused get_state: {"code":3})"},
  };
  for (const Case& c : cases) {
    ReplayOutcome outcome;
    const auto step = take_replay_message(c.answer, outcome);
    if (c.refusal.empty()) {
      ASSERT_TRUE(step) << c.answer;
      EXPECT_EQ(*step, ReplayStep::kAnswered);
      EXPECT_EQ(outcome.streaming, c.streaming) << c.answer;
    } else {
      ASSERT_FALSE(step) << c.answer;
      EXPECT_EQ(step.error().text(), c.refusal);
    }
    // The answer steers the exchange and is never kept as a line, whether it succeeds or refuses.
    EXPECT_TRUE(outcome.lines.empty());
  }
}

TEST(ReplayExchange, CollectsTheLinesBeforeTheAnswerAndSendsOnlyTheStateRequest) {
  // Two lines should survive from this script. The lease request, the response with a foreign id,
  // and the binary and ping frames must neither add a line nor stop the reading before the final
  // answer.
  FakeAgentLink link({
      text_frame(R"({"type":"message_start","entryId":5})"),
      text_frame(R"({"type":"lease_request","id":"lease-1"})"),
      text_frame(R"({"type":"response","id":"something-else","success":true})"),
      {AgentLinkFrame::kBinary, "binary"},
      {AgentLinkFrame::kPing, ""},
      text_frame(R"({"type":"fast_refused","provider":"openai","model":"gpt-x"})"),
      text_frame(R"({"type":"agent_settled","entryId":6})"),
      text_frame(
          R"({"type":"response","id":"replay:get_state","success":true,"data":{"isStreaming":true}})"),
  });
  FakeCloud cloud;
  // A tab is allowed inside a header value, unlike the control bytes refused in a later test.
  cloud.client = {link.base_url(), "tok-123", std::string("vault\tvalue")};
  const auto outcome = replay_agent_link(cloud, kSession, 41);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(outcome->lines, (std::vector<std::string>{R"({"type":"message_start","entryId":5})",
                                                      R"({"type":"agent_settled","entryId":6})"}));
  EXPECT_EQ(outcome->fast_refusals, (std::vector<FastRefusal>{{"openai", "gpt-x"}}));
  EXPECT_TRUE(outcome->streaming);

  const auto visit = link.visit();
  EXPECT_EQ(visit.target, fmt::format("/v1/tasks/{}/agent?after=41", kSession));
  EXPECT_EQ(visit.headers.at("authorization"), "Bearer tok-123");
  EXPECT_EQ(visit.headers.at("x-quorvel-vault"), "vault\tvalue");
  // The state request is the sole text sent, so the lease request in the script got no reply: a
  // replay only reads and must not take part in the agent's work.
  EXPECT_EQ(visit.texts, (std::vector<std::string>{std::string(kReplayStateRequest)}));
  EXPECT_TRUE(visit.client_closed);
}

TEST(ReplayExchange, WithoutVaultOrCursorTheRequestIsPlain) {
  FakeAgentLink link({text_frame(kAnswer)});
  FakeCloud cloud;
  cloud.client = {link.base_url(), "tok", std::nullopt};
  const auto outcome = replay_agent_link(cloud, kSession, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_TRUE(outcome->lines.empty());
  EXPECT_FALSE(outcome->streaming);
  const auto visit = link.visit();
  EXPECT_EQ(visit.target, fmt::format("/v1/tasks/{}/agent", kSession));
  EXPECT_FALSE(visit.headers.contains("x-quorvel-vault"));
}

// A newline would end the header early in the HTTP request. The second half clears the vault value
// so that only the token, with its DEL byte, can be at fault; the error names the header concerned
// but does not repeat its value.
TEST(ReplayExchange, AHeaderValueWithAControlByteIsRefusedBeforeConnecting) {
  FakeAgentLink link({text_frame(kAnswer)});
  FakeCloud cloud;
  cloud.client = {link.base_url(), "tok", std::string("line\nfeed")};
  auto outcome = replay_agent_link(cloud, kSession, std::nullopt);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "the x-quorvel-vault header is not a header value");
  cloud.client = {link.base_url(), std::string("tok\x7f"), std::nullopt};
  outcome = replay_agent_link(cloud, kSession, std::nullopt);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "the authorization header is not a header value");
}

TEST(ReplayExchange, FailuresReturnNoLines) {
  struct Case {
    std::vector<AgentLinkFrame> script;
    std::string error;
  };
  // Both scripts deliver a good line first, then fail, once by closing before the answer and once
  // by a refusal. The error takes the place of the outcome, so a caller cannot mistake a partial
  // replay for a complete one.
  const Case cases[] = {
      {{text_frame(R"({"type":"message_end","entryId":1})"), {AgentLinkFrame::kClose, ""}},
       std::string(kAgentClosedEarly)},
      {{text_frame(R"({"type":"message_end","entryId":1})"),
        text_frame(
            R"({"type":"response","id":"replay:get_state","success":false,"error":"busy"})")},
       R"(the cloud agent refused get_state: "busy")"},
  };
  for (const Case& c : cases) {
    FakeAgentLink link(c.script);
    FakeCloud cloud;
    cloud.client.base_url = link.base_url();
    const auto outcome = replay_agent_link(cloud, kSession, std::nullopt);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), c.error);
  }
}

TEST(ReplayExchange, AnAgentThatNeverAnswersRunsOutOfTimeAndIsStillClosed) {
  FakeAgentLink link({text_frame(R"({"type":"message_end"})"), {AgentLinkFrame::kSilence, ""}});
  FakeCloud cloud;
  cloud.client.base_url = link.base_url();
  const auto started = std::chrono::steady_clock::now();
  // The first limit is the one quoted in the error, here 1s. The kept budget stays at its default
  // so that it plays no part.
  const auto outcome = replay_agent_link(
      cloud, kSession, std::nullopt,
      {std::chrono::seconds(1), std::chrono::seconds(2), ReplayLimits{}.kept_budget});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "the cloud agent did not finish its replay in 1s");
  EXPECT_EQ(replay_time_limit_error(30).text(), "the cloud agent did not finish its replay in 30s");
  // The two limits add up to 3s, which leaves a second of slack for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_TRUE(link.visit().client_closed);
}

TEST(ReplayExchange, AReplayLargerThanItsBudgetFailsInsteadOfFillingMemory) {
  std::vector<AgentLinkFrame> script;
  // No single frame exceeds the 8,000 budget, but twenty with over 1,000 characters each do
  // together, so the budget has to be counted across frames. The valid answer at the end would let
  // the replay succeed if it were not.
  for (int i = 0; i < 20; ++i)
    script.push_back(text_frame(
        nlohmann::json{{"type", "message_update"}, {"text", std::string(1000, 'x')}}.dump()));
  script.push_back(text_frame(kAnswer));
  FakeAgentLink link(script);
  FakeCloud cloud;
  cloud.client.base_url = link.base_url();
  // The 30s limit is generous on purpose: the budget must be what fails first.
  const auto outcome = replay_agent_link(
      cloud, kSession, std::nullopt, {std::chrono::seconds(30), std::chrono::seconds(2), 8'000});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), kReplayOverBudget);
  // One frame over the budget is refused too.
  FakeAgentLink huge(std::vector<AgentLinkFrame>{
      text_frame(
          nlohmann::json{{"type", "message_update"}, {"text", std::string(20'000, 'y')}}.dump()),
      text_frame(kAnswer)});
  cloud.client.base_url = huge.base_url();
  EXPECT_FALSE(replay_agent_link(cloud, kSession, std::nullopt,
                                 {std::chrono::seconds(30), std::chrono::seconds(2), 8'000}));
}

TEST(ReplayExchange, AnUnreachableOrUnverifiedAgentIsNotReached) {
  {
    // Nothing listens on the port any more.
    std::string base;
    {
      // The server lives only in this inner block; its address is copied out because it is needed
      // after the server is gone.
      FakeAgentLink gone({});
      base = gone.base_url();
    }
    FakeCloud cloud;
    cloud.client.base_url = base;
    const auto outcome = replay_agent_link(cloud, kSession, std::nullopt);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), kAgentUnreachable);
  }
  {
    // A server that speaks no TLS where the address asks for it.
    FakeAgentLink plain({text_frame(kAnswer)});
    FakeCloud cloud;
    // https turns into wss, so the client starts a TLS handshake that this server cannot complete.
    // The result reads the same as for a closed port.
    cloud.client.base_url = "https://127.0.0.1:" + std::to_string(plain.port());
    const auto outcome = replay_agent_link(cloud, kSession, std::nullopt);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), kAgentUnreachable);
  }
}

TEST(ReplayExchange, WithoutACloudClientNothingIsAsked) {
  // The error from the credentials lookup is passed on unchanged, ahead of any address or
  // connection error.
  const auto outcome = replay_agent_link(*no_cloud_client(), kSession, std::nullopt);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), kNoCloudSandboxClient);
}

}  // namespace
}  // namespace quorvel::sandbox
