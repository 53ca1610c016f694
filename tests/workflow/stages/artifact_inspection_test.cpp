// The gate script run for real on small repositories in temporary folders
// (a Python project and a CMake project): the snapshot's shape and its
// readings, the difference text and its bound, and the script's refusals.
#include "workflow/stages/artifact_inspection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git_fixture.h"
#include "testing/temp_dir.h"
#include "workflow/stages/added_tests.h"

namespace quorvel::workflow::stages {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quorvel::testing::TempDir;
using testing_support::git;
using testing_support::write_file;

// The fixture runs the real gate script against a fresh git repository in a temporary folder.
// Tests write files, commit a starting state where they need one, and then take a snapshot or a
// diff through runner_. Files written after commit show up as uncommitted changes, which several
// tests rely on.
class GateScript : public ::testing::Test {
 protected:
  void SetUp() override {
    auto interpreter = gate_interpreter();
    ASSERT_TRUE(interpreter) << interpreter.error().chain();
    // The runner is optional because it needs the interpreter, which is looked up only here; the
    // assertion above ends the setup before a missing one is used.
    runner_.emplace(repo_, *interpreter);
    fs::create_directories(repo_);
    git(repo_, {"init", "-q"});
  }
  void commit() {
    git(repo_, {"add", "-A"});
    git(repo_, {"commit", "-q", "-m", "fixture"});
  }
  Json snapshot(const std::vector<Contract>& contracts = {}) {
    auto result = run_artifact_inspection(*runner_, contracts, {});
    EXPECT_TRUE(result) << result.error().chain();
    // On failure a null value is returned after the failure is recorded, so the test carries on.
    return result ? *result : Json();
  }

  TempDir dir_;
  // repo_ is built from dir_ and must stay below it. It is a subfolder so that tests can put files
  // beside the repository, such as the target of an outside link.
  fs::path repo_ = dir_.path() / "repo";
  std::optional<LocalGateRunner> runner_;
};

TEST_F(GateScript, PythonProjectSnapshot) {
  write_file(repo_ / "app.py", "def add(a, b):\n    return a + b\n");
  write_file(repo_ / "tests" / "test_app.py",
             "from app import add\n\ndef test_add():\n    assert add(1, 2) == 3\n");
  write_file(
      repo_ / "REVIEW.md",
      "# Review\n## Sensitive paths\n- `app.py`\n- not a pattern\n## Failure\n- wrong sums\n");
  commit();
  const Json first = snapshot();
  EXPECT_TRUE(first["head"].is_string());
  EXPECT_EQ(first["files"]["app.py"]["kind"], "file");
  // The mode is compared as a number: octal 0644 is 420 in the JSON.
  EXPECT_EQ(first["files"]["app.py"]["mode"], 0644);
  // None of the project's files names this command; the script works it out from what it finds in
  // the tree.
  EXPECT_EQ(first["project_checks"], Json::array({"python3 -m pytest"}));
  EXPECT_EQ(first["review"]["sensitive"], Json::array({"app.py"}));
  EXPECT_EQ(first["review"]["failure"], Json::array({"wrong sums"}));
  EXPECT_EQ(first["review"]["warnings"], Json::array({"not a path pattern: not a pattern"}));
  EXPECT_EQ(first["secrets"], Json::array());

  // The snapshot is a fingerprint: the same tree gives the same hash, an
  // edit or a new file another one, and a secret is found where it was added.
  EXPECT_EQ(snapshot()["hash"], first["hash"]);
  write_file(repo_ / "config.py", "KEY = 'ghp_" + std::string(36, 'k') + "'\n");
  const Json second = snapshot();
  EXPECT_NE(second["hash"], first["hash"]);
  EXPECT_EQ(second["secrets"],
            Json::parse(R"([{"kind":"GitHub token","line":1,"path":"config.py"}])"));
  EXPECT_EQ(second["dirty_status"], Json::array({"?? config.py"}));
}

TEST_F(GateScript, CMakeProjectChecksAndContractLint) {
  write_file(repo_ / "CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.20)\nproject(t)\nenable_testing()\n"
             "add_executable(t main.cpp)\nadd_test(NAME t COMMAND t)\n");
  write_file(repo_ / "main.cpp", "int main() { return 0; }\n");
  write_file(repo_ / "Makefile", "test:\n\tctest --test-dir build\n");
  commit();
  Contract contract;
  contract.goal = "g";
  contract.allowed_paths = {"src/", "/etc/passwd/../x"};
  contract.frozen_paths = {"main.cpp"};
  contract.verification = {"make test"};
  // The same contract is passed twice on purpose: with two contracts the lists are joined, and the
  // input built further down shows "main.cpp" twice, so repeats are kept.
  const Json result = snapshot({contract, contract});
  const Json checks = result["project_checks"];
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0], "make test");
  // The body is the recipe of the Makefile's test target without its leading tab.
  EXPECT_EQ(result["project_sensors"]["bodies"]["make test"], "ctest --test-dir build");
  EXPECT_NE(checks[1].get<std::string>().find("ctest"), std::string::npos);
  EXPECT_FALSE(result["contract_lint_errors"].empty());
  EXPECT_NE(result["contract_lint_errors"][0].get<std::string>().find("leaves the repository"),
            std::string::npos);

  const Json input = artifact_inspection_input({contract, contract}, {"notes/"});
  EXPECT_EQ(input["frozen_paths"], Json::array({"main.cpp", "main.cpp"}));
  // The extra paths given as the second argument follow the contracts' own allowed paths.
  EXPECT_EQ(input["allowed_paths"].back(), "notes/");
  EXPECT_EQ(artifact_inspection_input({}, {}).dump(),
            R"({"allowed_paths":[],"contracts":[],"frozen_paths":[]})");
}

