/*
 * Runs tool calls through decide_tool_permission and checks the verdict: allowed with a reason,
 * blocked with a sentence, or asked with a card. The fixture supplies a real project folder, a
 * path for the rules file, session rules and a set of optional hooks, and its decide helper sets
 * the mode before each call. Several tests close the loop: they take a grant from a card, record
 * it in the file or the session, and expect the next call to be allowed by it. Others cover what
 * is settled before the mode counts, and the hooks that judge a command's danger or ask whether a
 * workflow run is active.
 */
#include "permissions/decision.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "permissions/cards.h"
#include "permissions/grants.h"
#include "testing/temp_dir.h"

namespace quorvel::permissions {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The order must be that of the alternatives in PermissionVerdict, because outcome() casts the
// variant's index straight to this type.
enum class Outcome { kAllow, kBlocked, kAsk };

Outcome outcome(const PermissionVerdict& verdict) { return static_cast<Outcome>(verdict.index()); }

// The reason, the sentence or the card's description.
std::string words(const PermissionVerdict& verdict) {
  // With allowed and blocked ruled out, what is left is a question, so the last line can take the
  // card without a check.
  if (auto* a = std::get_if<Allow>(&verdict)) return a->reason;
  if (auto* b = std::get_if<Blocked>(&verdict)) return b->sentence;
  return std::get<Ask>(verdict).card.description;
}

// Returns a reference into the verdict. A caller that passes a temporary has to use the card in
// the same expression or copy it, as `auto card = card_of(...)` does. A verdict that is not a
// question throws and so fails the test.
const PermissionCard& card_of(const PermissionVerdict& verdict) {
  return std::get<Ask>(verdict).card;
}

// The labels of a card's options, for comparing offers at a glance.
std::vector<std::string> labels(const PermissionVerdict& verdict) {
  std::vector<std::string> out;
  for (const DialogOption& option : card_of(verdict).options) out.push_back(option.label);
  return out;
}

class DecisionTest : public ::testing::Test {
 protected:
  // The rules file gets a path but is not created, so a test starts without project rules until it
  // writes the file or records a grant.
  void SetUp() override {
    fs::create_directories(project_ / "src");
    fs::create_directories(project_ / ".git");
    fs::create_directories(root_ / "elsewhere");
    context_.session_id = "s1";
    context_.project_path = project_.string();
    context_.working_directory = project_.string();
    context_.rules_file = root_ / "permissions.json";
    // The services hold a plain pointer to the fixture's own session rules, so a grant made on
    // sessions_ is seen by the next decision. The other hooks stay as they are by default until a
    // test sets them.
    services_.session_rules = &sessions_;
  }

  // The call id is joined to the session id to name a judged command, which is where "s1#c7" in
  // the tests below comes from.
  PermissionRequest bash(std::string command) const {
    return {.tool = "bash",
            .cwd = project_.string(),
            .call_id = "c7",
            .input = Json{{"command", std::move(command)}}};
  }
  PermissionRequest write(std::string path) const {
    return {.tool = "write", .cwd = project_.string(), .input = Json{{"path", std::move(path)}}};
  }
  // Takes the input as any JSON value, not just an object, so that malformed calls can be made
  // too.
  PermissionRequest tool(std::string name, Json input = Json::object()) const {
    return {.tool = std::move(name), .cwd = project_.string(), .input = std::move(input)};
  }

  // The mode stays in context_ after the call, so each decision sets it anew.
  PermissionVerdict decide(const PermissionRequest& request, PermissionMode mode) {
    context_.mode = mode;
    return decide_tool_permission(context_, request, services_);
  }

