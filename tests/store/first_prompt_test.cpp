/*
 * Checks how the first user message is read from the head of a session log as one short line, and
 * how that line is remembered per session id. Each log is written by `log` under one file name, so
 * a later call replaces the content behind the same path. The last test relies on this to tell a
 * remembered answer from a fresh read.
 */
#include "store/first_prompt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string line(const json& payload) {
  return json{{"id", "e"}, {"sessionId", "s"}, {"seq", 0}, {"payload", payload}}.dump() + "\n";
}
std::string prompt(const std::string& text) {
  return line({{"type", "user_message"}, {"text", text}});
}

class FirstPrompt : public ::testing::Test {
 protected:
  fs::path log(const std::string& content) {
    const fs::path path = temp_.path() / "session.jsonl";
    quorvel::testing::write_file(path, content);
    return path;
  }
  quorvel::testing::TempDir temp_;
};

TEST_F(FirstPrompt, TheFirstUserMessageOfTheHeadAsOneShortLine) {
  const std::string long_text(300, 'x');
  const std::string turn = line({{"type", "turn_started"}, {"tools", json::array()}});
  const struct {
    std::string content;
    std::optional<std::string> shown;
  } cases[] = {
      {turn + prompt("  Fix the\n\tdivide   helper \n") + prompt("later"), "Fix the divide helper"},
      // An empty prompt (pictures only) gives way to the next.
      {prompt(" ") + prompt("Second"), "Second"},
      {prompt(long_text), std::string(kFirstPromptChars - 1, 'x') + "…"},
      {turn, std::nullopt},
      {"not json \"user_message\"\n" + prompt("After a damaged line"), "After a damaged line"},
      {"", std::nullopt},
  };
  // The ellipsis counts towards the limit: kFirstPromptChars - 1 letters and "…" make exactly
  // kFirstPromptChars characters.
  for (const auto& c : cases) {
    EXPECT_EQ(read_first_prompt(log(c.content)), c.shown) << c.content.substr(0, 80);
  }
  // The cut falls between characters, not inside one.
  EXPECT_EQ(read_first_prompt(log(prompt("ü" + std::string(kFirstPromptChars, 'e')))),
            "ü" + std::string(kFirstPromptChars - 2, 'e') + "…");
  EXPECT_EQ(read_first_prompt(temp_.path() / "missing.jsonl"), std::nullopt);
}

TEST_F(FirstPrompt, OnlyTheHeadIsRead) {
  // A prompt past the head, or one that the head's bound cuts, is not found.
  const std::string filler =
      line({{"type", "assistant_text"}, {"text", std::string(kFirstPromptScanBytes, 'a')}});
  // The filler's text alone is as long as the head, so the prompt starts beyond it.
  EXPECT_EQ(read_first_prompt(log(filler + prompt("too late"))), std::nullopt);
  const std::string padding =
      line({{"type", "host_notice"}, {"text", std::string(kFirstPromptScanBytes - 100, 'a')}});
  // The JSON around the padding text takes 78 bytes, so the prompt line starts 22 bytes before the
  // bound and its 200 letters run past it.
  EXPECT_EQ(read_first_prompt(log(padding + prompt(std::string(200, 'p')))), std::nullopt);
  // The first 1000 bytes of the padding are a broken line, which is skipped.
  EXPECT_EQ(read_first_prompt(log(padding.substr(0, 1000) + "\n" + prompt("in time"))), "in time");
}

TEST_F(FirstPrompt, KeptOnceFoundUntilForgotten) {
  const fs::path path = log(line({{"type", "turn_started"}}));
  EXPECT_EQ(first_prompt("s1", path), std::nullopt);
  log(prompt("first"));
  // The empty answer above was not kept, so the prompt is found once it is written.
  EXPECT_EQ(first_prompt("s1", path), "first");
  log(prompt("rewritten"));
  EXPECT_EQ(first_prompt("s1", path), "first");
  forget_first_prompt("s1");
  EXPECT_EQ(first_prompt("s1", path), "rewritten");
}

}  // namespace
}  // namespace quorvel::store