TEST_F(GateScript, ReviewGuideSectionsCommentsAndFences) {
  std::string failures;
  // This makes "failure 0" to "failure 12", thirteen lines against a limit of twelve, so exactly
  // one is left unread and the warning appears.
  for (int k = 0; k < 13; ++k) failures += "- failure " + std::to_string(k) + "\n";
  write_file(repo_ / "REVIEW.md",
             "# Review guide\n"
             "## The Sensitive Paths:\n"
             "- `src/auth/` and everything under it\n"
             "  - nested/item\n"
             "<!-- - hidden/ -->\n"
             "```\n- fenced/\n```\n"
             "### Details stay in the section\n"
             "* keys/**/*.pem\n"
             "## Skip paths ##\n"
             "+ generated/\n"
             "# Top level ends it\n"
             "- not/read\n"
             "## What failure looks like\n" +
                 failures);
  write_file(repo_ / "a.txt", "a\n");
  commit();
  const Json review = snapshot()["review"];
  // Of the bullets under the sensitive heading only two count. The nested, commented-out and
  // fenced ones are passed over without a warning, the words after the backticked path are
  // dropped, and the "###" heading does not end the section, so the "*" bullet below it is still
  // read.
  EXPECT_EQ(review["sensitive"], Json::array({"src/auth/", "keys/**/*.pem"}));
  EXPECT_EQ(review["skip"], Json::array({"generated/"}));
  EXPECT_EQ(review["failure"].size(), 12u);
  EXPECT_EQ(review["warnings"],
            Json::array({"REVIEW.md names more than 12 failure lines; the rest are not read"}));
  EXPECT_EQ(review["hash"].get<std::string>().size(), 64u);

  // A lower-case name is never read.
  fs::rename(repo_ / "REVIEW.md", repo_ / "review.md");
  // With no guide the key is absent. A guide that is there but refused, as in the next test, still
  // gives a review object with a warning and a null hash.
  EXPECT_FALSE(snapshot().contains("review"));
}

TEST_F(GateScript, ReviewGuideThatIsALinkIsNotRead) {
  write_file(dir_.path() / "elsewhere.md", "## Sensitive\n- `x`\n");
  fs::create_symlink(dir_.path() / "elsewhere.md", repo_ / "REVIEW.md");
  write_file(repo_ / "a.txt", "a\n");
  commit();
  const Json review = snapshot()["review"];
  EXPECT_EQ(review["warnings"], Json::array({"REVIEW.md is a symbolic link and is not read"}));
  EXPECT_EQ(review["sensitive"], Json::array());
  EXPECT_TRUE(review["hash"].is_null());
}

