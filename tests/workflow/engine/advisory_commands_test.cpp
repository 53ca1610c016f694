// Advisory coverage and mutation commands for the files a change touched,
// and the test code a diff adds.
#include "workflow/engine/advisory_commands.h"

#include <gtest/gtest.h>

#include "workflow/stages/added_tests.h"

namespace quorvel::workflow::engine {
namespace {

using Json = nlohmann::json;

// Builds the stored state these tests hand to the command builder: a file record for each path,
// plus the project's checks. The Maven case passes its own check, `./mvnw test`, and the other
// cases leave the list empty.
Json state_of(const std::vector<std::string>& paths, Json checks = Json::array()) {
  Json files = Json::object();
  for (const auto& path : paths) files[path] = {{"kind", "file"}};
  // The double braces around "checks" matter: a list holding one key-value pair becomes an object,
  // while a single pair of braces would give the array ["checks", ...].
  return {{"files", files}, {"project_sensors", {{"checks", checks}}}};
}

TEST(AdvisoryCommands, NameTheTouchedSourceFilesForEachTool) {
  // Seven sources and one test file. The expected commands name src/a.ts to src/e.ts, so the list
  // stops at five sources and f and g fall away, while a.test.ts is not measured or mutated. It
  // still matters here, because the diff passed below is empty and a change without any test gets
  // no commands.
  const std::vector<std::string> ts = {"src/a.ts", "src/b.ts", "src/c.ts", "src/d.ts",
                                       "src/e.ts", "src/f.ts", "src/g.ts", "src/a.test.ts"};
  auto commands = build_advisory_commands({"jest", "stryker"}, ts, state_of(ts), "");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0],
            "CI=1 node_modules/.bin/jest --coverage --coverageReporters=text "
            "--coverageDirectory=\"${TMPDIR:-/tmp}/quorvel-coverage-$$\" "
            "--collectCoverageFrom='src/a.ts' "
            "--collectCoverageFrom='src/b.ts' --collectCoverageFrom='src/c.ts' "
            "--collectCoverageFrom='src/d.ts' "
            "--collectCoverageFrom='src/e.ts'");
  EXPECT_EQ(commands[1],
            "node_modules/.bin/stryker run --mutate 'src/a.ts,src/b.ts,src/c.ts,src/d.ts,src/e.ts' "
            "--reporters "
            "clear-text --concurrency 2");

  // One name carries a quote and one a line break. The quote has to survive the shell, so it's.py
  // becomes 'it'\''s\.py': close the quoting, add an escaped quote, open it again, with the dot
  // escaped for grep. The name with the line break is left out of the pattern.
  const std::vector<std::string> py = {"it's.py", "bad\nname.py", "tests/test_x.py"};
  commands = build_advisory_commands({"pytest-cov", std::nullopt}, py, state_of(py), "");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0],
            "CI=1 PYTHONDONTWRITEBYTECODE=1 COVERAGE_FILE=\"${TMPDIR:-/tmp}/quorvel-coverage-$$\" "
            "pytest -q -p "
            "no:cacheprovider --cov=. --cov-report=term 2>&1 | grep -E "
            "'Filename|Name|TOTAL|it'\\''s\\.py'");

  // A class name comes from the path below src/main/java, so Parser.java there becomes
  // com.x.Parser for the mutation run and the row `,com\.x,Parser,` in the coverage report.
  // lib/Other.java has no such root and is dropped.
  const std::vector<std::string> java = {"src/main/java/com/x/Parser.java", "lib/Other.java",
                                         "src/test/java/ParserTest.java"};
  commands = build_advisory_commands({"jacoco-maven", "pit-maven"}, java,
                                     state_of(java, {"CI=1 ./mvnw test"}), "");
  // With these Maven tools the mutation command comes first and coverage second, the reverse of
  // the jest and stryker pair above, so a caller can't tell the two apart by position.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(
      commands[0],
      "CI=1 ./mvnw -B -q org.pitest:pitest-maven:mutationCoverage -DtargetClasses=com.x.Parser "
      "-DoutputFormats=CSV -DtimestampedReports=false && grep -hE 'SURVIVED|NO_COVERAGE' "
      "target/pit-reports/mutations.csv");
  EXPECT_EQ(commands[1],
            "CI=1 ./mvnw -B -q test jacoco:report && grep -hE '^GROUP|,com\\.x,Parser,' "
            "target/site/jacoco/jacoco.csv");
  // With no source under src/main/java there is no class to mutate, so the result is empty rather
  // than a command with an empty target list.
  const std::vector<std::string> outside = {"lib/Other.java", "test/OtherTest.java"};
  EXPECT_TRUE(
      build_advisory_commands({std::nullopt, "pit-maven"}, outside, state_of(outside), "").empty());
}

