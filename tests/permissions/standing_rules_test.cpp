/*
 * Tests the standing permission rules from two sources: project rules in a JSON file and session
 * grants in memory. The fixture joins both, plus an index of session titles, into one set of
 * sources and builds the permission commands on it. Tests change the file, the grants or the
 * index, then go through the commands by name with JSON arguments, or through the listing and file
 * functions directly. Because the sources are lambdas over fixture members, a change made mid-test
 * is seen by the next call. The last test uses the session store alone.
 */
#include "permissions/standing_rules.h"

#include <gtest/gtest.h>

#include "app/reply_box.h"
#include "permissions/commands.h"
#include "permissions/rules_file.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "testing/temp_dir.h"

namespace quorvel::permissions {
namespace {

namespace fs = std::filesystem;
using command::Json;
using testing::read_file;
using testing::write_file;

class StandingRulesTest : public ::testing::Test {
 protected:
  StandingRulesTest() {
    // Reads `rules_path_` at call time; the file need not exist yet, and the first listing in the
    // tests runs before one is written.
    sources_.rules_file = [this]() -> Result<fs::path> { return rules_path_; };
    sources_.sessions = &sessions_;
    sources_.session_index = [this]() -> Result<store::SharedSessionRows> {
      // A null `index_` is how a test plays an index that cannot be read; an empty list is a
      // readable index without sessions.
      if (!index_) return fail("index unreadable");
      return index_;
    };
    std::vector<command::Command> commands;
    add_permission_commands(commands, sources_);
    // The table is an optional because it can only be built here, once the sources are filled in.
    table_.emplace(std::move(*command::CommandTable::build(std::move(commands))));
  }

  // Turns the asynchronous dispatch into a plain call: it waits for one reply and returns it. If
  // none comes, the caller gets a failed value reading "no reply", so its own assertions fail
  // instead of `at(0)` throwing.
  shell::ReplyValue call(const std::string& name, const std::string& args = "{}") {
    testing::ReplyBox box;
    EXPECT_TRUE(table_->dispatch(testing::make_call(name, Json::parse(args), &app_, box.reply())));
    if (!box.wait_for(1)) return {false, "no reply"};
    return box.replies().at(0).value;
  }

  static store::SessionIndexItem item(std::string id, std::string project, std::string title) {
    store::SessionIndexItem row;
    row.session_id = std::move(id);
    row.project_path = std::move(project);
    row.title = std::move(title);
    return row;
  }

  // Must stay above `rules_path_`, whose initialiser uses it.
  testing::TempDir dir_;
  fs::path rules_path_ = dir_ / "permissions.json";
  SessionRules sessions_;
  store::SharedSessionRows index_ = std::make_shared<const store::SessionRows>();
  StandingRuleSources sources_;
  std::optional<command::CommandTable> table_;
  shell::NullApp app_{shell::ShellSettings{}};
};

TEST_F(StandingRulesTest, ListsProjectRowsInKeyOrderThenSessionRows) {
  auto empty = call("permission_rules_list");
  ASSERT_TRUE(empty.ok) << empty.text;
  EXPECT_EQ(empty.text, "[]");

  // The file names /zeta before /alpha, so the order expected below can only come from sorting by
  // key. The bare mcp entry gives no row: of the five rows counted, two are from this file and
  // three are session grants.
  write_file(rules_path_, R"({"projects": {
    "/zeta": {"allow": [{"kind": "tool", "name": "notes"}]},
    "/alpha": {"allow": [{"kind": "mcp"}, {"kind": "command", "prefix": "make"}]}
  }})");
  sessions_.grant_session_rule("s1", Rule::command("make"));
  sessions_.grant_session_rule("s1", Rule::edits("/alpha/out"));
  // This session is not in the index, so its row is still listed but has an empty project and no
  // title.
  sessions_.grant_session_rule("gone", Rule::tool("x"));
  index_ = std::make_shared<const store::SessionRows>(
      store::SessionRows{item("s0", "/other", "Other"), item("s1", "/alpha", "Fix the build")});