TEST_F(GateScript, DiffIncludesNewFilesAndIsBounded) {
  write_file(repo_ / "a.txt", "one\n");
  commit();
  write_file(repo_ / "a.txt", "two\n");
  write_file(repo_ / "new.txt", "fresh\n");
  auto diff = run_gate_diff(*runner_);
  ASSERT_TRUE(diff) << diff.error().chain();
  EXPECT_NE(diff->find("-one\n+two\n"), std::string::npos);
  // A plain git diff leaves out untracked files, so the text for new.txt is added separately. Its
  // hunk header spells out "+1,1", where git itself would shorten a count of one to "+1".
  EXPECT_NE(diff->find("+++ b/new.txt\n@@ -0,0 +1,1 @@\n+fresh\n"), std::string::npos);

  EXPECT_EQ(bound_gate_diff(std::string(100000, 'd')).size(), 100000u);
  // The limit and the cut differ: 100,000 bytes pass whole, but one more cuts the text to 90,000
  // bytes, followed by a newline and the notice.
  const std::string cut = bound_gate_diff(std::string(100001, 'd'));
  EXPECT_EQ(cut, std::string(90000, 'd') + "\n" + std::string(kDiffTruncated));
  // 0xFF cannot occur in UTF-8; it is replaced by U+FFFD, whose three bytes are EF BF BD, so the
  // result can go into JSON.
  EXPECT_EQ(bound_gate_diff("a\xFF"), "a\xEF\xBF\xBD");
}

// The added-test collector reads "+++ b/" lines, whatever prefix settings the
// user's repository has.
TEST_F(GateScript, DiffKeepsItsPrefixesUnderTheUsersDiffSettings) {
  write_file(repo_ / "tests" / "test_app.py", "def test_one():\n    assert True\n");
  commit();
  write_file(repo_ / "tests" / "test_app.py",
             "def test_one():\n    assert True\n\ndef test_two():\n    assert 1 == 1\n");
  write_file(repo_ / "tests" / "test_new.py", "def test_new():\n    assert 2 == 2\n");
  // The first setting makes git drop the "a/" and "b/" prefixes, the second replaces them with
  // letters that depend on what is compared. Either would hide the "+++ b/" lines from the
  // collector.
  const std::vector<std::vector<std::string>> settings = {
      {"diff.noprefix", "true"},
      {"diff.mnemonicPrefix", "true"},
  };
  for (const auto& setting : settings) {
    git(repo_, {"config", setting[0], setting[1]});
    auto diff = run_gate_diff(*runner_);
    ASSERT_TRUE(diff) << diff.error().chain();
    EXPECT_NE(diff->find("+++ b/tests/test_app.py\n"), std::string::npos) << setting[0] << *diff;
    const auto tests = collect_added_tests(*diff, {"tests/test_app.py", "tests/test_new.py"});
    ASSERT_EQ(tests.size(), 2u) << setting[0] << *diff;
    EXPECT_EQ(tests[0].first, "tests/test_app.py");
    EXPECT_NE(tests[0].second.find("assert 1 == 1"), std::string::npos) << tests[0].second;
    // Each setting is removed before the next is tried, so the two are tested one at a time.
    git(repo_, {"config", "--unset", setting[0]});
  }
}

TEST_F(GateScript, PlacedOnceAsGatePy) {
  const fs::path orchestration = dir_.path() / "home" / "orchestration";
  // The fallbacks are the opposite of the expected values, so an error fails both checks: the
  // first call reports that it wrote the file, the second that it was already in place.
  EXPECT_EQ(place_gate_script(orchestration).value_or(false), true);
  EXPECT_EQ(quorvel::testing::read_file(orchestration / "gate.py"), workflow_gate_script());
  EXPECT_EQ(place_gate_script(orchestration).value_or(true), false);
}

