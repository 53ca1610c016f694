// The write check of the run that holds a checkout, on a real folder with a
// symbolic link that leads out of it.
#include "workflow/runs/write_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "testing/temp_dir.h"
#include "workflow/records/sample_run.h"

namespace quorvel::workflow {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The run is built in memory and each test changes run_ in place before asking again; no store is
// involved. check fills in the usual caller, session "s1" and execution "a2", and returns nothing
// when the call may go ahead or the refusal sentence when it may not.
class RunWriteCheck : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path root_ = dir_ / "checkout";
  WorkflowRun run_;

  void SetUp() override {
    fs::create_directories(root_ / "src");
    fs::create_directories(dir_ / "outside");
    // The link lies under "src", which the first contract allows. By its text "src/out/x.txt" is
    // fine; only following the link shows that it ends outside the checkout.
    fs::create_directory_symlink(dir_ / "outside", root_ / "src" / "out");
    run_ = sample_run("r1", "s1", root_.string());
    Contract first;
    first.allowed_paths = {"src"};
    first.frozen_paths = {"src/frozen.txt"};
    first.verification = {"make test"};
    // The second contract names no allowed paths and a different check, so tests can tell which
    // contract is in force.
    Contract second;
    second.verification = {"make e2e"};
    run_.contracts = {first, second};
    run_.advisory = {"make lint"};
    run_.sensors = {"make bench"};
    run_.attempts.push_back(sample_attempt("a2", WorkflowStage::worker));
    // With the sample's first attempt completed, "a2" is the one attempt still running.
    run_.attempts.front().status = "completed";
  }
  std::optional<std::string> check(std::string tool, Json input = Json::object(),
                                   std::optional<std::string> execution = "a2",
                                   std::string session = "s1") {
    return check_run_write(run_,
                           {std::move(session), std::move(execution), std::move(tool), &input});
  }
  static std::optional<std::string> ok() { return std::nullopt; }
  static std::optional<std::string> no(std::string_view sentence) { return std::string(sentence); }
};

TEST_F(RunWriteCheck, OnlyTheRunsOwnRunningExecutionMayWrite) {
  run_.status = WorkflowStatus::paused;
  // The session is checked as well as the execution: "a2" is the running attempt, yet session "s2"
  // is refused, with a sentence naming the run and its state.
  EXPECT_EQ(
      check("bash", {}, "a2", "s2"),
      no("The workflow \u201cFix r1\u201d (default) in another task owns this worktree and is "
         "paused. Open that task's runs in Workflows and finish or cancel it before changing files "
         "here."));
  // A tool that changes no files passes even from another session.
  EXPECT_EQ(check("ask_user_question", {}, std::nullopt, "s2"), ok());
  EXPECT_EQ(check("bash"), ok()) << "a paused run's running attempt still writes";
  EXPECT_EQ(check("bash", {}, std::nullopt), no(kOnlyActiveExecution));
  // "r1-a1" belongs to this run but has completed, so it is treated like a stranger.
  EXPECT_EQ(check("bash", {}, "r1-a1"), no(kOnlyActiveExecution));
  run_.status = WorkflowStatus::cancelling;
  EXPECT_EQ(check("bash"), no(kOnlyActiveExecution));
  run_.status = WorkflowStatus::running;
  run_.attempts.back().status = "completed";
  EXPECT_EQ(check("bash"), no(kOnlyActiveExecution));
  run_.attempts.clear();
  EXPECT_EQ(check("bash"), no(kNoActiveExecution));

  const std::pair<WorkflowStatus, const char*> words[] = {
      {WorkflowStatus::running, "still running"},
      {WorkflowStatus::cancelling, "still being cancelled"},
      {WorkflowStatus::needs_reconciliation,
       "interrupted when its executor disconnected, and waiting to be reconciled or cancelled"},
      {WorkflowStatus::blocked, "finished"}};
  for (const auto& [status, text] : words) EXPECT_EQ(holder_status_words(status), text);
}