  auto rows = list_standing_rules(sources_);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ((*rows)[0],
            (StandingRule{RuleScope::kProject, "/alpha", {}, {}, Rule::command("make")}));
  EXPECT_EQ((*rows)[1], (StandingRule{RuleScope::kProject, "/zeta", {}, {}, Rule::tool("notes")}));
  // Session rows follow, each session's together in grant order.
  std::vector<StandingRule> session_rows(rows->begin() + 2, rows->end());
  std::sort(session_rows.begin(), session_rows.end(),
            [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
  // The order between sessions is not part of the promise, so the rows were sorted by id first:
  // "gone" comes before "s1".
  EXPECT_EQ(session_rows[0],
            (StandingRule{RuleScope::kSession, "", "gone", std::nullopt, Rule::tool("x")}));
  EXPECT_EQ(session_rows[1], (StandingRule{RuleScope::kSession, "/alpha", "s1", "Fix the build",
                                           Rule::command("make")}));
  EXPECT_EQ(session_rows[2], (StandingRule{RuleScope::kSession, "/alpha", "s1", "Fix the build",
                                           Rule::edits("/alpha/out")}));

  auto listed = call("permission_rules_list");
  ASSERT_TRUE(listed.ok);
  // In the JSON form the fields a project row lacks, session id and title, are present as null
  // rather than left out.
  const Json json = Json::parse(listed.text);
  EXPECT_EQ(
      json[0].dump(),
      R"({"scope":"project","project":"/alpha","sessionId":null,"sessionTitle":null,"rule":{"kind":"command","prefix":"make"}})");

  // An unreadable index or file still lists what it can.
  index_ = nullptr;
  // Valid JSON, but an array is no rules file. The two project rows drop out and the three session
  // rows stay, now without titles because the index is null.
  write_file(rules_path_, "[]");
  rows = list_standing_rules(sources_);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
  for (const StandingRule& row : *rows) EXPECT_EQ(row.session_title, std::nullopt);
}

// Each removal names its row by scope, owner and rule, and a successful one answers with the list
// that remains.
TEST_F(StandingRulesTest, RemovesOneRowAndAnswersTheList) {
  ASSERT_TRUE(grant_project_rule(rules_path_, "/p", Rule::command("git log")));
  ASSERT_TRUE(grant_project_rule(rules_path_, "/p", Rule::tool("notes")));
  sessions_.grant_session_rule("s1", Rule::command("make"));

  auto removed = call("permission_rule_remove", R"({"rule": {"scope": "project", "project": "/p",
      "sessionId": null, "rule": {"kind": "command", "prefix": "git log"}}})");
  ASSERT_TRUE(removed.ok) << removed.text;
  // Three grants less the removed one: the project's "notes" rule and the session's "make" rule.
  EXPECT_EQ(Json::parse(removed.text).size(), 2u);
  EXPECT_EQ(project_rules_of(*load_rules_file(rules_path_), "/p"),
            std::vector<Rule>{Rule::tool("notes")});

  // The session id and the rule find the grant; the unknown `extra` key and the null title do not
  // hinder it.
  auto session = call("permission_rule_remove", R"({"rule": {"scope": "session", "project": "",
      "sessionId": "s1", "sessionTitle": null, "extra": 1, "rule": {"kind": "command", "prefix": "make"}}})");
  ASSERT_TRUE(session.ok) << session.text;
  EXPECT_TRUE(sessions_.all_entries().empty());
  // Removing it again is no error.
  EXPECT_TRUE(call("permission_rule_remove", R"({"rule": {"scope": "session", "project": "",
      "sessionId": "s1", "rule": {"kind": "command", "prefix": "make"}}})")
                  .ok);

  // A null session id is refused in session scope, though the project row above was removed with
  // the same null.
  auto nameless = call("permission_rule_remove", R"({"rule": {"scope": "session", "project": "",
      "sessionId": null, "rule": {"kind": "tool", "name": "notes"}}})");
  EXPECT_FALSE(nameless.ok);
  EXPECT_EQ(nameless.text, "a session grant names its session");

  // A command rule without its prefix does not parse. `rfind` with position 0 only matches at the
  // very start, so the parser's own detail after the colon is left open.
  auto malformed = call("permission_rule_remove", R"({"rule": {"scope": "project", "project": "/p",
      "rule": {"kind": "command"}}})");
  EXPECT_FALSE(malformed.ok);
  EXPECT_EQ(malformed.text.rfind("invalid args `rule` for command `permission_rule_remove`: ", 0),
            0u)
      << malformed.text;
  EXPECT_EQ(call("permission_rule_remove", "{}").text,
            "command permission_rule_remove missing required key rule");

  // A file that cannot be read refuses a project removal and stays as it is.
  write_file(rules_path_, "{\"projects\": 1}");
  auto refused = call("permission_rule_remove", R"({"rule": {"scope": "project", "project": "/p",
      "rule": {"kind": "tool", "name": "notes"}}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, rules_path_.string() +
                              " is not a rules file this build can read; it was left as it is");
  // The bytes are compared, so even rewriting the file with equal content in another layout would
  // fail here.
  EXPECT_EQ(read_file(rules_path_), "{\"projects\": 1}");
}

// Granting the same rule twice keeps one entry, so a single removal is enough to be rid of it.
// Rules are equal only when kind and value both match.
TEST(SessionRules, GrantOnceRemoveEveryForget) {
  SessionRules rules;
  rules.grant_session_rule("s", Rule::command("git"));
  rules.grant_session_rule("s", Rule::command("git"));
  rules.grant_session_rule("s", Rule::tool("git"));  // another kind is another rule
  EXPECT_EQ(rules.session_rules_of("s"),
            (std::vector<Rule>{Rule::command("git"), Rule::tool("git")}));
  rules.remove_session_rule("s", Rule::command("git"));
  rules.remove_session_rule("s", Rule::tool("git"));
  EXPECT_TRUE(rules.all_entries().empty());
  rules.grant_session_rule("t", Rule::command("make"));
  // Forgetting drops a session's rules without naming them, where removal takes one rule at a
  // time.
  rules.forget_session_rules("t");
  EXPECT_TRUE(rules.session_rules_of("t").empty());
}

}  // namespace
}  // namespace quorvel::permissions
