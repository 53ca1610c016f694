// The session side of the sandbox actions against the test home: real
// session rows, sandbox and lifecycle records and git repositories, with
// the cloud service, the agent's start and the landing service scripted.
#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "events/session_log.h"
#include "platform/shell/null/null_app.h"
#include "sandbox/land/handoff_branch.h"
#include "session/sandbox/actions/actions_fixture.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;

// Runs each action through act() and checks the reply, the stored records and the git repositories
// it leaves. Tests on the plain fixture need only rows and records. Those on LandedBranchActions
// also fill places_ with repositories that hold the task branch, which the scripted landing
// service then reports as landed; merging, switching and pushing are done by real git. The row's
// title, "Fix the parser", comes back in merge subjects and in the pull request.
const std::string kId = "0b8f5c8e-0000-4000-8000-000000000001";
// The prefix is followed by the first twelve hex digits of kId without the dash. The scripted
// landing callbacks check that the actions pass exactly this name.
const std::string kBranch = "sandbox/0b8f5c8e0000";

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next git command sees all of it.
void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A repository on "main" with one file, and the task branch changing it.
void repository(const fs::path& dir, const std::string& main_text, const std::string& task_text) {
  fs::create_directories(dir);
  quorvel::testing::git(dir, {"init", "-q", "-b", "main"});
  // The identity is set in the repository itself, so the commits do not depend on the
  // configuration of the machine.
  quorvel::testing::git(dir, {"config", "user.name", "t"});
  quorvel::testing::git(dir, {"config", "user.email", "t@t"});
  write(dir / "file.txt", "base\n");
  quorvel::testing::git(dir, {"add", "."});
  quorvel::testing::git(dir, {"commit", "-q", "-m", "base"});
  quorvel::testing::git(dir, {"checkout", "-q", "-b", kBranch});
  write(dir / "task.txt", task_text);
  // Text starting with "clash" also goes into file.txt. Given a main_text as well, both branches
  // change the same line and the merge conflicts; otherwise the task only adds task.txt and merges
  // cleanly.
  if (task_text.starts_with("clash")) write(dir / "file.txt", task_text);
  quorvel::testing::git(dir, {"add", "."});
  quorvel::testing::git(dir, {"commit", "-q", "-m", "task"});
  // Leaves main checked out, so the task branch is not the merge's own target.
  quorvel::testing::git(dir, {"checkout", "-q", "main"});
  // An empty main_text leaves main at the base commit, where a merge could simply fast-forward.
  if (!main_text.empty()) {
    write(dir / "file.txt", main_text);
    quorvel::testing::git(dir, {"commit", "-q", "-am", "main moved"});
  }
}

TEST_F(SandboxActionsTest, RefusesSessionsThatAreMissingOrDoNotUseASandbox) {
  const std::string local = "0b8f5c8e-0000-4000-8000-0000000000aa";
  session(local, std::nullopt, "pi");
  // Every action is tried, since both refusals must come before any check that belongs to a single
  // action.
  for (auto name : kSandboxActionNames) {
    auto action = *sandbox_action_from_name(name);
    auto missing = act("0b8f5c8e-0000-4000-8000-0000000000ff", action);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error().text(), kActionNoSession);
    auto refused = act(local, action);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().text(), kNotASandboxTask);
  }
  // A refused local task must not gain a lifecycle record.
  EXPECT_FALSE(lifecycle_exists(local));
}

TEST_F(SandboxActionsTest, StartChecksArchiveAndRetirementAndSurvivesAFailedReconcile) {
  std::vector<std::string> started;
  // The failure is only logged; the start below still has to succeed.
  services_.reconcile_agent = [](std::string_view) -> Result<void> { return fail("link gone"); };
  services_.start_agent = [&](const store::SessionIndexItem& row) -> Result<void> {
    started.push_back(row.session_id);
    return ok();
  };
  const fs::path project = make_dir("start");
  const std::string archived = "0b8f5c8e-0000-4000-8000-000000000002";
  const std::string retired = "0b8f5c8e-0000-4000-8000-000000000003";
  session(kId, project);
  session(archived, project, "pi_sandbox", true);
  session(retired, project);
  // Retirement is set in the lifecycle record alone, and the sandbox record still names the cloud
  // backend, so the start must consult the lifecycle record.
  ASSERT_TRUE(modify_sandbox_lifecycle(retired, [](Record& r) { r.retired_at = 5; }));

  auto view = act(kId, SandboxAction::kStart);
  ASSERT_TRUE(view) << view.error().chain();
  EXPECT_EQ(view->session_id, kId);
  EXPECT_EQ(started, std::vector<std::string>{kId});
  EXPECT_NE(quorvel::testing::log_text().find(
                fmt::format("sandbox {}: reconciling before Start: link gone", kId)),
            std::string::npos);

  auto refused = act(archived, SandboxAction::kStart);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kUnarchiveToStart);
  EXPECT_TRUE(lifecycle_exists(archived));  // touched before the refusal
  refused = act(retired, SandboxAction::kStart);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kStartRetiredSandbox);
  // Still the one start from kId: neither refusal reached the starter.
  EXPECT_EQ(started.size(), 1u);

  // Without an agent starter (a build without the sandbox's client).
  services_.start_agent = nullptr;
  refused = act(kId, SandboxAction::kStart);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kNoCloudSandboxClient);
}