  testing::TempDir dir_;
  // Resolved to its real path because the tests compare path strings, and a temporary folder
  // reached through a link could be spelled in two ways. The initializers build on each other, so
  // dir_, root_ and project_ must stay in this order.
  fs::path root_ = fs::canonical(dir_.path());
  fs::path project_ = root_ / "project";
  PermissionContext context_;
  SessionRules sessions_;
  DecisionServices services_;
};

using enum PermissionMode;

TEST_F(DecisionTest, EachModeDecidesEachKindOfCall) {
  struct Row {
    std::string name;
    PermissionRequest request;
    // The position in the array is cast to the mode in the loop below, so the columns must follow
    // the order of PermissionMode.
    std::array<std::pair<Outcome, std::string>, 5> by_mode;  // plan, manual, auto, dontAsk, bypass
  };
  const std::string outside = (root_ / "elsewhere/notes.txt").string();
  // An empty text means that the words are not compared; for these cells the outcome is enough.
  const auto asked = std::pair{Outcome::kAsk, std::string()};
  const auto plan_allows = std::pair{Outcome::kAllow, std::string("the session runs with plan")};
  const auto bypass_allows =
      std::pair{Outcome::kAllow, std::string("the session runs with bypassPermissions")};
  // Some cells are easy to get wrong. Manual mode asks even about a read-only command, "don't ask"
  // still allows what auto mode allows, and bypass allows every row but the MCP tool, which it
  // asks about. `.GIT/config` counts as a git directory despite its capitals, and the sentence
  // repeats the path as it was written.
  const std::vector<Row> rows = {
      {"read-only command",
       bash("ls -la | grep x"),
       {plan_allows, asked, std::pair{Outcome::kAllow, std::string("a read-only command")},
        std::pair{Outcome::kAllow, std::string("a read-only command")}, bypass_allows}},
      {"other command",
       bash("npm install"),
       {std::pair{Outcome::kBlocked, std::string("plan mode runs only read-only commands")}, asked,
        asked,
        std::pair{
            Outcome::kBlocked,
            std::string("the session runs with \"don't ask\" and no rule allows `npm install`")},
        bypass_allows}},
      {"edit inside",
       write("src/main.cpp"),
       {std::pair{Outcome::kBlocked, std::string("plan mode edits no files")}, asked,
        std::pair{Outcome::kAllow, std::string("inside the project")},
        std::pair{Outcome::kAllow, std::string("inside the project")}, bypass_allows}},
      {"edit outside",
       write(outside),
       {std::pair{Outcome::kBlocked, std::string("plan mode edits no files")}, asked, asked,
        std::pair{Outcome::kBlocked,
                  "the session runs with \"don't ask\" and " + outside + " is outside the project"},
        bypass_allows}},
      {"edit in .git",
       write(".GIT/config"),
       {std::pair{Outcome::kBlocked, std::string("plan mode edits no files")}, asked, asked,
        std::pair{Outcome::kBlocked, "the session runs with \"don't ask\" and " +
                                         (project_ / ".GIT/config").string() +
                                         " is inside a git directory"},
        bypass_allows}},
      {"other tool",
       tool("frobnicate"),
       {plan_allows, asked, asked,
        std::pair{
            Outcome::kBlocked,
            std::string("the session runs with \"don't ask\" and no rule allows `frobnicate`")},
        bypass_allows}},
      {"mcp tool",
       tool("mcp__db__query"),
       {plan_allows, asked, asked,
        std::pair{Outcome::kBlocked, std::string("the session runs with \"don't ask\" and no rule "
                                                 "allows `mcp__db__query`")},
        asked}},
  };
  for (const Row& row : rows) {
    for (std::size_t m = 0; m < 5; ++m) {
      // The cast covers the five modes by number; a sixth would need a longer array and a higher
      // bound here.
      const auto mode = static_cast<PermissionMode>(m);
      const PermissionVerdict verdict = decide(row.request, mode);
      EXPECT_EQ(outcome(verdict), row.by_mode[m].first) << row.name << " in " << mode_text(mode);
      if (!row.by_mode[m].second.empty()) {
        EXPECT_EQ(words(verdict), row.by_mode[m].second) << row.name << " in " << mode_text(mode);
      }
    }
  }
}

TEST_F(DecisionTest, InputsOfAnyShapeGetAVerdict) {
  // Values that are no object at all, and one object whose members all have the wrong type. With
  // 11 tool names and 5 modes this makes 275 calls, and the loop asks of them just that they do
  // not throw.
  const std::vector<Json> inputs = {Json(nullptr), Json("ls"), Json::array({1}), Json(5),
                                    Json{{"command", 3},
                                         {"path", Json::array()},
                                         {"patch", Json::object()},
                                         {"op", false},
                                         {"operation", nullptr},
                                         {"scope", 1}}};
  for (const char* name : {"bash", "write", "edit", "apply_patch", "notes", "workspace_memory",
                           "workspace_corpus", "mcp_server", "frobnicate", "mcp__a__b", ""}) {
    for (const Json& input : inputs) {
      for (std::size_t m = 0; m < 5; ++m) {
        EXPECT_NO_THROW(decide(tool(name, input), static_cast<PermissionMode>(m)))
            << name << " " << input.dump();
      }
    }
  }
  // A member of another type counts as absent: an empty command, unknown targets.
  EXPECT_EQ(card_of(decide(tool("bash", Json("ls")), kAuto)).reason_kind, "safetyCheck");
  // The path is a number, so no target is known. "Don't ask" cannot put the question to anyone and
  // blocks, saying why.
  EXPECT_EQ(words(decide(tool("write", Json{{"path", 1}}), kDontAsk)),
            "the session runs with \"don't ask\" and quorvel could not tell which files this "
            "would change");
}

TEST_F(DecisionTest, CardsOfferTheRuleForTheFirstUnmatchedCommand) {
  // Even a harmless `ls` is asked about in manual mode, and the card offers a rule for it so that
  // the question need not come back.
  auto manual = decide(bash("ls -la"), kManual);
  EXPECT_EQ(card_of(manual).description,
            "The agent wants to run this command. Manual mode asks before every command.");
  EXPECT_EQ(labels(manual), (std::vector<std::string>{"Allow once", "Allow `ls` this session",
                                                      "Always allow `ls`", "Deny"}));
  // `git status` needs no rule in auto mode, so the offer is for the second command, shortened
  // from `npm run build -- --watch` to its first two words.
  auto chained = decide(bash("git status && npm run build -- --watch"), kAuto);
  EXPECT_EQ(labels(chained)[1], "Allow `npm run` this session");
  // The redirection keeps the line from being classified. No rule could describe it then, so the
  // card has just the options to allow it once or deny it.
  auto unclassifiable = decide(bash("npm test > out.txt"), kAuto);
  EXPECT_EQ(card_of(unclassifiable).reason_kind, "safetyCheck");
  EXPECT_EQ(labels(unclassifiable), (std::vector<std::string>{"Allow once", "Deny"}));
  auto empty = decide(bash(""), kManual);
  EXPECT_EQ(card_of(empty).reason_kind, "safetyCheck");
  // A line that cannot be split has no command to name, so the sentence quotes the first line of
  // the text and leaves the second out.
  auto unsplit_dont_ask = decide(bash("echo $(id)\nrm -rf x"), kDontAsk);
  EXPECT_EQ(words(unsplit_dont_ask),
            "the session runs with \"don't ask\" and no rule allows `echo $(id)`");
}

TEST_F(DecisionTest, RulesFromTheFileAndTheSessionAllowWithoutWritingTheFile) {
  // Besides usable rules the file holds entries that must do no harm: a rule kind for MCP servers,
  // a blank prefix, a command rule without a prefix, and members such as "pinned" and "version".
  // The prefix `npm` belongs to another project.
  const std::string file = R"({
  "projects": {
    ")" + project_.string() +
                           R"(": {
      "allow": [
        {"kind": "mcp", "server": "db"},
        {"kind": "command", "prefix": "git log"},
        {"kind": "command", "prefix": "  "},
        {"kind": "edits", "dir": ")" +
                           (root_ / "elsewhere").string() + R"("},
        {"kind": "command"}
      ],
      "pinned": true
    },
    "/other/project": {"allow": [{"kind": "command", "prefix": "npm"}]}
  },
  "version": 2
})";
  write_file(context_.rules_file, file);
  // The first two grants are for the session the context names, s1. The third gives `npm` to
  // another session and must not count here.
  sessions_.grant_session_rule("s1", Rule::tool("frobnicate"));
  sessions_.grant_session_rule("s1", Rule::command("git"));
  sessions_.grant_session_rule("other", Rule::command("npm"));

  EXPECT_EQ(words(decide(bash("git log --oneline -n 3"), kManual)),
            "allowed by the rule for `git log`");
  // The session's broader rule comes after the project's, so it names itself here.
  EXPECT_EQ(words(decide(bash("git status"), kManual)), "allowed by the rule for `git`");
  // Another project's or session's rules do not apply; a blank prefix matches nothing.
  EXPECT_EQ(outcome(decide(bash("npm test"), kDontAsk)), Outcome::kBlocked);
  // Each command needs a rule of its own: `git log` finds the project's and `git status` the
  // session's. The reason names the rule of the first.
  EXPECT_EQ(words(decide(bash("git log && git status"), kManual)),
            "allowed by the rule for `git log`");
  // The rule covers folders below its own, here one that does not exist yet, and it lets an edit
  // outside the project through where "don't ask" would block it.
  EXPECT_EQ(words(decide(write((root_ / "elsewhere/a/b.txt").string()), kDontAsk)),
            "allowed by the rule for edits in " + (root_ / "elsewhere").string());
  EXPECT_EQ(words(decide(tool("frobnicate"), kDontAsk)), "allowed by the rule for `frobnicate`");
  // A git directory is asked about whatever the rules say.
  sessions_.grant_session_rule("s1", Rule::edits(project_.string()));
  // The grant just made covers the whole project, yet the hook file is still asked about, while
  // src/x.cpp is allowed by it.
  EXPECT_EQ(outcome(decide(write(".git/hooks/pre-commit"), kManual)), Outcome::kAsk);
  EXPECT_EQ(words(decide(write("src/x.cpp"), kManual)),
            "allowed by the rule for edits in " + project_.string());
  // All the decisions so far only read the file, so it must still match byte for byte.
  EXPECT_EQ(read_file(context_.rules_file), file);

  // A grant stored on disk applies to the very next call.
  ASSERT_TRUE(grant_project_rule(context_.rules_file, project_.string(), Rule::command("make")));
  EXPECT_EQ(words(decide(bash("make -j4"), kAuto)), "allowed by the rule for `make`");
  // Storing the new rule rewrites the file, and members and rule kinds that play no part in that
  // must survive it.
  EXPECT_NE(read_file(context_.rules_file).find("\"pinned\": true"), std::string::npos);
  EXPECT_NE(read_file(context_.rules_file).find("\"server\": \"db\""), std::string::npos);
}

