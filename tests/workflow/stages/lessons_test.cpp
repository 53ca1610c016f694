// Settling lessons on a real store file and a checkout in a temporary
// folder: the placement of the line in the guide file, the choice of the
// file, the refusals, and the guide files that must never be written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git_fixture.h"
#include "store_fixture.h"
#include "testing/temp_dir.h"
#include "workflow/stages/guide_file.h"
#include "workflow/stages/lessons/settle_lesson.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow::stages {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::TempDir;
using testing_support::write_file;

TEST(AppendGuideLine, Placement) {
  struct Case {
    const char* name;
    std::string text;
    std::string line;
    std::string expected;
  };
  const std::string heading = "## Notes from quorvel runs";
  const std::vector<Case> cases{
      {"empty file", "", "Run make first", heading + "\n\n- Run make first\n"},
      {"no final feed", "# Guide", "x", "# Guide\n\n" + heading + "\n\n- x\n"},
      {"dashes stripped", "", " - - two dashes ", heading + "\n\n- two dashes\n"},
      {"already anywhere", "intro\n  - same  \n", "same", "intro\n  - same  \n"},
      {"after the last entry", "# G\n" + heading + "\n\n- a\n\n\n\n## Next\nbody\n", "b",
       "# G\n" + heading + "\n\n- a\n- b\n\n## Next\nbody\n"},
      {"level three stays inside", heading + "\n- a\n### Sub\n- c\n", "b",
       heading + "\n- a\n### Sub\n- c\n- b\n"},
      {"trailing blanks dropped", heading + "\n- a\n\n  \n\n", "b", heading + "\n- a\n- b\n"},
      {"bare heading", "# G\n" + heading + "\n## Next", "b",
       "# G\n" + heading + "\n\n- b\n\n## Next\n"},
      // Mended: a guide with CR LF endings keeps them.
      {"crlf kept", "# G\r\n" + heading + "\r\n\r\n- a\r\n", "b",
       "# G\r\n" + heading + "\r\n\r\n- a\r\n- b\r\n"},
      {"crlf new section", "# G\r\nbody\r\n", "b",
       "# G\r\nbody\r\n\r\n" + heading + "\r\n\r\n- b\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(append_guide_line(c.text, c.line), c.expected) << c.name;
}

class SettleLesson : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(checkout_);
    database_ = home_.path() / "orchestration" / "runtime.sqlite";
    fs::create_directories(database_.parent_path());
  }

  std::optional<std::string> key() const { return fs::canonical(checkout_).string(); }

  std::string how(const std::string& id) {
    return store::testing_support::query_text(
        database_, "SELECT how FROM lessons_settled WHERE id='" + id + "'");
  }

  TempDir home_;
  TempDir outside_;
  fs::path checkout_ = home_.path() / "repo";
  fs::path database_;
};