TEST_F(SandboxActionsTest, RefreshNeedsARunningTaskAndTakesAnExplicitCheckpoint) {
  session(kId, make_dir("refresh"));
  // The scripted task is stopped by default, and the refusal must come before a checkpoint is
  // taken.
  auto refused = act(kId, SandboxAction::kRefresh);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kStartBeforeRefresh);
  EXPECT_EQ(cloud_->checkpoints, 0);

  // A failed status query is passed on in its own words and not read as a stopped task.
  cloud_->status_error = "service down";
  refused = act(kId, SandboxAction::kRefresh);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "service down");

  // Must be cleared, because the scripted cloud reports the error before it looks at running.
  cloud_->status_error.reset();
  cloud_->running = true;
  auto view = act(kId, SandboxAction::kRefresh);
  ASSERT_TRUE(view) << view.error().chain();
  EXPECT_EQ(cloud_->checkpoints, 1);
}

// Replaces the landing service with callbacks, so a test decides which places count as landed
// while the git work stays real. The session for kId is created in the constructor; the
// repositories are left to each test.
class LandedBranchActions : public SandboxActionsTest {
 protected:
  LandedBranchActions() {
    services_.landed_places = [this](const State& state,
                                     std::string_view branch) -> Result<std::vector<LandedPlace>> {
      EXPECT_EQ(state.source, project_.string());
      EXPECT_EQ(branch, kBranch);
      return places_;
    };
    // The action's message comes back in the view, which is how the tests read the outcome's text.
    services_.landing_source_tree = [this](std::string_view, std::string_view branch,
                                           std::string message) -> Result<SandboxView> {
      EXPECT_EQ(branch, kBranch);
      outcome_ = message;
      SandboxView view;
      view.message = std::move(message);
      view.phase = SandboxPhase::Ready;
      return view;
    };
    services_.change_lock = &change_lock_;
    session(kId, project_);
  }

  // make_dir needs the base fixture's temporary folder, which is complete by now, and the
  // constructor body in turn needs this path for session().
  fs::path project_ = make_dir("landed");
  // Read at the time of the call, so it can change between actions. An empty label stands for the
  // project itself; other labels appear in messages, as in "main in lib".
  std::vector<LandedPlace> places_;
  std::optional<std::string> outcome_;
  git::ChangeLock change_lock_;
};

TEST_F(LandedBranchActions, MergeNamesOnlyTheConflictingPlaceAndKeepsTheCleanMerge) {
  // The project is committed before lib exists, so its commits do not take in the nested
  // repository.
  repository(project_, "", "task\n");
  // Main says "ours" and the task says "clash" on the same line of file.txt, so this place
  // conflicts while the project above merges cleanly.
  repository(project_ / "lib", "ours\n", "clash\n");
  places_ = {{"", project_}, {"lib", project_ / "lib"}};

  auto view = act(kId, SandboxAction::kMerge);
  ASSERT_TRUE(view) << view.error().chain();
  EXPECT_EQ(view->message,
            fmt::format("Merging {} into lib needs a hand: open the Merge view there "
                        "to settle the conflicts.",
                        kBranch));
  // Main had not moved, so a fast-forward was possible; the subject shows that a merge commit was
  // made all the same, and that the conflict in lib did not undo it.
  EXPECT_EQ(quorvel::testing::git(project_, {"log", "-1", "--format=%s"}),
            fmt::format("Merge {}: Fix the parser\n", kBranch));
  // The conflicting merge is left open for the reader to settle, which is also what makes the next
  // merge in lib fail.
  EXPECT_TRUE(fs::exists(project_ / "lib" / ".git" / "MERGE_HEAD"));

  // A merge in progress is refused under the place's label.
  places_ = {{"lib", project_ / "lib"}};
  auto refused = act(kId, SandboxAction::kMerge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "in lib");
}

