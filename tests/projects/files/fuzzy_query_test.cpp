/*
 * Checks how a typed query is split into terms, which paths those terms accept and which path
 * comes out first. Acceptance is read from whether score_path returns a value at all, ranking from
 * the size of that value. The tables hold whole expected results in path order, so a change in
 * matching shows up as a differing list printed with its query.
 */
#include "projects/files/fuzzy_query.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel::projects {
namespace {

// Paths without a score are dropped and the rest sorted by descending score. The sort is stable,
// so equal scores keep their input order.
std::vector<std::string> ranked(const std::string& query, std::vector<std::string> paths) {
  const FileQuery parsed = parse_file_query(query);
  std::vector<std::pair<std::int32_t, std::string>> scored;
  for (auto& path : paths) {
    if (auto score = score_path(parsed, path)) scored.emplace_back(*score, path);
  }
  std::ranges::stable_sort(scored, [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& [score, path] : scored) out.push_back(path);
  return out;
}

TEST(FileQuery, ParsesTermsWithTheirKindsNegationAndCase) {
  // The lone `$` stays a fuzzy term while the lone `!` disappears, and `!test` turns into an exact
  // term. Only `Exact` has a capital, so only it carries the last flag.
  const FileQuery query = parse_file_query("  ab 'Exact ^src lib$ !test !^vendor   $  ! ");
  const std::vector<QueryTerm> expected{
      {"ab", TermKind::kFuzzy, false, false},   {"Exact", TermKind::kExact, false, true},
      {"src", TermKind::kPrefix, false, false}, {"lib", TermKind::kSuffix, false, false},
      {"test", TermKind::kExact, true, false},  {"vendor", TermKind::kPrefix, true, false},
      {"$", TermKind::kFuzzy, false, false},
  };
  EXPECT_EQ(query.terms, expected);
  EXPECT_TRUE(parse_file_query("").terms.empty());
  // With no terms nothing can reject a path: the result is a score of 0, which counts as a match,
  // unlike an empty optional.
  EXPECT_EQ(score_path(parse_file_query(" "), "any/path"), 0);
}

TEST(FileQuery, MatchesEachKindAndEveryTermMustHold) {
  // The last path holds `main` only as scattered letters, so a fuzzy term accepts it but an exact
  // one such as `'ain.` does not.
  const std::vector<std::string> paths{"src/app/main.cpp", "src/app/Main.h", "docs/maintain.md",
                                       "tests/app/main_test.cpp", "vendor/m/a/i/n.c"};
  const struct {
    std::string query;
    std::vector<std::string> matches;  // as a set, in the order of `paths`
  } cases[] = {
      {"main",
       {"src/app/main.cpp", "src/app/Main.h", "docs/maintain.md", "tests/app/main_test.cpp",
        "vendor/m/a/i/n.c"}},
      {"Main", {"src/app/Main.h"}},
      {"'ain.", {"src/app/main.cpp", "src/app/Main.h", "docs/maintain.md"}},
      {"^src", {"src/app/main.cpp", "src/app/Main.h"}},
      {".cpp$", {"src/app/main.cpp", "tests/app/main_test.cpp"}},
      {"main !test",
       {"src/app/main.cpp", "src/app/Main.h", "docs/maintain.md", "vendor/m/a/i/n.c"}},
      {"main !^vendor !.md$", {"src/app/main.cpp", "src/app/Main.h", "tests/app/main_test.cpp"}},
      {"app 'cpp", {"src/app/main.cpp", "tests/app/main_test.cpp"}},
      {"zq", {}},
      {"mainx", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    const FileQuery query = parse_file_query(c.query);
    for (const auto& path : paths) {
      if (score_path(query, path)) got.push_back(path);
    }
    EXPECT_EQ(got, c.matches) << c.query;
  }
}

TEST(FileQuery, RanksFileNamesWordStartsAndRunsFirst) {
  // The expected path is never listed first, so a mere tie would leave another path in front and
  // fail the case.
  const struct {
    std::string query;
    std::vector<std::string> paths;
    std::string best;
  } cases[] = {
      {"main", {"docs/remaining.txt", "src/main.cpp", "main/other/readme"}, "src/main.cpp"},
      {"fi", {"a/config/xy.txt", "src/file_index.cpp"}, "src/file_index.cpp"},
      {"fidx", {"fxixdxxx/a.txt", "src/file_index.cpp"}, "src/file_index.cpp"},
      {"gs", {"bags.txt", "src/git_status.cpp"}, "src/git_status.cpp"},
      {"ps", {"lib/topsy.c", "src/projectStore.ts"}, "src/projectStore.ts"},
      {"read", {"src/bread/x.c", "README.md"}, "README.md"},
  };
  for (const auto& c : cases) {
    const auto order = ranked(c.query, c.paths);
    ASSERT_FALSE(order.empty()) << c.query;
    EXPECT_EQ(order.front(), c.best) << c.query;
  }
}

}  // namespace
}  // namespace quorvel::projects