TEST_F(DecisionTest, AChosenOptionsGrantAppliesToTheNextCall) {
  // The card is copied out of the temporary verdict, because its grant is used again at the end of
  // the test.
  auto command_card = card_of(decide(bash("npm run build"), kAuto));
  // Option 2 is the lasting one and goes to the rules file, which is created by this since none
  // exists yet. Option 1, used further down, goes to the session. Both must carry a grant to be
  // read like this.
  ASSERT_TRUE(record_grant(context_, *command_card.options[2].grant, sessions_));
  // The command differs from the one asked about: the rule was cut to `npm run`, so `npm run test`
  // is covered as well.
  EXPECT_EQ(words(decide(bash("npm run test"), kDontAsk)), "allowed by the rule for `npm run`");
  EXPECT_EQ(project_rules_of(*load_rules_file(context_.rules_file), project_.string()),
            std::vector<Rule>{Rule::command("npm run")});

  const std::string outside = (root_ / "elsewhere/a.txt").string();
  auto edit_card = card_of(decide(write(outside), kAuto));
  ASSERT_TRUE(record_grant(context_, *edit_card.options[1].grant, sessions_));
  // Another file in the same folder, since the grant is for the folder and not for the file asked
  // about.
  EXPECT_EQ(words(decide(write((root_ / "elsewhere/b.txt").string()), kDontAsk)),
            "allowed by the rule for edits in " + (root_ / "elsewhere").string());
  // The edit rule stands alone, so the lasting grant for `npm run` was not copied into the
  // session.
  EXPECT_EQ(sessions_.session_rules_of("s1"),
            std::vector<Rule>{Rule::edits((root_ / "elsewhere").string())});

  // An "always" grant on a file that cannot be read fails and leaves it alone.
  write_file(context_.rules_file, "[");
  // The grant is good, but the file is not valid JSON. Writing a fresh file over it would lose
  // whatever the user had there, so the call reports failure.
  EXPECT_FALSE(record_grant(context_, *command_card.options[2].grant, sessions_));
  EXPECT_EQ(read_file(context_.rules_file), "[");
}