TEST_F(LandedBranchActions, MergeIntoADetachedCheckoutAndRefusalOfTheTaskBranchItself) {
  // Main changes file.txt and the task only adds task.txt, so both sides have moved and there is
  // still no conflict.
  repository(project_, "moved\n", "task\n");
  places_ = {{"", project_}};
  // With a detached HEAD there is no branch to name, so the message speaks of the current
  // checkout.
  quorvel::testing::git(project_, {"checkout", "-q", "--detach", "main"});
  auto view = act(kId, SandboxAction::kMerge);
  ASSERT_TRUE(view) << view.error().chain();
  EXPECT_EQ(view->message,
            fmt::format("Merged {} into the current checkout in the project.", kBranch));

  // Now the branch to merge is itself the target, so the action asks for another branch to be
  // checked out first.
  quorvel::testing::git(project_, {"checkout", "-q", kBranch});
  auto refused = act(kId, SandboxAction::kMerge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("{} is checked out in the project. Check out the branch you want it merged "
                        "into first.",
                        kBranch));
}

TEST_F(LandedBranchActions, CheckoutSwitchesEveryPlace) {
  repository(project_, "", "task\n");
  repository(project_ / "lib", "", "task\n");
  places_ = {{"", project_}, {"lib", project_ / "lib"}};
  auto view = act(kId, SandboxAction::kCheckout);
  ASSERT_TRUE(view) << view.error().chain();
  EXPECT_EQ(view->message, fmt::format("Checked out {}.", kBranch));
  // git() returns the output as printed, so the expected name ends in a line break.
  EXPECT_EQ(quorvel::testing::git(project_ / "lib", {"branch", "--show-current"}), kBranch + "\n");
  EXPECT_EQ(quorvel::testing::git(project_, {"branch", "--show-current"}), kBranch + "\n");
}

TEST_F(LandedBranchActions, MergeAndCheckoutNameWhatTheyBringToFilesThatRunOnTheirOwn) {
  repository(project_, "", "task\n");
  repository(project_ / "lib", "", "task\n");
  // Commits the change on the task branch and returns to main, so the files arrive only through
  // the action under test.
  const auto on_task_branch = [](const fs::path& dir, const std::function<void()>& change) {
    quorvel::testing::git(dir, {"checkout", "-q", kBranch});
    change();
    quorvel::testing::git(dir, {"add", "-A"});
    quorvel::testing::git(dir, {"commit", "-q", "-m", "tools"});
    quorvel::testing::git(dir, {"checkout", "-q", "main"});
  };
  on_task_branch(project_, [&] {
    write(project_ / ".envrc", "export A=1\n");
    fs::create_directories(project_ / ".github/workflows");
    write(project_ / ".github/workflows/ci.yml", "on: push\n");
    // "tool" is no special file name; it has to be listed because it is a symbolic link.
    fs::create_symlink("/bin/sh", project_ / "tool");
  });
  on_task_branch(project_ / "lib", [&] {
    fs::create_directories(project_ / "lib/.husky");
    write(project_ / "lib/.husky/pre-commit", "make\n");
  });
  // The checked-out branch's own tool files are not the task's doing.
  write(project_ / ".npmrc", "registry=x\n");
  // Added by name, because adding everything would also record the nested lib repository in main.
  quorvel::testing::git(project_, {"add", ".npmrc"});
  quorvel::testing::git(project_, {"commit", "-q", "-m", "ours"});
  places_ = {{"", project_}, {"lib", project_ / "lib"}};
  // The same function that words the note builds the expected text, so the test pins down which
  // paths are named and in what order, not the wording. Paths in a nested place carry its folder
  // in front, as in "lib/.husky/pre-commit".
  const std::string note = held_back_changes_note(
      {".envrc", ".github/workflows/ci.yml", "tool", "lib/.husky/pre-commit"});
  // An empty note would let both message checks below pass without any file being named.
  ASSERT_NE(note, "");

  auto merged = act(kId, SandboxAction::kMerge);
  ASSERT_TRUE(merged) << merged.error().chain();
  EXPECT_EQ(merged->message,
            fmt::format("Merged {} into main in the project; main in lib.", kBranch) + note);

  // Checked out over the branches as they were: the same files come, and
  // the checked-out branch's own file that goes is not named.
  quorvel::testing::git(project_, {"reset", "-q", "--hard", "HEAD~1"});
  quorvel::testing::git(project_ / "lib", {"reset", "-q", "--hard", "HEAD~1"});
  auto checked_out = act(kId, SandboxAction::kCheckout);
  ASSERT_TRUE(checked_out) << checked_out.error().chain();
  EXPECT_EQ(checked_out->message, fmt::format("Checked out {}.", kBranch) + note);
}

