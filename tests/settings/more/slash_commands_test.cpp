// The slash command list: which harness and folder ask the loader at all,
// what the sandboxed harness drops, and how the list is written.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "more_harness.h"

namespace quorvel::settings {
namespace {

using command::Json;

// Checks the slash command list by replacing the loader with one that records each folder it is
// asked for and returns the same three commands. A test sends a folder and a harness, compares the
// reply text, and uses the record to tell an empty list from a loader that was never called. The
// later tests call the harness parser and the listing function directly, and compare the
// registered commands of the whole group with a fixed table.
class SlashCommandsCommand : public MoreCommandTest {
 protected:
  void SetUp() override {
    MoreCommandTest::SetUp();
    hooks_.slash_commands = [this](const std::string& folder) {
      // The command is registered as asynchronous, so the loader may run on another thread than
      // the test that reads the record.
      std::lock_guard lock(mutex_);
      asked_.push_back(folder);
      return std::vector<SavedCommand>{
          {"review", "Review the diff", "[files]", {"r", "rv"}, false},
          {"open", "Open in the editor", "", {}, true},
          {"plan", "Plan first", "", {}, false},
      };
    };
  }
  std::string list(const std::string& cwd, const std::string& harness) {
    return answer("list_slash_commands", Json({{"cwd", cwd}, {"harness", harness}}).dump());
  }
  // Returns a copy made under the lock, so the caller can inspect it while the loader is free to
  // add to the original.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

// The loader's last field, true for "open", appears in no reply; it only decides what the
// sandboxed harness leaves out.
constexpr const char* kAll =
    R"([{"name":"review","description":"Review the diff","argumentHint":"[files]","aliases":["r","rv"]},)"
    R"({"name":"open","description":"Open in the editor","argumentHint":"","aliases":[]},)"
    R"({"name":"plan","description":"Plan first","argumentHint":"","aliases":[]}])";
// The same list without "open", the one command whose last field is true.
constexpr const char* kSandboxed =
    R"([{"name":"review","description":"Review the diff","argumentHint":"[files]","aliases":["r","rv"]},)"
    R"({"name":"plan","description":"Plan first","argumentHint":"","aliases":[]}])";

TEST_F(SlashCommandsCommand, TheHarnessAndFolderDecideWhatIsListed) {
  struct Case {
    const char* cwd;
    const char* harness;
    const char* expected;
    bool loads;
  };
  // For the sandboxed harness, "/workspace", "/home/agent" and whatever lies below them give an
  // empty list without a load, as does an empty folder. "/workspaces" and "/home/agents" do load,
  // so the match must be on whole path components and not on a text prefix. "PI" shows that
  // harness names are case-sensitive.
  const Case cases[] = {
      {"/repo", "pi", kAll, true},
      {"/workspace", "pi", kAll, true},
      {"/repo", "pi_sandbox", kSandboxed, true},
      {"/workspaces", "pi_sandbox", kSandboxed, true},
      {"/home/agents", "pi_sandbox", kSandboxed, true},
      {"/workspace", "pi_sandbox", "[]", false},
      {"/workspace/app", "pi_sandbox", "[]", false},
      {"/home/agent", "pi_sandbox", "[]", false},
      {"/home/agent/x", "pi_sandbox", "[]", false},
      {"", "pi_sandbox", "[]", false},
      {"/repo", "PI", "[]", false},
      {"/repo", "", "[]", false},
      {"/repo", "claude", "[]", false},
  };
  for (const auto& c : cases) {
    // The record grows over the whole loop, so each case is judged by the difference: one more
    // entry if it loads, none if it does not.
    const auto before = asked().size();
    EXPECT_EQ(list(c.cwd, c.harness), c.expected) << c.harness << " " << c.cwd;
    EXPECT_EQ(asked().size(), before + (c.loads ? 1 : 0)) << c.harness << " " << c.cwd;
    // back() needs a non-empty record, and only a case that loads is sure to have added an entry
    // of its own.
    if (c.loads) {
      EXPECT_EQ(asked().back(), c.cwd);
    }
  }
}

TEST_F(SlashCommandsCommand, ArgumentsAreCheckedBeforeTheLoaderIsAsked) {
  EXPECT_EQ(refusal("list_slash_commands", R"({"harness":"pi"})"),
            "command list_slash_commands missing required key cwd");
  EXPECT_EQ(refusal("list_slash_commands", R"({"cwd":"/repo"})"),
            "command list_slash_commands missing required key harness");
  EXPECT_TRUE(refusal("list_slash_commands", R"({"cwd":"/repo","harness":7})")
                  .starts_with("invalid args `harness` for command `list_slash_commands`: "));
  // All three refusals, including the one for a harness of the wrong type, must happen before the
  // loader is reached.
  EXPECT_TRUE(asked().empty());
}

TEST(SlashCommands, WithoutALoaderNothingIsListedAndHarnessKindsAreReadExactly) {
  // The empty braces pass no loader, which gives an empty list instead of a call to an empty
  // function.
  EXPECT_TRUE(slash_commands_for("/repo", events::HarnessKind::pi(), {}).empty());
  EXPECT_TRUE(parse_harness_kind(Json("pi_sandbox"))->is_pi_sandbox());
  EXPECT_TRUE(parse_harness_kind(Json("pi"))->is_pi());
  // An unknown spelling is not an error: it is kept as it was written and matches neither known
  // kind. Only values that are not text, such as null or an array, give no kind.
  EXPECT_EQ(parse_harness_kind(Json("Pi"))->text(), "Pi");
  EXPECT_FALSE(parse_harness_kind(Json(nullptr)));
  EXPECT_FALSE(parse_harness_kind(Json::array()));
}

TEST(MoreSettingsCommands, RegistersItsCommandsAsTasksWithTheirArgumentLists) {
  using K = command::ArgumentKind;
  struct Expected {
    std::string_view name;
    std::vector<std::pair<std::string_view, K>> arguments;
  };
  const Expected expected[] = {
      {"set_transcription_mute", {{"mute", K::kYesNo}}},
      {"select_transcription_device", {{"device", K::kText}}},
      {"select_transcription_model", {{"state", K::kManagedState}, {"modelId", K::kText}}},
      {"delete_transcription_model", {{"state", K::kManagedState}, {"modelId", K::kText}}},
      {"get_intake_settings", {}},
      {"set_intake_settings", {{"update", K::kRecord}}},
      {"repo_settings", {{"path", K::kText}}},
      {"list_slash_commands", {{"cwd", K::kText}, {"harness", K::kText}}},
  };
  std::vector<command::Command> commands;
  // No hooks are passed, so registering the commands must work without them.
  add_more_settings_commands(commands);
  // This has to stop the test on a mismatch, because the loop indexes `expected` by the position
  // in `commands` and would run past its end if there were more commands. The order of
  // registration is checked along with the names.
  ASSERT_EQ(commands.size(), std::size(expected));
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i].name, expected[i].name);
    EXPECT_EQ(commands[i].kind, command::CommandKind::kAsynchronous) << commands[i].name;
    std::vector<std::pair<std::string_view, K>> got;
    for (const auto& a : commands[i].arguments) got.emplace_back(a.key, a.kind);
    EXPECT_EQ(got, expected[i].arguments) << commands[i].name;
  }
}

}  // namespace
}  // namespace quorvel::settings