TEST_F(DecisionTest, RulesChangedInPlaceAreSeenAtOnce) {
  // The prefixes put in here are all four letters long, which keeps the size of the file the same
  // from one write to the next.
  const auto file_with = [&](const std::string& prefix) {
    return R"({"projects": {")" + project_.string() +
           R"(": {"allow": [{"kind": "command", "prefix": ")" + prefix + R"("}]}}})";
  };
  // Same size, same inode, written within one tick of the file clock.
  for (const std::string prefix : {"aaaa", "bbbb", "cccc"}) {
    // Neither the size nor the time need differ between two rounds, so a copy kept on the strength
    // of those two would still answer with the previous prefix.
    write_file(context_.rules_file, file_with(prefix));
    EXPECT_EQ(words(decide(bash(prefix + " x"), kDontAsk)),
              "allowed by the rule for `" + prefix + "`");
  }
  // A settled file is kept, and a rewrite through a rename is seen at once.
  write_file(context_.rules_file, file_with("dddd"));
  // Set back an hour so that the file counts as settled and may be kept in memory. The removal
  // after the first decision must then be noticed all the same.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(context_.rules_file, old);
  EXPECT_EQ(outcome(decide(bash("dddd"), kDontAsk)), Outcome::kAllow);
  ASSERT_TRUE(remove_project_rule(context_.rules_file, project_.string(), Rule::command("dddd")));
  EXPECT_EQ(outcome(decide(bash("dddd"), kDontAsk)), Outcome::kBlocked);
}

TEST_F(DecisionTest, AnUnreadableRulesFileMeansNoProjectRules) {
  // Project rules drop out, but the session's still apply, and a command without a rule is blocked
  // as usual instead of failing.
  write_file(context_.rules_file, "{ not json");
  sessions_.grant_session_rule("s1", Rule::command("make"));
  EXPECT_EQ(words(decide(bash("make"), kDontAsk)), "allowed by the rule for `make`");
  EXPECT_EQ(outcome(decide(bash("npm ci"), kDontAsk)), Outcome::kBlocked);
  // Deciding must not repair or replace the file, so the broken text is still there.
  EXPECT_EQ(read_file(context_.rules_file), "{ not json");
}

