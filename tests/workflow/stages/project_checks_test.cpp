// A small CMake project's own check, found by the gate script, run for real
// on the untouched tree and again after a change that breaks it, then
// classified: the regression is confirmed by the second run and explained.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "git_fixture.h"
#include "platform/process/run.h"
#include "testing/temp_dir.h"
#include "workflow/stages/artifact_inspection.h"
#include "workflow/stages/check_outcomes.h"
#include "workflow/stages/check_runs.h"

namespace quorvel::workflow::stages {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing_support::git;
using testing_support::write_file;

// Runs a check command as the driver does (a shell in the checkout) and
// keeps what a check run record holds.
Json run_check(const fs::path& repo, const std::string& command) {
  process::Command shell("/bin/sh");
  shell.args({"-c", command + " 2>&1"});
  shell.current_dir(repo);
  process::RunOptions options;
  options.time_limit = std::chrono::seconds(100);
  auto output = process::run(std::move(shell), options);
  EXPECT_TRUE(output) << output.error().chain();
  if (!output) return Json::object();
  return Json{{"command", command},
              {"exit", output->status.code.value_or(-1)},
              {"timedOut", output->timed_out},
              {"tail", output->standard_output}};
}

TEST(ProjectChecks, ACMakeProjectsCheckBrokenByAChange) {
  quorvel::testing::TempDir dir;
  const fs::path repo = dir.path() / "calc";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  write_file(repo / "CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.20)\nproject(calc CXX)\nenable_testing()\n"
             "add_executable(calc_test calc_test.cpp)\nadd_test(NAME adds COMMAND calc_test)\n");
  write_file(repo / "calc.h", "inline int add(int a, int b) { return a + b; }\n");
  write_file(repo / "calc_test.cpp",
             "#include \"calc.h\"\nint main() { return add(2, 2) == 4 ? 0 : 1; }\n");
  write_file(repo / ".gitignore", "build/\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "calc"});

  LocalGateRunner runner(repo, *gate_interpreter());
  auto snapshot = run_artifact_inspection(runner, {}, {});
  ASSERT_TRUE(snapshot) << snapshot.error().chain();
  ASSERT_EQ((*snapshot)["project_checks"].size(), 1u);
  const std::string check = (*snapshot)["project_checks"][0];

  const Json baseline = run_check(repo, check);
  ASSERT_EQ(baseline["exit"], 0) << baseline["tail"];
  // The change breaks the sum; the build output stays out of the snapshot.
  write_file(repo / "calc.h", "inline int add(int a, int b) { return a - b; }\n");
  Json current = run_check(repo, check);
  current["rerunExit"] = run_check(repo, check)["exit"];
  ASSERT_NE(current["exit"], 0);
  auto after = run_artifact_inspection(runner, {}, {});
  ASSERT_TRUE(after);
  EXPECT_FALSE((*after)["files"].contains("build/CMakeCache.txt"));
  EXPECT_NE((*after)["hash"], (*snapshot)["hash"]);

  const auto classified = classify_check_outcomes({check}, {baseline}, {current}, std::nullopt);
  ASSERT_EQ(classified.outcomes.size(), 1u);
  EXPECT_EQ(classified.outcomes[0]["verdict"], "regressed");
  ASSERT_EQ(classified.notes.size(), 1u);
  EXPECT_TRUE(classified.notes[0].explanation.starts_with(
      "`" + check + "` passed on the untouched tree and fails now"));
  EXPECT_NE(classified.notes[0].explanation.find("tests failed"), std::string::npos);

  const CheckLine line =
      check_result_record(CheckKind::project, check, &current, CheckOutcome::regressed);
  EXPECT_EQ(line.exit, current["exit"].get<std::int64_t>());
  EXPECT_FALSE(line.timed_out);
}

}  // namespace
}  // namespace quorvel::workflow::stages