TEST_F(GateScript, RefusalsOfTheScriptAndOfItsAnswer) {
  // Not a repository: the script fails on its own and says so.
  fs::create_directories(dir_.path() / "plain");
  LocalGateRunner outside(dir_.path() / "plain", *gate_interpreter());
  auto failed = run_artifact_inspection(outside, {}, {});
  ASSERT_FALSE(failed);
  // The error's own text is the general sentence; the script's "FAIL: " line sits deeper in the
  // chain.
  EXPECT_EQ(failed.error().text(), kInspectionFailed);
  EXPECT_NE(failed.error().chain().find("FAIL: "), std::string::npos);

  // This runner starts no process. It returns the prepared answer and keeps the argument list that
  // a sandboxed run would use.
  struct Scripted : GateRunner {
    std::string answer;
    std::vector<std::string> seen;
    Result<std::string> run_gate(std::string_view command, std::span<const std::string> options,
                                 const std::optional<std::string>&) override {
      seen = gate_arguments(kSandboxInterpreter, kSandboxWorkspace, command, options);
      return answer;
    }
  } scripted;
  // Each answer breaks one rule: not JSON, not an object, a hash that is not a string, files that
  // are not an object.
  for (const char* answer :
       {"not json", "[]", R"({"hash":1,"files":{}})", R"({"hash":"h","files":[]})"}) {
    scripted.answer = answer;
    auto refused = run_artifact_inspection(scripted, {}, {});
    ASSERT_FALSE(refused) << answer;
    EXPECT_EQ(refused.error().text(), kInvalidSnapshot) << answer;
  }
  scripted.answer = R"({"hash":"h","files":{},"extra":1})";
  EXPECT_EQ((*run_artifact_inspection(scripted, {}, {}))["extra"], 1);
  // The size is asserted first because the ranges below step 5 and 6 places into the list.
  ASSERT_GE(scripted.seen.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(scripted.seen.begin(), scripted.seen.begin() + 5),
            (std::vector<std::string>{"/usr/bin/python3", "-I", "-S", "-B", "-c"}));
  // Element 5 is left out of both comparisons: it follows "-c" and is therefore the program text
  // itself.
  EXPECT_EQ(std::vector<std::string>(scripted.seen.begin() + 6, scripted.seen.end()),
            (std::vector<std::string>{"artifact", "--repo", "/workspace", "--contract-stdin"}));
}

// A limit's sentence is the whole error, a failure status shows the first
// FAIL line of its diagnostics, and anything else is an inspection failure
// over its cause.
TEST_F(GateScript, TheLocalRunnerTellsALimitAFailureAndAnythingElseApart) {
  const fs::path interpreter = dir_.path() / "interpreter";
  const struct {
    const char* program;  // the stand-in interpreter; none: not there
    std::string chain;
  } cases[] = {
      {"#!/bin/sh\nhead -c 65537 /dev/zero >&2\n", std::string(kDiagnosticsTooLarge)},
      {"#!/bin/sh\nprintf 'noise\\nFAIL: first\\nFAIL: second\\n' >&2\nexit 1\n",
       std::string(kInspectionFailed) + ": FAIL: first"},
      {nullptr, std::string(kInspectionFailed) + ": No such file or directory (os error 2)"},
  };
  // The first program writes 65,537 bytes to standard error, one more than 64 KiB, and has no
  // failing exit of its own. The second prints two FAIL lines after some noise, and only the first
  // reaches the error.
  for (const auto& c : cases) {
    std::error_code ignored;
    // The case without a program needs the file of the case before it gone; otherwise the old
    // script would run again.
    fs::remove(interpreter, ignored);
    if (c.program) {
      write_file(interpreter, c.program);
      // The runner executes this file directly as its interpreter, so it needs the execute
      // permission.
      fs::permissions(interpreter, fs::perms::owner_all);
    }
    LocalGateRunner runner(repo_, interpreter);
    auto ran = runner.run_gate("snapshot", {}, std::nullopt);
    ASSERT_FALSE(ran) << c.chain;
    EXPECT_EQ(ran.error().chain(), c.chain);
  }
}

}  // namespace
}  // namespace quorvel::workflow::stages