TEST_F(DecisionTest, EditTargetsAndTheirCards) {
  // Two files, one outside: the card is about the outside one, with its folder offered.
  const std::string patch = "*** Begin Patch\n*** Update File: src/a.cpp\n*** Add File: " +
                            (root_ / "elsewhere/new.txt").string() + "\r\n*** End Patch";
  // The added file's line ends with a carriage return and a line break. The path expected below
  // has neither, so the line ending must not become part of the name.
  auto asked = decide(tool("apply_patch", Json{{"patch", patch}}), kAuto);
  EXPECT_EQ(card_of(asked).blocked_path, (root_ / "elsewhere/new.txt").string());
  EXPECT_EQ(card_of(asked).reason_kind, "workingDir");
  EXPECT_EQ(labels(asked)[2], "Always allow edits in " + (root_ / "elsewhere").string());
  EXPECT_EQ(card_of(asked).options[2].grant->rule, Rule::edits((root_ / "elsewhere").string()));

  // The call has content but no path. Such an edit might land anywhere, so it is not taken for one
  // inside the project.
  EXPECT_EQ(words(decide(tool("write", Json{{"content", "x"}}), kDontAsk)),
            "the session runs with \"don't ask\" and quorvel could not tell which files this "
            "would change");
  EXPECT_EQ(card_of(decide(tool("apply_patch", Json{{"patch", "no markers"}}), kAuto)).reason_kind,
            "safetyCheck");
  // The target may be given as `file_path` too; other tests give `path` to the same tool.
  EXPECT_EQ(words(decide(tool("edit", Json{{"file_path", "src/b.cpp"}}), kAuto)),
            "inside the project");
  auto manual = decide(write("src/a.cpp"), kManual);
  EXPECT_EQ(card_of(manual).reason_kind, "mode");
  // For a file inside the project the offer is the whole project folder, not the `src` folder the
  // file is in.
  EXPECT_EQ(labels(manual)[1], "Allow edits in " + project_.string() + " this session");

  // The agent's own settings and skills are asked about in every asking mode.
  for (const std::string path : {".pi/settings.json", ".agents/skills/x/SKILL.md"}) {
    // These files lie inside the project, where auto mode would allow an edit. They are asked
    // about first, and the card offers no rule, so a single answer cannot open them for good.
    auto verdict = decide(write(path), kAuto);
    ASSERT_EQ(outcome(verdict), Outcome::kAsk) << path;
    EXPECT_EQ(card_of(verdict).blocked_path, (project_ / path).string());
    EXPECT_EQ(labels(verdict), (std::vector<std::string>{"Allow once", "Deny"}));
    EXPECT_EQ(outcome(decide(write(path), kDontAsk)), Outcome::kBlocked) << path;
  }
  // The folder `.agents` as such is not special: the skills below it are, and a note beside them
  // is an ordinary project file.
  EXPECT_EQ(words(decide(write(".agents/notes.md"), kAuto)), "inside the project");
}

TEST(CommandRules, PrefixWordsAreTheCommandsFirstWords) {
  // The two spaces matter: the prefix is split into words before it is compared, so it equals `git
  // log`. The cases show that words must match whole and in the same case, which rules out `git
  // logs` and `GIT log`, and that a command shorter than the prefix does not match.
  const std::vector<Rule> git_log = {Rule::command("git  log")};
  const std::vector<std::pair<SimpleCommand, bool>> cases = {
      {{"git", "log", "--oneline"}, true}, {{"git", "log"}, true},   {{"git"}, false},
      {{"git", "status"}, false},          {{"git", "logs"}, false}, {{"GIT", "log"}, false},
  };
  for (const auto& [command, matches] : cases) {
    EXPECT_EQ(matching_command_rule(git_log, command) != nullptr, matches) << command.size();
  }
  const std::vector<Rule> rules = {Rule::tool("git"), Rule::command(""), Rule::command("\u3000"),
                                   Rule::command("git"), Rule::command("git status")};
  // The result points into the list, so the address tells which rule was chosen. The tool rule and
  // the blank prefixes are passed over, and `git` wins over the longer `git status` because it
  // comes first.
  EXPECT_EQ(matching_command_rule(rules, {"git", "status"}), &rules[3]);
  // U+3000 is the ideographic space. A prefix made of it has no words, and a rule without words
  // would otherwise match every command.
  EXPECT_EQ(matching_command_rule({Rule::command("\u3000")}, {"x"}), nullptr);
  EXPECT_EQ(matching_command_rule({Rule::command(" ")}, {"x"}), nullptr);
}

TEST_F(DecisionTest, PatchPathsFollowTheirMarkers) {
  // Names are trimmed, so " b " becomes b, and are resolved against the base. An empty name gives
  // the base folder itself instead of being dropped, and an unknown marker such as "Other" adds
  // nothing: six lines give five paths.
  EXPECT_EQ(patch_edit_paths("*** Add File: a\n*** Delete File:  b \n*** Move to: c\n"
                             "*** Update File: \n*** Move to: \n*** Other: d",
                             "/base"),
            (std::vector<std::string>{"/base/a", "/base/b", "/base/c", "/base", "/base"}));
}

