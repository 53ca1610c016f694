#include "workflow/engine/manifests.h"

#include <gtest/gtest.h>

#include <chrono>

#include "engine_fixture.h"

namespace quorvel::workflow::engine {
namespace {

TEST(ContractPaths, PlainPathsCoverWhatIsBelowThemAndGlobsStayInTheirComponent) {
  struct Case {
    const char* path;
    const char* pattern;
    bool matches;
  };
  const Case cases[] = {
      {"src/a.rs", "./src/", true},
      {"src", "./src/", true},
      {"srcx/a.rs", "src", false},
      {"src/a.rs", "src/*.rs", true},
      {"src/b/c.rs", "src/*.rs", false},
      {"src/b/c.rs", "src/**/*.rs", true},
      {"src/a.rs", "src/**/*.rs", true},
      // "**/" is no directory or whole ones: never the front of a name.
      {"b.rs", "**/b.rs", true},
      {"x/y/b.rs", "**/b.rs", true},
      {"ab.rs", "**/b.rs", false},
      {"x/ab.rs", "**/b.rs", false},
      {"src/b.rs", "src/**/b.rs", true},
      {"src/ab.rs", "src/**/b.rs", false},
      {"src/x/ab.rs", "src/**/b.rs", false},
      {"src/x/y/b.rs", "src/**/b.rs", true},
      // Stars meeting where a group stood stay single stars.
      {"src/a/b.rs", "src/{*,lib}*.rs", false},
      {"src/ab.rs", "src/{*,lib}*.rs", true},
      {"a/b/c", "a/*{,x}*", false},
      {"a/b/c", "a/{**,x}", true},
      {"docs/x.md", "{docs,src}/*.md", true},
      {"lib/x.md", "{docs,src}/*.md", false},
      {"src/a1.c", "src/a[0-9].c", true},
      {"src/ab.c", "src/a[0-9].c", false},
      {"src/a/b", "src/a?b", false},
      {"src/[x", "src/[x", false},  // does not compile: matches nothing
      {"a*b", "a\\*b", true},
      // "?" and a class take one character, however many bytes it has.
      {"src/\u00e9.rs", "src/?.rs", true},
      {"src/\u20ac.rs", "src/???.rs", false},
      {"src/\u20ac.rs", "src/*??.rs", false},
      {"src/\u00e9.rs", "src/[\u00e0-\u00ff].rs", true},
      {"src/\u00e9.rs", "src/[!a].rs", true},
      {"src/\u00e9.rs", "src/[a\u00e9].rs", true},
      {"src/\u00e8.rs", "src/[a\u00e9].rs", false},
      // A byte that starts no character is one byte, and only ever itself.
      {"src/\xe9.rs", "src/?.rs", true},
      {"src/\xe9.rs", "src/[\u00e0-\u00ff].rs", false},
      {"src/\u00e9.rs", "src/[\xe9].rs", false},
      {"src/\xe9.rs", "src/[\xe9].rs", true},
      {"src/\xc3.rs", "src/[\u00c3].rs", false},
      // Classes: "]" first is a member, negation, ranges, "-" last.
      {"src/].c", "src/[]a].c", true},
      {"src/].c", "src/[!]a].c", false},
      {"src/b.c", "src/[!]a].c", true},
      {"src/-.c", "src/[a-].c", true},
      {"src/b.c", "src/[a-].c", false},
      {"src/b.c", "src/[c-a].c", false},
      {"src/a.c", "src/[^a].c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contract_path_matches(c.path, c.pattern), c.matches) << c.path << " ~ " << c.pattern;
  }
  EXPECT_FALSE(contract_glob_compiles("src/[x"));
  EXPECT_FALSE(contract_glob_compiles("src/*{a,b"));
  EXPECT_TRUE(contract_glob_compiles("src/{a,b"));  // no wildcard: a plain path
  EXPECT_TRUE(contract_glob_compiles("src/[!x]*.c"));
}

// A planner's pattern is matched inside the store's write transaction: runs
// of stars against a long path must not take exponential time.
TEST(ContractPaths, ManyStarsAgainstALongPathAnswerAtOnce) {
  std::string stars;
  for (int i = 0; i < 12; ++i) stars += "*a";
  const std::string deep = "**/*a*/**/*a*/**/*a*/**/*b";
  const std::string path(80, 'a');
  std::string nested;
  for (int i = 0; i < 20; ++i) nested += "aaa/";
  nested += "aaa";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(contract_path_matches(path, stars + "*b"));
  EXPECT_TRUE(contract_path_matches(path, stars + "*"));
  EXPECT_FALSE(contract_path_matches(nested, deep));
  EXPECT_TRUE(contract_path_matches(nested + "b", deep));
  // Alternatives are tried one expansion at a time: more than 1,024 of them
  // is not a glob (so a contract naming one is refused), and matches nothing.
  std::string ten;
  std::string eleven;
  for (int i = 0; i < 10; ++i) ten += "{a,a}";
  eleven = ten + "{a,a}";
  EXPECT_TRUE(contract_glob_compiles(ten + "*"));
  EXPECT_TRUE(contract_path_matches(std::string(10, 'a'), ten + "*"));
  EXPECT_FALSE(contract_glob_compiles(eleven + "*"));
  EXPECT_FALSE(contract_path_matches(std::string(11, 'a'), eleven + "*"));
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "{a,a}";
  EXPECT_FALSE(contract_path_matches(std::string(100, 'a'), hundred));
  // A star before each group: the groups are not tried again at every place
  // the stars could have stopped.
  std::string starred;
  for (int i = 0; i < 10; ++i) starred += "*{a,b}";
  EXPECT_TRUE(contract_glob_compiles(starred + "x"));
  EXPECT_FALSE(contract_path_matches(std::string(40, 'a'), starred + "x"));
  EXPECT_TRUE(contract_path_matches(std::string(40, 'a') + "x", starred + "x"));
  // Each expansion is one table over pattern and path: the longest component
  // and a long path through "**" as well.
  std::string longest;
  for (int i = 0; i < 4; ++i) longest += std::string(255, 'a') + "/";
  EXPECT_FALSE(contract_path_matches(std::string(255, 'a'), starred + "x"));
  EXPECT_FALSE(contract_path_matches(longest, "**/" + starred + "x"));
  EXPECT_TRUE(contract_path_matches(longest + "ababababab" + "x", "**/" + starred + "x"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Manifests, MissingInventoriesAreTheOnlyMessage) {
  const nlohmann::json no_files = {{"head", "a"}};
  const nlohmann::json other_head = {{"head", "b"}};
  EXPECT_EQ(check_run_manifests(no_files, other_head, {}, {}),
            std::vector<std::string>{"Missing baseline manifest"});
  EXPECT_EQ(check_run_manifests(testing::inventory("h"), no_files, {}, {}),
            std::vector<std::string>{"Missing final manifest"});
}

TEST(Manifests, ReportsMovedHeadsAndPathsOutsideOrFrozen) {
  Contract contract = testing::contract();
  contract.allowed_paths = {"src"};
  contract.frozen_paths = {"src/locked.rs", "src/kept.rs"};
  auto before = testing::inventory("h", {{"src/a.rs", 1},
                                         {"src/locked.rs", 1},
                                         {"src/kept.rs", 1},
                                         {"gone.txt", 1},
                                         {"same.txt", 5}});
  auto after = testing::inventory(
      "h2",
      {{"src/a.rs", 2}, {"src/locked.rs", 2}, {"src/kept.rs", 3}, {"new.txt", 1}, {"same.txt", 5}});
  after["head"] = "moved";
  const std::map<std::string, AnyJson> locked = {{"src/kept.rs", 3}};
  EXPECT_EQ(check_run_manifests(before, after, {&contract}, locked),
            (std::vector<std::string>{"HEAD changed", "Outside allowed paths: gone.txt",
                                      "Outside allowed paths: new.txt",
                                      "Frozen path changed: src/locked.rs"}));
  EXPECT_EQ(changed_inventory_paths(before, after),
            (std::vector<std::string>{"gone.txt", "new.txt", "src/a.rs", "src/kept.rs",
                                      "src/locked.rs"}));
  EXPECT_EQ(check_run_manifests(before, before, {&contract}, locked), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvel::workflow::engine
