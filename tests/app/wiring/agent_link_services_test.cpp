// The project's shared notes as a cloud task reads them over its link.
#include "app/agent_link_services.h"

#include <gtest/gtest.h>

#include "harness/task_notes.h"
#include "testing/temp_dir.h"

namespace quorvel::app {
namespace {

using nlohmann::json;

// Runs the notes operations a cloud task can ask for against a temporary project folder, calling
// `run_project_notes_op` directly with no link in between. Each test starts with the same three
// notes, sends a JSON request and reads the JSON reply. Refusals come back in the reply's "error"
// field. The note texts are shaped for the search tests, so changing them moves the excerpts and
// counts expected further down.
class ProjectNotesOverTheLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 30 filler lines are 14 characters each, so "Deploy" starts at character 424, with over
    // 500 characters after it. That is far enough from both ends for an excerpt to be cut on each
    // side.
    std::string long_note;
    for (int i = 0; i < 30; ++i) long_note += "filler  words\n";
    long_note += "The Deploy step runs last. " + std::string(500, 'z');
    ASSERT_TRUE(harness::write_note(dir.path(), "plans/deploy", long_note, std::nullopt));
    ASSERT_TRUE(
        harness::write_note(dir.path(), "plans/short", "deploy deploy DEPLOY", std::nullopt));
    ASSERT_TRUE(harness::write_note(dir.path(), "other", "nothing here", std::nullopt));
  }
  json run(const json& arguments) { return run_project_notes_op(dir.path(), arguments); }
  testing::TempDir dir;
};

TEST_F(ProjectNotesOverTheLink, ListsAPageFromAnyCursor) {
  // A cursor left out, a negative one and a string all give the first page. Had "5" been read as a
  // number, it would lie past the three records and the list would be empty.
  for (const json& cursor : {json(), json(-3), json("5")}) {
    json arguments{{"op", "list"}};
    if (!cursor.is_null()) arguments["cursor"] = cursor;
    const json listed = run(arguments);
    ASSERT_EQ(listed["records"].size(), 3u) << listed.dump();
    EXPECT_EQ(listed["nextCursor"], nullptr);
    EXPECT_FALSE(listed["partial"].get<bool>());
    EXPECT_TRUE(listed["records"][0].contains("revision"));
    EXPECT_TRUE(listed["records"][0]["sequence"].is_number());
  }
  // A cursor past the end is an empty page, not an error, and nothing counts as skipped.
  const json beyond = run({{"op", "list"}, {"cursor", 10}});
  EXPECT_EQ(beyond["records"], json::array());
  EXPECT_EQ(beyond["skipped"], 0);
}

TEST_F(ProjectNotesOverTheLink, ReadsTheLatestOrAGivenRevision) {
  const json read = run({{"op", "read"}, {"path", "plans/short"}});
  EXPECT_EQ(read["content"], "deploy deploy DEPLOY");
  EXPECT_EQ(
      run({{"op", "read"}, {"path", "plans/short"}, {"revision", read["revision"]}})["content"],
      "deploy deploy DEPLOY");
  struct Case {
    json arguments;
    std::string error;
  };
  // A missing query and an empty one get different sentences, while an unknown revision is
  // answered just like an unknown path.
  const std::vector<Case> cases = {
      {{{"op", "read"}}, "path is required"},
      {{{"op", "read"}, {"path", "missing"}}, "No note at that path; use notes list"},
      {{{"op", "read"}, {"path", "plans/short"}, {"revision", "r-other"}},
       "No note at that path; use notes list"},
      {{{"op", "search"}}, "query is required"},
      {{{"op", "search"}, {"query", ""}}, "query is required for search"},
      {{{"op", "write"}},
       "Shared project notes on this computer are read-only in Sandbox. Use task notes for this "
       "cloud "
       "task."},
  };
  // A reply without an error reads as "", which matches none of the expected sentences, so an
  // operation that wrongly succeeds fails here.
  for (const auto& c : cases)
    EXPECT_EQ(run(c.arguments).value("error", ""), c.error) << c.arguments;
  EXPECT_NE(run({{"op", "read"}, {"path", "../outside"}}).value("error", ""),
            "No note at that path; use notes list");
}

TEST_F(ProjectNotesOverTheLink, SearchFindsTheFirstMatchOfEachNoteInAnyCase) {
  const json found = run({{"op", "search"}, {"query", "DEPLOY"}});
  ASSERT_EQ(found["matches"].size(), 2u) << found.dump();
  // Keyed by path, so the test does not depend on the order of the matches.
  std::map<std::string, std::string> excerpts;
  for (const auto& match : found["matches"]) excerpts[match["path"]] = match["excerpt"];
  // The note fits in the window whole, so it carries no ellipsis, and its three hits still give
  // one match.
  EXPECT_EQ(excerpts["plans/short"], "deploy deploy DEPLOY");
  const std::string& cut = excerpts["plans/deploy"];
  EXPECT_TRUE(cut.starts_with("\u2026")) << cut;
  EXPECT_TRUE(cut.ends_with("\u2026")) << cut;
  // The note has two spaces between the words and a newline after them; the excerpt shows each run
  // of whitespace as one space.
  EXPECT_NE(cut.find("filler words filler"), std::string::npos) << cut;
  EXPECT_NE(cut.find("The Deploy step"), std::string::npos);
}

// Invisible characters and ligatures are text like any other: they count
// towards the excerpt's window and are matched only as themselves.
TEST_F(ProjectNotesOverTheLink, SearchLowerCasesWithoutFoldingCharactersAway) {
  std::string hidden;
  for (int i = 0; i < 10; ++i) hidden += "\u200B";
  ASSERT_TRUE(harness::write_note(dir.path(), "hidden",
                                  hidden + std::string(75, 'y') + " Needle \u0130", std::nullopt));
  ASSERT_TRUE(harness::write_note(dir.path(), "ligature", "\uFB01ne print", std::nullopt));
  auto excerpts = [&](const std::string& query) {
    std::map<std::string, std::string> found;
    const auto answer = run({{"op", "search"}, {"query", query}});
    for (const auto& match : answer["matches"]) found[match["path"]] = match["excerpt"];
    return found;
  };
  // 86 characters (the space included) stand before the match, so the
  // window starts at the 7th.
  EXPECT_EQ(excerpts("NEEDLE")["hidden"],
            "\u2026" + hidden.substr(6 * 3) + std::string(75, 'y') + " Needle \u0130");
  // A query of one invisible character is a real query, not an empty one.
  EXPECT_EQ(excerpts("\u200B").count("hidden"), 1u);
  // U+0130 lower-cases to "i" followed by U+0307, so this pair finds it, while the excerpt above
  // still shows the original capital.
  EXPECT_EQ(excerpts("i\u0307").count("hidden"), 1u);
  EXPECT_EQ(excerpts("fine").count("ligature"), 0u);
  EXPECT_EQ(excerpts("\uFB01NE").count("ligature"), 1u);
  // Lower-cased whole: a capital sigma before a letter is not the final one.
  ASSERT_TRUE(harness::write_note(dir.path(), "greek", "Η σύνοψη", std::nullopt));
  EXPECT_EQ(excerpts("ΣΎΝΟΨΗ").count("greek"), 1u);
  EXPECT_EQ(excerpts("ΟΔΟΣ").count("greek"), 0u);
}

}  // namespace
}  // namespace quorvel::app