TEST_F(LandedBranchActions, PullRequestPushesTheProjectsBranchAndCountsNestedRepositories) {
  repository(project_, "", "task\n");
  // A bare repository on disk serves as the remote, so the push is real and only the gh command is
  // scripted.
  const fs::path origin = make_dir("origin");
  quorvel::testing::git(origin, {"init", "-q", "--bare"});
  quorvel::testing::git(project_, {"remote", "add", "origin", origin.string()});
  std::vector<std::vector<std::string>> gh_runs;
  services_.run_gh = [&](const fs::path& dir,
                         const std::vector<std::string>& args) -> Result<std::string> {
    EXPECT_EQ(dir, project_);
    gh_runs.push_back(args);
    // The space and the line break around the address must be trimmed, since the expected message
    // has the bare address followed directly by the tail.
    return std::string(" https://github.test/o/r/pull/7\n");
  };

  // Only nested repositories landed: nothing is pushed.
  places_ = {{"lib", project_ / "lib"}};
  // No place has the empty label, so there is no project branch to push; the empty origin confirms
  // that the refusal came first.
  auto refused = act(kId, SandboxAction::kPullRequest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kNothingLandedInProject);
  EXPECT_EQ(quorvel::testing::git(origin, {"branch", "--list"}), "");

  const struct {
    std::size_t nested;
    std::string tail;
  } cases[] = {{0, ""},
               {1, ". The branch in 1 nested repository was not pushed."},
               {2, ". The branch in 2 nested repositories was not pushed."}};
  // The tail depends on the number of labelled places: none gives no sentence, one gives
  // "repository" and two give "repositories". The nested places may share the project's path,
  // because they are counted and not pushed.
  for (const auto& c : cases) {
    places_ = {{"", project_}};
    for (std::size_t i = 0; i < c.nested; ++i)
      places_.push_back({fmt::format("lib{}", i), project_});
    auto view = act(kId, SandboxAction::kPullRequest);
    ASSERT_TRUE(view) << view.error().chain();
    EXPECT_EQ(view->message,
              fmt::format("Opened a pull request for {}: https://github.test/o/r/pull/7{}", kBranch,
                          c.tail));
  }
  // Three rounds pushed the same branch, so it is listed once. The two leading spaces are git's
  // mark for a branch that is not the current one.
  EXPECT_EQ(quorvel::testing::git(origin, {"branch", "--list"}), "  " + kBranch + "\n");
  ASSERT_FALSE(gh_runs.empty());
  EXPECT_EQ(gh_runs[0], (std::vector<std::string>{
                            "pr", "create", "--head", kBranch, "--title", "Fix the parser",
                            "--body", fmt::format("Work from quorvel sandbox task {}.", kId)}));
}

TEST_F(LandedBranchActions, MergeWithoutTheLandingServiceRefusesAsABuildWithoutTheClient) {
  services_.landed_places = nullptr;
  auto refused = act(kId, SandboxAction::kMerge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kNoCloudSandboxClient);
}

TEST_F(SandboxActionsTest, PauseWithoutAnAgentStopsTheCloudTaskAndRecordsTheStop) {
  session(kId, make_dir("pause"));
  auto view = act(kId, SandboxAction::kPause);
  ASSERT_TRUE(view) << view.error().chain();
  // With no agent to stop, the pause has to go to the cloud service, exactly once and with this
  // session's id.
  EXPECT_EQ(cloud_->stops, std::vector<std::string>{kId});
  auto record = load_sandbox_lifecycle(kId);
  ASSERT_TRUE(record);
  // The stop is also kept in the lifecycle record, so it can be read back from the store after the
  // action.
  EXPECT_TRUE(record->stopped_at.has_value());
}

TEST_F(SandboxActionsTest, CredentialLapseWritesTheNoticeAndAnnouncesThePauseEvenWhenItFails) {
  // No sandbox record: the pause itself fails.
  session(kId);
  shell::NullApp app{shell::ShellSettings{}};
  // Returns nothing, so a failed pause shows only in the log, which is checked at the end.
  pause_after_credential_lapse(*manager_, app, kId, "The sandbox credential lapsed.", services_);

  auto events = app.events();
  // Exactly two events in a fixed order: first the notice giving the reason, then the lifecycle
  // change. The phase is "stopped" even though the pause failed for want of a record.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "agent_event");
  EXPECT_EQ(events[0].second["payload"]["type"], "host_notice");
  EXPECT_EQ(events[0].second["payload"]["text"], "The sandbox credential lapsed.");
  EXPECT_EQ(events[1].first, "sandbox_lifecycle");
  EXPECT_EQ(events[1].second["phase"], "stopped");
  EXPECT_EQ(events[1].second["message"], kCredentialLapsedPaused);
  auto summary = events::session_logs().scan_session_log(kId);
  ASSERT_TRUE(summary) << summary.error().chain();
  EXPECT_NE(quorvel::testing::log_text().find(
                fmt::format("sandbox {}: pausing after the credential lapsed", kId)),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::sandbox
