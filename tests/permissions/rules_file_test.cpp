/*
 * Exercises the JSON rules file through its whole cycle of loading, granting and removing, with
 * each test working on a permissions.json in its own temporary folder. The tests hold the file to
 * the byte, because a change has to keep entries it does not understand and must leave a file it
 * cannot parse untouched. Grants rewrite the whole file, so the tests also cover leftover files
 * and changes made by several threads at once.
 */
#include "permissions/rules_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "testing/temp_dir.h"

namespace quorvel::permissions {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Keeps the permission, set-id and sticky bits and masks out the file type, so the result can be
// compared with a plain octal mode. A failed stat gives 0, which cannot pass for 0600.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class RulesFileTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "permissions.json"; }
  // Directory iteration has no defined order, so compare the names directly only when a single
  // entry is expected.
  std::vector<fs::path> entries() const {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename());
    return names;
  }
  // GoogleTest builds a new fixture object for each test, so no rules file carries over from one
  // test to the next.
  testing::TempDir dir_;
};

TEST_F(RulesFileTest, FirstGrantWritesTheWholeFileFormPrivately) {
  // A missing file is not an error: it loads as an empty RulesFile, which is what lets the first
  // grant create it.
  ASSERT_EQ(load_rules_file(path()), RulesFile{});
  ASSERT_TRUE(grant_project_rule(path(), "/work/app", Rule::command("npm run")));
  EXPECT_EQ(read_file(path()),
            "{\n"
            "  \"projects\": {\n"
            "    \"/work/app\": {\n"
            "      \"allow\": [\n"
            "        {\n"
            "          \"kind\": \"command\",\n"
            "          \"prefix\": \"npm run\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
  // The mode is exact: the owner may read and write, and group and others get nothing.
  EXPECT_EQ(mode_of(path()), 0600u);
  EXPECT_EQ(entries(), std::vector<fs::path>{"permissions.json"});  // no temporary file left
  // Granting it again rewrites without a second entry.
  ASSERT_TRUE(grant_project_rule(path(), "/work/app", Rule::command("npm run")));
  EXPECT_EQ(project_rules_of(*load_rules_file(path()), "/work/app"),
            std::vector<Rule>{Rule::command("npm run")});
}

TEST_F(RulesFileTest, UnknownAndDamagedEntriesSurviveChangesInPlace) {
  // Mixes entries that yield a rule with entries that don't. The mcp entry with a quota, the
  // command without a prefix and the bare string yield none, while the array form and the numeric
  // kind 0 are read as an edits rule and a command rule.
  write_file(path(), R"({
    "zeta": [3, {"b": 1, "a": 2}, 123456789012345678901234, -99999999999999999999],
    "projects": {
      "/p": {
        "allow": [
          {"kind": "mcp", "server": "x", "quota": 123456789012345678901234},
          {"kind": "tool", "name": "notes", "note": "dropped on rewrite"},
          {"kind": "command"},
          ["edits", "/p/out"],
          {"kind": 0, "prefix": "make"},
          "just a string"
        ],
        "owner": "ann"
      }
    },
    "alpha": true
  })");
  auto loaded = load_rules_file(path());
  ASSERT_TRUE(loaded) << loaded.error().chain();
  // Three of the six entries become rules, in file order. The others are skipped without failing
  // the load.
  EXPECT_EQ(project_rules_of(*loaded, "/p"),
            (std::vector<Rule>{Rule::tool("notes"), Rule::edits("/p/out"), Rule::command("make")}));

  ASSERT_TRUE(grant_project_rule(path(), "/p", Rule::command("git log")));
  // Takes the second entry out of the list. The entries around it, including those that are not
  // rules, must keep their relative order, and the rule granted just before stays last.
  ASSERT_TRUE(remove_project_rule(path(), "/p", Rule::tool("notes")));
  // Entries that were understood are written in the normal object form, so the array and the
  // numeric kind change shape and an unknown "note" would be lost. Entries that were not
  // understood keep their content, with object keys sorted. Integers too large for 64 bits must
  // keep all their digits, which a detour through double would not do.
  EXPECT_EQ(read_file(path()), R"({
  "projects": {
    "/p": {
      "allow": [
        {
          "kind": "mcp",
          "quota": 123456789012345678901234,
          "server": "x"
        },
        {
          "kind": "command"
        },
        {
          "kind": "edits",
          "dir": "/p/out"
        },
        {
          "kind": "command",
          "prefix": "make"
        },
        "just a string",
        {
          "kind": "command",
          "prefix": "git log"
        }
      ],
      "owner": "ann"
    }
  },
  "alpha": true,
  "zeta": [
    3,
    {
      "a": 2,
      "b": 1
    },
    123456789012345678901234,
    -99999999999999999999
  ]
})");
}