TEST_F(SettleLesson, AddsToTheChosenGuideAndRecordsIt) {
  write_file(checkout_ / "CLAUDE.md", "# Claude\n");
  auto added = settle_lesson(database_, key(), "l1", std::string("  Use the fixture  \n"));
  ASSERT_TRUE(added) << added.error().chain();
  EXPECT_EQ(*added, "CLAUDE.md");
  EXPECT_EQ(read_file(checkout_ / "CLAUDE.md"),
            "# Claude\n\n## Notes from quorvel runs\n\n- Use the fixture\n");
  EXPECT_EQ(how("l1"), "added");

  // AGENTS.md comes before CLAUDE.md.
  write_file(checkout_ / "AGENTS.md", "");
  ::chmod((checkout_ / "AGENTS.md").c_str(), 0644);
  ASSERT_EQ(settle_lesson(database_, key(), "l2", std::string("Second")).value_or(""), "AGENTS.md");
  struct stat info {};
  ASSERT_EQ(::stat((checkout_ / "AGENTS.md").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // Settling again finds the entry in place and rewrites nothing.
  ASSERT_TRUE(settle_lesson(database_, key(), "l2", std::string("Second")));
  EXPECT_EQ(read_file(checkout_ / "AGENTS.md"), "## Notes from quorvel runs\n\n- Second\n");

  ASSERT_TRUE(settle_lesson(database_, key(), "l3", std::string("   ")));
  EXPECT_EQ(how("l3"), "dismissed");
}

TEST_F(SettleLesson, RefusalsLeaveTheGuideAlone) {
  struct Case {
    std::optional<std::string> key;
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases{
      {std::nullopt, "x", std::string(kNoLocalProject)},
      {"sandbox:abc", "", std::string(kNoLocalProject)},
      {key(), std::string(2001, 'x'), std::string(kGuideLineShape)},
      {key(), "one\ntwo", std::string(kGuideLineShape)},
      {key(), "Fixed by <how> here", std::string(kReplacePlaceholder)},
  };
  for (const Case& c : cases) {
    auto result = settle_lesson(database_, c.key, "l", c.line);
    ASSERT_FALSE(result) << c.line;
    EXPECT_EQ(result.error().text(), c.error);
  }
  EXPECT_FALSE(fs::exists(checkout_ / "AGENTS.md"));
  EXPECT_EQ(how("l"), "");

  // 2,000 characters of three bytes each are one acceptable line.
  std::string wide;
  for (int k = 0; k < 2000; ++k) wide += "\xE2\x82\xAC";
  EXPECT_TRUE(settle_lesson(database_, key(), "wide", wide));
}

TEST_F(SettleLesson, ActiveRunBlocksAddsButNotDismissals) {
  auto store = store::testing_support::open_store(database_);
  auto run = store::testing_support::make_run("r1", "s1", *key());
  run["title"] = "Fix the parser";
  ASSERT_TRUE(store::insert_new_run(store, {run, std::nullopt}));
  auto refused = settle_lesson(database_, key(), "l", std::string("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "The workflow \xE2\x80\x9C"
            "Fix the parser\xE2\x80\x9D is working on this checkout; add the line once it "
            "settles, so the change does not land under it");
  EXPECT_FALSE(fs::exists(checkout_ / "AGENTS.md"));
  EXPECT_TRUE(settle_lesson(database_, key(), "l", std::nullopt));
  EXPECT_EQ(how("l"), "dismissed");

  // A quarantined record is not read for its title: the run is named by its id.
  ASSERT_TRUE(store::quarantine_record(store.connection, "runs", "r1", "{}", "broken"));
  refused = settle_lesson(database_, key(), "l2", std::string("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "The workflow \xE2\x80\x9C"
            "r1\xE2\x80\x9D is working on this checkout; add the line once it "
            "settles, so the change does not land under it");
}

TEST_F(SettleLesson, GuideLinksLeadingOutOfTheCheckoutAreNeverWritten) {
  // A repository can make its guide a link to any file of the user's.
  const fs::path victim = outside_.path() / "bashrc";
  write_file(victim, "export PATH=/usr/bin\n");
  fs::create_symlink(victim, checkout_ / "AGENTS.md");
  auto refused = settle_lesson(database_, key(), "l", std::string("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "The guide file AGENTS.md leads outside this checkout; quorvel only adds lines to a "
            "guide file inside it");
  EXPECT_EQ(read_file(victim), "export PATH=/usr/bin\n");
  EXPECT_EQ(how("l"), "");

  // A link to a file inside the checkout is that file, and stays a link.
  fs::remove(checkout_ / "AGENTS.md");
  fs::create_directories(checkout_ / "docs");
  write_file(checkout_ / "docs" / "guide.md", "# Guide\n");
  fs::create_symlink("docs/guide.md", checkout_ / "AGENTS.md");
  ASSERT_EQ(settle_lesson(database_, key(), "l", std::string("x")).value_or(""), "AGENTS.md");
  EXPECT_TRUE(fs::is_symlink(checkout_ / "AGENTS.md"));
  EXPECT_EQ(read_file(checkout_ / "docs" / "guide.md"),
            "# Guide\n\n## Notes from quorvel runs\n\n- x\n");
}

TEST_F(SettleLesson, DirectoryInThePlaceOfTheGuideFails) {
  fs::create_directories(checkout_ / "AGENTS.md");
  auto failed = settle_lesson(database_, key(), "l", std::string("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(how("l"), "");
}

}  // namespace
}  // namespace quorvel::workflow::stages