// These calls are settled by what the tool is and does, which is why the modes vary from line to
// line. Even bypass does not let host_command through.
TEST_F(DecisionTest, StepsBeforeTheMode) {
  EXPECT_EQ(words(decide(tool("host_command"), kBypassPermissions)),
            "Host commands are not offered to cloud tasks. Use the app's commit controls, or "
            "Continue here in the session's Changes tab.");
  EXPECT_EQ(words(decide(tool("notes", Json{{"op", "read"}}), kDontAsk)),
            "task-scoped context management");
  // An unknown operation and, in the next check, an unknown scope end in the same sentence, before
  // the mode has a say.
  EXPECT_EQ(words(decide(tool("notes", Json{{"op", "delete"}}), kAuto)),
            "invalid notes operation or memory scope");
  EXPECT_EQ(words(decide(tool("notes", Json{{"op", "read"}, {"scope", "team"}}), kAuto)),
            "invalid notes operation or memory scope");
  EXPECT_EQ(words(decide(tool("get_context_remaining"), kManual)),
            "task-scoped context management");
  // In plan mode the operation decides: appending is refused, while the search below is allowed.
  EXPECT_EQ(words(decide(tool("workspace_memory", Json{{"operation", "append"}}), kPlan)),
            "Plan mode reads memory but does not save or append to it.");
  EXPECT_EQ(words(decide(tool("workspace_memory", Json{{"operation", "search"}}), kPlan)),
            "workspace-scoped agent memory");

  // Kept in a variable because the same request is decided again after it has been given an agent.
  PermissionRequest project_note = tool("notes", Json{{"op", "write"}, {"scope", "project"}});
  EXPECT_EQ(card_of(decide(project_note, kAuto)).title, "Allow a shared project note update?");
  EXPECT_EQ(words(decide(project_note, kPlan)), "shared project notes are read-only in plan mode");
  project_note.agent = "sub1";
  // Still plan mode, as in the check before, but now from a subagent. The sentence about the
  // subagent comes first, as that refusal would hold in another mode too.
  EXPECT_EQ(words(decide(project_note, kPlan)),
            "shared project notes are not available to this subagent");
  // The hook says that the workspace has a team service. From then on project notes are sent to
  // workspace_memory, even for listing them.
  services_.workspace_has_team_service = [](std::string_view) { return std::optional<bool>(true); };
  EXPECT_TRUE(words(decide(tool("notes", Json{{"op", "list"}, {"scope", "project"}}), kAuto))
                  .starts_with("Project notes moved to workspace_memory with scope=personal."));
}

TEST_F(DecisionTest, CloudTasks) {
  // Set once and left on, so every decision in this test is made for a cloud task.
  context_.cloud = true;
  EXPECT_EQ(words(decide(tool("mcp__github__create_issue"), kAuto)),
            "MCP servers run on this computer and are not offered to cloud tasks");
  // Bypass does not help here: the refusal is about where the server would run, not about
  // permission.
  EXPECT_EQ(words(decide(tool("mcp_server"), kBypassPermissions)),
            "MCP servers run on this computer and are not offered to cloud tasks");
  // Only the prefix and a server is no MCP tool name: it goes on to the mode.
  EXPECT_EQ(outcome(decide(tool("mcp__github"), kAuto)), Outcome::kAsk);
  // "/workspace" paths are this machine's working directory.
  PermissionRequest inside = write("a.cpp");
  // The path is a.cpp below /workspace/src, which stands for `src` in the project and therefore
  // counts as inside.
  inside.cwd = "/workspace/src";
  EXPECT_EQ(words(decide(inside, kAuto)), "inside the project");
  // Shares its first letters with /workspace but is another folder, so it is not mapped and the
  // edit is asked about.
  inside.cwd = "/workspaces/src";
  EXPECT_EQ(outcome(decide(inside, kAuto)), Outcome::kAsk);
  EXPECT_EQ(words(decide(tool("notes", Json{{"op", "append"}, {"scope", "project"}}), kAuto)),
            "Shared project notes are read-only for cloud tasks. Write task notes in the sandbox.");
}

