/*
 * Checks how a permission question is put to the user: which rule is offered for a command, how a
 * command is shortened for display, which folders are too broad to offer, and what the finished
 * card says. The helper splits a line into commands and asks for a rule for the first one, so the
 * rule cases depend on the splitter as well. The card tests then pass a rule or a path to the card
 * builders and read the options by position. The last test follows a tool that is neither a
 * command nor an edit from its rule through the mode to a card.
 */
#include "permissions/cards.h"

#include <gtest/gtest.h>

#include "permissions/shell_command.h"

namespace quorvel::permissions {
namespace {

// "unclassifiable" keeps a line that could not be split apart from a command that gets no
// suggestion, which is nullopt. Returning early also avoids reading the commands of a failed
// split.
std::optional<std::string> suggestion(const std::string& line) {
  auto commands = split_shell_command(line);
  EXPECT_TRUE(commands) << line;
  if (!commands) return "unclassifiable";
  return suggest_command_rule(commands->front());
}

TEST(SuggestCommandRule, ProgramSubcommandOrNothing) {
  // The rule is as narrow as the program allows: `npm run build` gives two words, while `pytest -x
  // tests` and `rm -rf build` give one because a flag follows. After git and make a leading flag
  // keeps the whole line instead. Programs that start another one, such as sudo, env, xargs and
  // timeout, get no rule, since a prefix of theirs would cover whatever they launch. Leading shell
  // words like `then` and `do` are skipped.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"git status --short", "git status"},
      {"git -C repo status", "git -C repo status"},
      {"git", "git"},
      {"npm run build", "npm run"},
      {"make -j4 all", "make -j4 all"},
      {"pytest -x tests", "pytest"},
      {"rm -rf build", "rm"},
      {"sudo rm -rf /", std::nullopt},
      {"env A=1 ls", std::nullopt},
      {"xargs rm", std::nullopt},
      {"timeout 5 ls", std::nullopt},
      {"./run.sh", std::nullopt},
      {"A=1 make", std::nullopt},
      {"-x", std::nullopt},
      {"python3 script.py --fast", "python3 script.py"},
      {"python3 -c 'print(1)'", std::nullopt},
      {"python3 '$SCRIPT'", std::nullopt},
      {"python", std::nullopt},
      {"bash eval", std::nullopt},
      {"bun x.ts", "bun x.ts"},  // an interpreter before a rule-suggesting program
      {"then make all", "make all"},
      {"do cargo build", "cargo build"},
      {"fi", std::nullopt},
      {"'' anything", std::nullopt},  // a rule of no words would allow every command
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(suggestion(line), expected) << line;
  }
}

TEST(CommandDisplay, FirstLineCutAt120Characters) {
  const std::string exact(120, 'a');
  EXPECT_EQ(command_display(exact), exact);
  // 120 characters fit, so the 121st is what brings the ellipsis. A line dropped after the first
  // brings none, and the carriage return before the line break goes with it.
  EXPECT_EQ(command_display(exact + "b"), exact + "…");
  EXPECT_EQ(command_display("ls\r\nrm -rf x"), "ls");
  // Characters, not bytes: 121 two-byte letters are cut to 120.
  std::string wide;
  for (int i = 0; i < 121; ++i) wide += "é";
  // Each letter takes two bytes in UTF-8, so 120 letters are the first 240 bytes. Cutting at 120
  // bytes would keep 60.
  EXPECT_EQ(command_display(wide), wide.substr(0, 240) + "…");
}

// A folder is too broad when it is the root, /tmp, the home folder or a parent of it. /home/ann2/x
// shows that names are compared whole: it starts with the letters of /home/ann but is not under or
// above it.
TEST(EditsFolder, TooBroadFolders) {
  const std::optional<std::string> home = "/home/ann";
  EXPECT_TRUE(edits_folder_too_broad("/", home));
  EXPECT_TRUE(edits_folder_too_broad("/tmp", home));
  EXPECT_FALSE(edits_folder_too_broad("/srv/data", home));
  EXPECT_TRUE(edits_folder_too_broad("/home/ann", home));
  EXPECT_TRUE(edits_folder_too_broad("/home", home));
  EXPECT_FALSE(edits_folder_too_broad("/home/ann/src", home));
  EXPECT_FALSE(edits_folder_too_broad("/home/ann2/x", home));
}

TEST(Cards, OptionsCarryTheOfferedRule) {
  PermissionRequest request{.tool = "bash", .cwd = "/p", .agent = "a1", .agent_label = "Scout"};
  PermissionCard card = mode_command_card(request, PermissionMode::kAuto, Rule::command("npm run"));
  EXPECT_EQ(card.title, "Allow bash?");
  EXPECT_EQ(card.description,
            "The Scout subagent wants to run this command. Auto mode asks before a command that is "
            "not read-only.");
  // The options are read by position below: once, for the session, for good, and deny. The
  // assertion stops the test before an index could run past the end.
  ASSERT_EQ(card.options.size(), 4u);
  EXPECT_EQ(card.options[1].label, "Allow `npm run` this session");
  EXPECT_EQ(card.options[2].label, "Always allow `npm run`");
  EXPECT_EQ(card.options[2].kind, events::PermissionOptionKind::AlwaysRule);
  EXPECT_EQ(card.options[2].grant, (Grant{GrantScope::kAlways, Rule::command("npm run")}));
  EXPECT_EQ(card.reason_kind, "mode");

  // The paths are built from the real home folder so that they are shortened to "~" on whichever
  // machine runs the test, which must have one.
  const std::string home = *home_folder();
  PermissionRequest edit{.tool = "write", .cwd = "/p"};
  PermissionCard manual = manual_edit_card(edit, home + "/work/app");
  EXPECT_EQ(manual.options[1].label, "Allow edits in ~/work/app this session");
  EXPECT_EQ(manual.options[2].kind, events::PermissionOptionKind::AlwaysDirectory);
  PermissionCard outside = outside_project_card(edit, home + "/notes.txt");
  EXPECT_EQ(outside.options.size(), 2u);  // the home folder is too broad to offer
  EXPECT_EQ(outside.blocked_path, home + "/notes.txt");
  EXPECT_EQ(
      outside.description,
      "The agent wants to change ~/notes.txt, which is outside the project. Edits are allowed "
      "without asking only inside it.");
  // The file's folder is /tmp, which is too broad as well, so only allowing once and denying are
  // left.
  EXPECT_EQ(outside_project_card(edit, "/tmp/x").options.size(), 2u);
}

TEST(DecideOtherTool, RuleThenModeThenCard) {
  PermissionRequest mcp{.tool = "mcp__github__create_issue", .cwd = "/p"};
  EXPECT_EQ(
      decide_other_tool(PermissionMode::kAuto, mcp, {Rule::tool("mcp__github__create_issue")}),
      PermissionVerdict(Allow{"allowed by the rule for `mcp__github__create_issue`", {}}));
  // The text is the same but the rule is for a command, and such a rule does not apply to a tool
  // of that name.
  EXPECT_EQ(
      decide_other_tool(PermissionMode::kDontAsk, mcp,
                        {Rule::command("mcp__github__create_issue")}),
      PermissionVerdict(Blocked{
          "the session runs with \"don't ask\" and no rule allows `mcp__github__create_issue`"}));
  auto asked = std::get<Ask>(decide_other_tool(PermissionMode::kManual, mcp, {}));
  EXPECT_EQ(asked.card.reason_kind, "mcpTool");
  // The name is taken apart at its double underscores: `mcp__github__create_issue` is the tool
  // `create_issue` on the server `github`.
  EXPECT_EQ(
      asked.card.description,
      "The agent wants to call `create_issue` on the MCP server “github”, with this computer's "
      "access. Each call is asked about on its own, whatever the server says about the tool.");
  // Without the mcp__ prefix no server can be named, so the card gives another reason.
  PermissionRequest unknown{.tool = "frobnicate", .cwd = "/p"};
  EXPECT_EQ(std::get<Ask>(decide_other_tool(PermissionMode::kAuto, unknown, {})).card.reason_kind,
            "unknownTool");
}

}  // namespace
}  // namespace quorvel::permissions
