/*
 * Pins the exact wording and JSON that the helpers for tools on the reader's computer produce,
 * with no socket or process involved. A tool call's arguments become a permission payload, the
 * user's answer is turned into an empty object or a refusal, and questions become asks whose
 * answers are folded back into text. Refusals for tool names and two link helpers, capability
 * matching and closing texts, are checked last. The tests share no state, so their order is free.
 */
#include "sandbox/agent/mac_tools.h"

#include <gtest/gtest.h>

#include "sandbox/agent/link_run.h"

namespace quorvel::sandbox {
namespace {

using nlohmann::json;

// An empty object means permission; otherwise the refusal text is returned. "Allow" is refused
// although "ALLOW: looks fine" passes, so a near match is not consent. Text after "blocked:"
// becomes the whole refusal, while text after "deny" is trimmed and appended, even without a
// colon: "denyplease" yields "They said: please". A non-string value counts as cancelled.
TEST(MacTools, PermissionAnswersAreReadStrictly) {
  const json args{{"tool", "bash"}, {"input", {{"command", "ls"}}}};
  struct Case {
    json answer;
    json result;
  };
  const std::vector<Case> cases = {
      {{{"value", "ALLOW: looks fine"}}, json::object()},
      {{{"value", "Allow"}}, {{"refusal", "The user did not allow bash."}}},
      {{{"value", "blocked: outside the project"}}, {{"refusal", "outside the project"}}},
      {{{"value", "deny"}}, {{"refusal", "The user did not allow bash."}}},
      {{{"value", "DENY:  later "}},
       {{"refusal", "The user did not allow bash. They said: later"}}},
      {{{"value", "denyplease"}}, {{"refusal", "The user did not allow bash. They said: please"}}},
      {{{"cancelled", true}}, {{"refusal", "Tool execution was cancelled."}}},
      {{{"value", 3}}, {{"refusal", "Tool execution was cancelled."}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(permission_result(c.answer, args), c.result) << c.answer.dump();
}

TEST(MacTools, PermissionPayloadNamesTheAgentOnlyWhenGiven) {
  auto main_agent = permission_payload(
      "c1", {{"tool", "bash"}, {"agentLabel", "ignored"}, {"input", {{"path", "a"}}}});
  // Indexing a mutable json object inserts null for a missing key, so this holds whether the key
  // is absent or null. The label is dropped when no agent is given.
  EXPECT_EQ(main_agent["agent"], nullptr);
  EXPECT_EQ(main_agent["agentLabel"], nullptr);
  EXPECT_EQ(main_agent["summary"], "a");
  EXPECT_EQ(main_agent["callId"], "c1");
  EXPECT_EQ(main_agent["cwd"], "/workspace");
  auto sub = permission_payload("c2", {{"tool", "bash"}, {"agent", "helper"}});
  EXPECT_EQ(sub["agent"], "helper");
  EXPECT_EQ(sub["agentLabel"], "helper");
  EXPECT_EQ(sub["input"], nullptr);
  EXPECT_EQ(sub["summary"], "");
}

TEST(MacTools, SummariesAreOneClippedLine) {
  // An empty command is passed over in favour of the path.
  EXPECT_EQ(summarize_tool_input({{"command", ""}, {"path", "src/a.cpp"}}), "src/a.cpp");
  EXPECT_EQ(summarize_tool_input({{"other", 1}}), R"({"other":1})");
  EXPECT_EQ(summarize_tool_input("text"), "");
  const std::string edge(300, 'x');
  EXPECT_EQ(clip_summary(edge), edge);
  EXPECT_EQ(clip_summary(edge + "y"), edge + "\u2026");
  // A character outside the Basic Multilingual Plane counts two units.
  const std::string wide = std::string(299, 'x') + "\xF0\x9F\x98\x80";
  // 299 units plus two make 301, over the limit of 300, so the ellipsis is added, yet the
  // character straddling the limit is kept whole.
  EXPECT_EQ(clip_summary(wide), wide.substr(0, 299) + "\xF0\x9F\x98\x80\u2026");
}

TEST(MacTools, QuestionsBecomeAsksInOrder) {
  const json args{{"questions",
                   {{{"question", " Which? "},
                     {"options", {"a", {{"label", "b"}, {"description", "the second"}}, 7}}},
                    {{"question", "  "}},
                    {{"question", "Why?"}}}}};
  const auto asks = question_asks("c9", args);
  ASSERT_EQ(asks.size(), 2u);
  // Ids keep the position in the input: the blank question at index 1 is skipped, so the next ask
  // is 2, not 1.
  EXPECT_EQ(asks[0].id, "ask:c9:0");
  EXPECT_EQ(asks[0].method, "select");
  EXPECT_EQ(asks[0].title, "Question: Which?\n\n- b: the second");
  EXPECT_EQ(asks[0].options, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(asks[1].id, "ask:c9:2");
  EXPECT_EQ(asks[1].method, "input");
  EXPECT_FALSE(asks[1].options);
  EXPECT_EQ(questions_answer_text({{"Which?", "a\nb"}, {"Why?", std::nullopt}}),
            "Q: Which?\nA: a\nb\n\nQ: Why?\nA: (no answer; no decision or permission was given)");
  EXPECT_EQ(questions_answer_text({}), "No questions were asked.");
  EXPECT_TRUE(question_asks("c", {{"questions", "no"}}).empty());
}

TEST(MacTools, NamesThatDoNotRunHere) {
  EXPECT_EQ(refused_tool("host_command").text, kHostCommandRefusal);
  // Only the double underscore form gets the MCP wording; "mcp_x" falls through to the general
  // sentence.
  EXPECT_EQ(refused_tool("mcp__github__search").text,
            "mcp__github__search is not offered here: MCP servers run on this computer and are not "
            "offered to cloud tasks.");
  EXPECT_EQ(refused_tool("mcp_x").text, "mcp_x does not run on the reader's computer.");
  EXPECT_EQ(refused_tool("").text, " does not run on the reader's computer.");
  EXPECT_TRUE(refused_tool("Permission").is_error);
}

TEST(AgentLinkWords, CapabilitiesAndCloseTexts) {
  struct Case {
    std::string header;
    bool reauth;
  };
  // Names are split at commas, trimmed of spaces and compared whole, with case; a trailing control
  // byte is not trimmed away.
  for (const auto& c : std::vector<Case>{{"reauth", true},
                                         {"other , reauth ", true},
                                         {"Reauth", false},
                                         {"reauthx", false},
                                         {"", false},
                                         {"reauth\x7f", false}})
    EXPECT_EQ(offers_capability(c.header, "reauth"), c.reauth) << c.header;
  EXPECT_EQ(agent_closed_text(1000, "bye"), "the agent closed the socket (1000: bye)");
  EXPECT_EQ(agent_closed_text(1001, ""), "the agent closed the socket (1001)");
  EXPECT_EQ(agent_closed_text(std::nullopt, ""), "the agent closed the socket");
}

}  // namespace
}  // namespace quorvel::sandbox