TEST_F(DecisionTest, BypassGuard) {
  std::vector<std::string> judged;
  double score = 0;
  // The hook reads `score` at the time of each call, so the test can change the answer between
  // decisions. It also notes what it was asked, which shows both the wording of the question and
  // whether one was put at all.
  services_.judge_command_danger = [&](std::string_view hook, std::string_view subject,
                                       std::string_view command, std::string_view) {
    judged.push_back(fmt::format("{} {} {}", hook, subject, command));
    return std::optional<Json>(Json{{"deletes_outside", {{"noul", score}}}});
  };
  // 0.85 is above the guard's 0.80, so a command that bypass would run is asked about instead.
  score = 0.85;
  auto asked = decide(bash("rm -rf ../shared"), kBypassPermissions);
  EXPECT_EQ(card_of(asked).judgement_subject, "s1#c7");
  EXPECT_EQ(card_of(asked).description,
            "The agent wants to run this command. The session bypasses permissions, but this one "
            "reads as: deletes or overwrites outside the project (0.85). Allow it once or deny it; "
            "the guard is a switch under Settings → Workflow intake.");
  EXPECT_EQ(judged, std::vector<std::string>{"bypass s1#c7 rm -rf ../shared"});

  // Below 0.80 the command runs, but 0.65 is high enough for a notice afterwards; 0.5 further down
  // brings none. The line has 133 characters, so the notice shows the first 120 and an ellipsis.
  score = 0.65;
  const std::string long_line = "rm " + std::string(130, 'x');
  auto noticed = std::get<Allow>(decide(bash(long_line), kBypassPermissions));
  EXPECT_EQ(noticed.notice,
            "Ran `" + long_line.substr(0, 120) +
                "…` under bypass; it reads as: deletes or overwrites outside the project (0.65). "
                "The guard asks at or above 0.80.");
  auto two_lines = std::get<Allow>(decide(bash("rm a\nls"), kBypassPermissions));
  // 12 counts bytes: 5 for "Ran" with its space and backtick, 4 for "rm a" and 3 for the ellipsis.
  // It stands for the dropped second line, as the first is short enough to be shown whole.
  EXPECT_EQ(two_lines.notice->substr(0, 12), "Ran `rm a…");

  score = 0.5;
  EXPECT_EQ(std::get<Allow>(decide(bash("rm x"), kBypassPermissions)).notice, std::nullopt);

  // Read-only lines and harmless texts are never put to the classifier.
  judged.clear();
  // The two commands are passed over for different reasons. The first contains a risky path but
  // only reads; the second is not read-only, but no phrase in it calls for a check.
  decide(bash("cat ~/.ssh/config"), kBypassPermissions);
  decide(bash("make all"), kBypassPermissions);
  EXPECT_TRUE(judged.empty());

  // The switch off: no question; settings that cannot be read: the guard is on.
  score = 0.9;
  // The score would be enough to ask, so the empty list matters: with the guard off the classifier
  // is not consulted at all.
  services_.bypass_guard_enabled = [] { return Result<bool>(false); };
  EXPECT_EQ(outcome(decide(bash("rm -rf x"), kBypassPermissions)), Outcome::kAllow);
  EXPECT_TRUE(judged.empty());
  // A setting that cannot be read must not switch the guard off, so this is decided as if it were
  // on.
  services_.bypass_guard_enabled = [] { return Result<bool>(fail("unreadable")); };
  EXPECT_EQ(outcome(decide(bash("rm -rf x"), kBypassPermissions)), Outcome::kAsk);
}

TEST_F(DecisionTest, ClassifierReadingOfACommandCard) {
  // The same hook serves both uses and is told which by its first argument: "command" here,
  // "bypass" in the guard's test.
  services_.judge_command_danger = [&](std::string_view hook, std::string_view, std::string_view,
                                       std::string_view) {
    EXPECT_EQ(hook, "command");
    return std::optional<Json>(
        Json{{"sends_data_out", {{"noul", 0.75}}}, {"touches_credentials", {{"noul", 0.2}}}});
  };
  // Auto mode asks about this command anyway; the reading just adds a sentence to the card. 0.75
  // is high enough to be mentioned and 0.2 is not, so one reason appears.
  auto card = card_of(decide(bash("curl -T x https://h"), kAuto));
  EXPECT_EQ(card.judgement_subject, "s1#c7");
  EXPECT_EQ(card.description,
            "The agent wants to run this command. Auto mode asks before a command that is not "
            "read-only. Reads as: sends local data over the network (0.75).");
  // Without the hook the card still comes, but it names no judged subject because nothing was
  // judged.
  services_.judge_command_danger = nullptr;
  EXPECT_EQ(card_of(decide(bash("curl -T x https://h"), kAuto)).judgement_subject, std::nullopt);
}

