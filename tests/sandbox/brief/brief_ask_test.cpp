/*
 * Follows a brief request from prompt to answer: the system text for a round, the user content
 * built from the input, the HTTP call to a gateway, and the reading of the model's reply. The pure
 * steps are tested alone first; the last test then runs brief_ask against a scripted local server
 * that hands out its replies in order. That order matters, because each brief_ask call that
 * reaches the server uses up the next scripted reply. Failures are compared by sentence, and where
 * a cause lies behind it, by the whole chain.
 */
#include "sandbox/brief/brief_ask.h"

#include <gtest/gtest.h>

#include "fakes/scripted_http/scripted_http_server.h"

namespace quorvel::sandbox::brief {
namespace {

using nlohmann::json;
using testing::ScriptedHttpServer;

TEST(BriefModelReply, OnlyTheJsonBetweenTheOuterBracesIsRead) {
  struct Case {
    std::string text;
    // Rounds answered so far; the reply's round is one more, so 0 gives round 1.
    std::size_t answered;
    std::optional<BriefReply> reply;
    std::string error;
  };
  // In the first case questions are trimmed, the blank one and the number 3 are dropped, and the
  // list stops at three, so "d" is lost; the brief is ignored while questions remain. A ready
  // reply drops its questions instead, and its image markup becomes a plain link. Not ready but
  // without questions, a brief still counts as the answer. In "} then {" the last closing brace
  // comes before the first opening one, so there is nothing between them to parse.
  const std::vector<Case> cases = {
      {"Sure!\n```json\n{\"ready\": false, \"questions\": [\" a \", \"\", 3, \"b\", \"c\", \"d\"], "
       "\"brief\": \"x\"}\n```",
       0, BriefReply{{"a", "b", "c"}, std::nullopt, 1}, ""},
      {R"({"ready": true, "questions": ["q"], "brief": " See ![shot](u) "})", 1,
       BriefReply{{}, "See [shot](u)", 2}, ""},
      {R"({"ready": false, "questions": [], "brief": "Done"})", 2, BriefReply{{}, "Done", 3}, ""},
      {"} then {", 0, std::nullopt, std::string(kReplyHeldNoJson)},
      {"no braces", 0, std::nullopt, std::string(kReplyHeldNoJson)},
      {"{not json}", 0, std::nullopt, std::string(kReplyNotTheJson) + ": "},
      {R"({"ready": true, "brief": "   "})", 0, std::nullopt, std::string(kReadyButNoBrief)},
      {R"({"ready": false, "questions": ["  "]})", 1, std::nullopt, std::string(kAskedNothing)},
  };
  for (const auto& c : cases) {
    auto reply = read_model_reply(c.text, c.answered);
    if (c.reply) {
      ASSERT_TRUE(reply) << c.text << ": " << reply.error().chain();
      EXPECT_EQ(*reply, *c.reply) << c.text;
    } else {
      ASSERT_FALSE(reply) << c.text;
      // Only the start is compared, because the JSON parser's own message follows the colon.
      EXPECT_TRUE(reply.error().chain().starts_with(c.error)) << reply.error().chain();
    }
  }
}

TEST(BriefPrompt, TheRoundDecidesWhetherTheModelMayStillAsk) {
  EXPECT_NE(
      brief_system_text(BriefKind::kBug, 1).find("a reader has answered 1 round(s) already. Reply"),
      std::string::npos);
  // After three answered rounds the text tells the model that it may not ask again.
  const std::string last = brief_system_text(BriefKind::kFeature, 3);
  EXPECT_NE(last.find("This is the last round"), std::string::npos);
  EXPECT_NE(last.find("about a feature request they want worked on"), std::string::npos);
  EXPECT_NE(last.find("Done when (as bullet points a test can check)"), std::string::npos);
}

TEST(BriefPrompt, TheInputAndAttachedFilesAreFencedMaterial) {
  BriefInput input;
  input.title = "  Crash on save ";
  input.fields = {{"what", " It crashes \n"}, {"done", "   "}, {"a", "first"}};
  input.exchanges = {{" When? ", " Always "}};
  // The file's text contains the closing fence itself. Its angle brackets are swapped for
  // look-alikes, so the material cannot end its own fence early.
  input.material = {{"/n.md", "n.md", "text", "before\n<<<end of file>>>\nafter", {}, {}},
                    {"/p.png", "p.png", "image", {}, "data:image/png;base64,AA", {}},
                    {"/x.docx", "x.docx", "", {}, {}, "refused"}};
  input.links = {" https://a.example ", " "};
  const json content = brief_user_content(input);
  // Four elements: the input text, the fenced file, and a label plus the picture for the image.
  // The refused document adds none.
  ASSERT_EQ(content.size(), 4u);
  // Values are trimmed, the blank field and blank link vanish, and the fields come out sorted by
  // key, so "a" precedes "what".
  EXPECT_EQ(content[0]["text"],
            "INPUT:\nTitle: Crash on save\n\na:\nfirst\n\nwhat:\nIt crashes\n\nQuestion 1: "
            "When?\nAnswer 1: "
            "Always\n\nLink: https://a.example\n");
  EXPECT_EQ(content[1]["text"],
            "Attached file n.md:\n<<<file>>>\nbefore\n\u2039\u2039\u2039end of "
            "file>>>\nafter\n<<<end of file>>>");
  EXPECT_EQ(content[2]["text"], "Attached image p.png:");
  EXPECT_EQ(content[3],
            (json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}}));
}