TEST_F(RunWriteCheck, AWorkerWritesOnlyInsideItsCheckoutAndContract) {
  const std::string inside = (root_ / "src" / "new.txt").string();
  struct Case {
    Json input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{{"path", "src/new.txt"}}, ok()},
      {{{"path", "./src/./a/b/c.txt"}}, ok()},  // the nearest existing parent is "src"
      {{{"path", inside}}, ok()},
      {Json::object(), no(kWriteHasNoPath)},
      {{{"path", 3}}, no(kWriteHasNoPath)},
      {{{"path", "src/../../x"}}, no(kWriteEscapes)},
      {{{"path", "src/a/../b"}}, no(kWriteEscapes)},
      {{{"path", "/etc/passwd"}}, no(kWriteEscapes)},
      {{{"path", root_.string() + "-twin/src/a"}}, no(kWriteEscapes)},  // whole components
      {{{"path", "src/out/x.txt"}}, no(kWriteEscapes)},                 // through the link
      {{{"path", "."}}, no(kWriteIsRoot)},
      {{{"path", "docs/a.md"}}, no(kWriteOutsideContract)},
      {{{"path", "src/frozen.txt"}}, no(kWriteOutsideContract)},
  };
  // "src/a/../b" would end up inside "src" and is refused all the same: the ".." is not folded
  // away first. The "-twin" path begins with the checkout's text but names a sibling folder, so a
  // plain prefix comparison would let it in.
  for (const auto& c : cases) EXPECT_EQ(check("write", c.input), c.expected) << c.input.dump();
  EXPECT_EQ(check("edit", {{"path", "docs/a.md"}}), no(kWriteOutsideContract));
  EXPECT_EQ(check("bash", {{"command", "rm -rf /"}}), ok());
  EXPECT_EQ(check("webfetch"), no(kToolNotForWorker));

  // The second contract is active now: "src" is no longer allowed.
  run_.route = 1;
  EXPECT_EQ(check("write", {{"path", "src/new.txt"}}), no(kWriteOutsideContract));

  // A sandboxed run's checkout is "/workspace", compared without the disk.
  run_.route = 0;
  run_.sandbox = true;
  EXPECT_EQ(check("write", {{"path", "/workspace/src/a.txt"}}), ok());
  // The same path was refused above because of the link. Here the host's disk is not consulted, so
  // it is judged by its text alone, and the host's own checkout path now counts as outside.
  EXPECT_EQ(check("write", {{"path", "src/out/x.txt"}}), ok());
  EXPECT_EQ(check("write", {{"path", inside}}), no(kWriteEscapes));
}

TEST_F(RunWriteCheck, VerifyStepsRunOnlyTheChecksAndOtherStepsRead) {
  const auto bash = [](const char* command) { return Json{{"command", command}}; };
  run_.attempts.back().stage = WorkflowStage::verify;
  EXPECT_EQ(check("bash", bash("make test")), ok());
  EXPECT_EQ(check("bash", bash("make lint")), ok());
  // Route 0 is active, so a verify step may run that contract's checks and the advisory ones;
  // "make e2e" belongs to the other contract.
  EXPECT_EQ(check("bash", bash("make e2e")), no(kOnlyVerification));
  EXPECT_EQ(check("bash", bash("make bench")), no(kOnlyVerification)) << "no sensor baseline";
  // Commands are matched exactly: one trailing space makes it a different command.
  EXPECT_EQ(check("bash", bash("make test ")), no(kOnlyVerification));
  EXPECT_EQ(check("write", {{"path", "src/a"}}), no(kOnlyVerification));
  // Sensor commands open up once a baseline exists; an empty object is enough, since only its
  // presence counts here.
  run_.sensor_baseline.push_back(Json::object());
  EXPECT_EQ(check("bash", bash("make bench")), ok());
  run_.attempts.back().stage = WorkflowStage::integration_verify;
  EXPECT_EQ(check("bash", bash("make e2e")), ok()) << "every contract's checks";
  for (const auto stage : {WorkflowStage::plan, WorkflowStage::judge, WorkflowStage::research}) {
    run_.attempts.back().stage = stage;
    EXPECT_EQ(check("bash", bash("make test")), no(kReadOnlyRole));
  }
}

}  // namespace
}  // namespace quorvel::workflow