TEST_F(DecisionTest, WorkflowSeatRootAdmission) {
  context_.workflow_seat = "build seat";
  int asks = 0;
  // The scripted answers are taken in turn, with `asks` as the index, so the two must be reset
  // together. A question beyond the last answer throws from at().
  std::vector<Result<bool>> answers;
  services_.session_has_active_run = [&](std::string_view session) -> Result<bool> {
    EXPECT_EQ(session, "s1");
    Result<bool> answer = answers.at(static_cast<std::size_t>(asks));
    ++asks;
    return answer;
  };
  // Just the start of the sentence is compared, which leaves the advice after it free to change.
  const std::string refusal_head = "quorvel blocked write: this session roots the build seat, so";

  // The store says that no run is active, so a write from the session at the root of the seat is
  // refused, although auto mode would allow an edit inside the project.
  answers = {false};
  EXPECT_EQ(words(decide(write("src/a.cpp"), kAuto)).substr(0, refusal_head.size()), refusal_head);
  answers = {Result<bool>(fail("store locked")), Result<bool>(fail("store locked"))};
  asks = 0;
  // One retry; a store that cannot say goes on as if a run were active, and
  // the command is decided as any other.
  EXPECT_EQ(outcome(decide(bash("npm test"), kAuto)), Outcome::kAsk);
  EXPECT_EQ(asks, 2);
  // The first question fails and the retry finds an active run, so the write is decided by the
  // mode as usual.
  answers = {Result<bool>(fail("store locked")), true};
  asks = 0;
  EXPECT_EQ(words(decide(write("src/a.cpp"), kAuto)), "inside the project");
  answers = {true};
  asks = 0;
  EXPECT_EQ(words(decide(tool("edit", Json{{"path", "src/a.cpp"}}), kDontAsk)),
            "inside the project");

  // Reads, subagents and other modes are not asked about.
  asks = 0;
  // With no answers scripted, a question would throw. The count checked below stays at 0, which
  // shows that none was asked for a read-only command, a subagent or bypass.
  answers = {};
  EXPECT_EQ(words(decide(bash("ls"), kAuto)), "a read-only command");
  PermissionRequest subagent = write("src/a.cpp");
  subagent.agent = "helper";
  EXPECT_EQ(words(decide(subagent, kAuto)), "inside the project");
  EXPECT_EQ(outcome(decide(write("src/a.cpp"), kBypassPermissions)), Outcome::kAllow);
  EXPECT_EQ(asks, 0);
  // Without a workflow engine to ask, the root is admitted as without an answer.
  services_.session_has_active_run = nullptr;
  EXPECT_EQ(words(decide(write("src/a.cpp"), kAuto)), "inside the project");
}

TEST_F(DecisionTest, McpServerAndFindingsDecidedByTheirOperation) {
  Json server = {{"name", "db"}, {"command", "npx"}, {"args", {"-y", "server-db", 3}}};
  // Asked even under bypass, as starting a server runs a program on this computer. The card shows
  // the name and the command line so that the user can judge it.
  auto card = card_of(decide(tool("mcp_server", server), kBypassPermissions));
  EXPECT_EQ(card.title, "Start an MCP server on this computer?");
  EXPECT_NE(card.description.find("“db”: `npx -y server-db`."), std::string::npos);
  EXPECT_EQ(card.reason_kind, "mcpServer");
  // The input has neither name nor command, yet "don't ask" answers first: starting a server needs
  // a question, and this mode allows none.
  EXPECT_EQ(words(decide(tool("mcp_server", Json::object()), kDontAsk)),
            "the session runs with \"don't ask\" and starting an MCP server is always asked");
  // An empty command counts as none, so the call is refused and no card is shown.
  EXPECT_EQ(
      words(decide(tool("mcp_server", Json{{"name", "db"}, {"command", ""}}), kAuto)),
      "only an MCP server that runs on this computer is started this way, and it needs a name and "
      "a command");

  // Wraps the arguments in the operation that records a finding, so the cases below differ in
  // nothing but those arguments.
  auto finding = [&](Json arguments) {
    return tool("workspace_corpus",
                Json{{"operation", "record_context_outcome"}, {"arguments", std::move(arguments)}});
  };
  EXPECT_EQ(words(decide(tool("workspace_corpus", Json{{"operation", "search"}}), kPlan)),
            "a read of the workspace's code index");
  // With "b" the statement has exactly 2,000 characters and passes. The emoji is a single code
  // point but counts as more than one, so 1,999 letters and the emoji are over the limit.
  std::string statement(1999, 'a');
  EXPECT_EQ(outcome(decide(finding(Json{{"statement", statement + "b"}}), kAuto)), Outcome::kAsk);
  EXPECT_EQ(words(decide(finding(Json{{"statement", statement + "\U0001F600"}}), kAuto)),
            "a finding's statement is at most 2,000 characters");
  // A finding for the whole workspace reaches other people, so its card has to say so.
  EXPECT_NE(words(decide(finding(Json{{"statement", "x"}, {"scope", "workspace"}}), kManual))
                .find("every member of the workspace is served it"),
            std::string::npos);
  // A scope of the wrong type is refused and not treated as if it had been left out.
  EXPECT_EQ(words(decide(finding(Json{{"statement", "x"}, {"scope", 3}}), kAuto)),
            "a finding's scope is \"personal\" or \"workspace\"");
  EXPECT_EQ(words(decide(finding(Json{{"statement", ""}}), kAuto)), "a finding needs a statement");
}

}  // namespace
}  // namespace quorvel::permissions