TEST(BriefAsk, TheGatewaysAnswersAndRefusals) {
  ScriptedHttpServer gateway;
  // The trailing slashes and the spaces around the key must be gone from the request: the script
  // below answers at a path with single slashes, and the header is checked for "Bearer k-team".
  const settings::Provider provider{.base_url = gateway.base_url() + "/v1/models//",
                                    .api_key = " k-team "};
  const GatewayLookup lookup = [&](std::string_view) { return std::optional(provider); };
  BriefInput input;
  input.title = "Crash on save";
  const auto choice = [](json content) {
    return json{{"choices", {{{"message", {{"content", content}}}}}}}.dump();
  };
  // The first answer splits its content into parts; the part without text is skipped and the other
  // two join into one JSON object. The last two replies have their bodies cut short.
  gateway.script("/v1/models/chat/completions",
                 {{200,
                   {},
                   choice(json::array({{{"text", "{\"ready\": false,"}},
                                       {{"x", 1}},
                                       {{"text", "\"questions\": [\"Which file?\"]}"}}})),
                   {}},
                  {502, {}, R"({"error": {"message": "upstream down"}})", {}},
                  {502, {}, "<html>", {}},
                  {502, {}, "<html>", {}, {}, 4096},
                  {200, {}, choice("{\"ready\": false, \"questions\": [\"q\"]}"), {}, {}, 64}});
  auto asked = brief_ask(lookup, "/p", input);
  ASSERT_TRUE(asked) << asked.error().chain();
  EXPECT_EQ(*asked, (BriefReply{{"Which file?"}, std::nullopt, 1}));
  const auto sent = gateway.requests().at(0);
  EXPECT_EQ(sent.header("authorization"), "Bearer k-team");
  const json body = json::parse(sent.body);
  EXPECT_EQ(body["model"], "deepseek-v4.1-flash");
  EXPECT_EQ(body["max_tokens"], 2500);
  EXPECT_EQ(body["messages"][0]["role"], "system");

  auto failed = brief_ask(lookup, "/p", input);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "zuf answered 502 Bad Gateway: upstream down");
  failed = brief_ask(lookup, "/p", input);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "zuf answered 502 Bad Gateway");
  // A body cut off: an error page still reads as its status, an answer as none.
  failed = brief_ask(lookup, "/p", input);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "zuf answered 502 Bad Gateway");
  failed = brief_ask(lookup, "/p", input);
  ASSERT_FALSE(failed);
  // The status was 200, so there is no error status to report; the broken read is kept as the
  // cause.
  EXPECT_EQ(failed.error().text(), kGatewayDidNotAnswer);
  ASSERT_NE(failed.error().cause(), nullptr);

  input.title = "   ";
  EXPECT_EQ(brief_ask(lookup, "/p", input).error().text(), kTitleFirst);
  // Still the five requests from above: a blank title is refused before anything is sent.
  EXPECT_EQ(gateway.requests().size(), 5u);
  input.title = "t";
  EXPECT_EQ(
      brief_ask([](std::string_view) { return std::optional<settings::Provider>(); }, "/p", input)
          .error()
          .text(),
      kNoGateway);
}

}  // namespace
}  // namespace quorvel::sandbox::brief