TEST(AdvisoryCommands, NothingRunsForAChangeThatAddsNoTest) {
  const std::vector<std::string> rs = {"src/lib.rs"};
  EXPECT_TRUE(build_advisory_commands({"llvm-cov", "cargo-mutants"}, rs, state_of(rs), "").empty());
  // The touched path is the same as before, and src/lib.rs is no test file by name; what changes
  // the answer is the #[test] function among the lines the diff adds.
  const std::string diff =
      "+++ b/src/lib.rs\n@@ -1,2 +1,6 @@\n+fn helper() {}\n+#[cfg(test)]\n+mod tests {\n+  "
      "#[test]\n+  fn "
      "works() { assert_eq!(helper(), ()); }\n+}\n";
  const auto commands =
      build_advisory_commands({"llvm-cov", "cargo-mutants"}, rs, state_of(rs), diff);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0],
            "CI=1 cargo llvm-cov --summary-only 2>&1 | grep -E 'Filename|Name|TOTAL|src/lib\\.rs'");
  EXPECT_EQ(commands[1],
            "CI=1 cargo mutants --output \"${TMPDIR:-/tmp}/quorvel-mutants-$$\" --timeout 120 "
            "--jobs 2 --file "
            "'src/lib.rs'");
}

TEST(AddedTests, TestFilesAndTheTestCodeADiffAdds) {
  // Paths count by folder (__tests__, tests, spec) or by a marker in the file name: .test.,
  // .spec., a _test ending or a test_ start.
  for (const char* path : {"src/__tests__/a.js", "tests/x.rs", "app/spec/m.rb", "a.test.ts",
                           "b.spec.js", "pkg/x_test.go", "x_test.py", "test_y.py"}) {
    EXPECT_TRUE(stages::looks_like_test_file(path)) << path;
  }
  // Near misses: "testing" and "contest" contain the word without a separator, and test_y.pyc has
  // the prefix but the wrong extension.
  for (const char* path : {"src/testing.rs", "contest.py", "test_y.pyc"}) {
    EXPECT_FALSE(stages::looks_like_test_file(path)) << path;
  }
  // Six files with three results expected. plain.rs sits in a test folder but adds no test code,
  // so it is skipped without using up a place: lib.rs, a.test.ts and b.test.ts fill the three, and
  // c and d are cut.
  const std::string diff =
      "+++ b/src/lib.rs\n@@ -1 +1,4 @@\n+let before = 1;\n+#[cfg(test)]\n+fn t() { assert!(true); "
      "}\n"
      "+++ b/tests/plain.rs\n@@ -1 +1 @@\n+let x = 1;\n"
      "+++ b/a.test.ts\n+expect(1).toBe(1);\n+++ b/b.test.ts\n+expect(2).toBe(2);\n"
      "+++ b/c.test.ts\n+expect(3).toBe(3);\n+++ b/d.test.ts\n+expect(4).toBe(4);\n";
  const auto tests = stages::collect_added_tests(
      diff, {"src/lib.rs", "tests/plain.rs", "a.test.ts", "b.test.ts", "c.test.ts", "d.test.ts"});
  ASSERT_EQ(tests.size(), 3u);
  EXPECT_EQ(tests[0].first, "src/lib.rs");
  // For a source file the text starts at the #[cfg(test)] line, so `let before = 1;` is gone, and
  // each line loses its leading plus sign.
  EXPECT_EQ(tests[0].second, "#[cfg(test)]\nfn t() { assert!(true); }\n");
  EXPECT_EQ(tests[1].first, "a.test.ts");
  EXPECT_EQ(tests[2].first, "b.test.ts");
}

}  // namespace
}  // namespace quorvel::workflow::engine