TEST_F(RulesFileTest, UnreadableFilesAreNeverOverwritten) {
  const std::string not_rules =
      path().string() + " is not a rules file this build can read; it was left as it is";
  // Covers empty and blank text, wrong types at each level, repeated "projects" and "allow" keys,
  // trailing text, a trailing comma and a byte that is not valid UTF-8. A single bad project makes
  // the whole file unreadable, whereas a bad entry inside an "allow" list is merely skipped.
  for (const std::string content :
       {"", "  \n", "[]", R"({"projects": []})", R"({"projects": {"/p": []}})",
        R"({"projects": {"/p": {"allow": null}}})", R"({"projects": {}, "projects": {}})",
        R"({"projects": {"/p": {"allow": [], "allow": []}}})", R"({"projects": {}} x)",
        "{\"projects\": {\"/p\": {\"allow\": [\"\xff\"]}}}", R"({"projects": {},})"}) {
    write_file(path(), content);
    auto loaded = load_rules_file(path());
    ASSERT_FALSE(loaded) << content;
    EXPECT_EQ(loaded.error().text(), not_rules) << content;
    // The short text stays the same for all these contents; the position of the problem is found
    // in the error's chain.
    EXPECT_NE(loaded.error().chain().find(" at line "), std::string::npos)
        << loaded.error().chain();
    auto granted = grant_project_rule(path(), "/p", Rule::tool("x"));
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error().text(), not_rules);
    EXPECT_FALSE(remove_project_rule(path(), "/p", Rule::tool("x")));
    // Both the grant and the removal have failed by now, and the content must still match byte for
    // byte.
    EXPECT_EQ(read_file(path()), content);
    // This loader turns the same failure into an empty set of rules, so a damaged file grants
    // nothing.
    EXPECT_EQ(load_rules_or_empty(path()), RulesFile{});
  }
  fs::remove(path());
  // A folder at the path fails on reading, not on parsing, and so gets a different message.
  fs::create_directory(path());
  auto folder = load_rules_file(path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "couldn't read " + path().string());
}

TEST_F(RulesFileTest, RemovalDropsEmptyProjectsAndEveryEqualRule) {
  // "/a" holds the same rule twice, "/b" has a field besides its rules, and "/c" appears twice as
  // a key. A repeated project path is accepted, unlike a repeated "projects" or "allow".
  write_file(path(), R"({"projects": {
    "/a": {"allow": [{"kind": "tool", "name": "t"}, {"kind": "tool", "name": "t"}]},
    "/b": {"allow": [{"kind": "tool", "name": "t"}], "note": 1},
    "/c": {"allow": [{"kind": "tool", "name": "old"}]},
    "/c": {"allow": [{"kind": "tool", "name": "t"}]}
  }})");
  ASSERT_TRUE(remove_project_rule(path(), "/a", Rule::tool("t")));
  ASSERT_TRUE(remove_project_rule(path(), "/b", Rule::tool("t")));
  // "/c/" matches no project, yet the removal reports success and "/c" keeps its rule.
  ASSERT_TRUE(remove_project_rule(path(), "/c/", Rule::tool("t")));  // keys are exact
  const RulesFile file = *load_rules_file(path());
  EXPECT_FALSE(file.projects.contains("/a"));
  // "/b" outlives its last rule because dropping it would also lose its "note".
  ASSERT_TRUE(file.projects.contains("/b"));
  EXPECT_TRUE(file.projects.at("/b").allow.empty());
  EXPECT_EQ(project_rules_of(file, "/c"), std::vector<Rule>{Rule::tool("t")});  // the later /c won

  // Removing from a missing file creates it with no projects.
  fs::remove(path());
  ASSERT_TRUE(remove_project_rule(path(), "/x", Rule::tool("t")));
  EXPECT_EQ(read_file(path()), "{\n  \"projects\": {}\n}");
}

TEST_F(RulesFileTest, ConcurrentGrantsAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. A failed
    // ASSERT inside the lambda ends that thread's work and not the test itself.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(grant_project_rule(path(), "/p", Rule::command(fmt::format("cmd{}-{}", t, i))));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads grant ten different prefixes each. If two of them read the same old file and both
  // wrote it back, one grant would vanish and the count would fall below 40.
  EXPECT_EQ(project_rules_of(*load_rules_file(path()), "/p").size(), 40u);
  EXPECT_EQ(entries().size(), 1u);
}

TEST(ProjectKey, ReplacesInvalidUtf8Only) {
  EXPECT_EQ(project_key("/home/ann/app/"), "/home/ann/app/");
  // The lone byte 0xFF becomes U+FFFD, three bytes in UTF-8, so the key can be stored as JSON
  // text. The trailing slash in the case above is kept, as keys are not normalised.
  EXPECT_EQ(project_key("/p/\xff"), "/p/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quorvel::permissions
