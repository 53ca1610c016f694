// How issue tasks move when their session's workflow runs change, when the
// issue workflow does not start, and at launch, with the services faked
// (runs, session index, events) and the store in the test home.
#include "issue_tasks/issue_hooks.h"

#include <gtest/gtest.h>

#include "base/json_codec.h"
#include "issue_tasks/issue_pull_request.h"
#include "issue_tasks/issue_runs.h"
#include "testing/test_home.h"
#include "workflow/engine/issue_tasks.h"

namespace quorvel::issue_tasks {
namespace {

struct Emitted {
  std::vector<nlohmann::ordered_json> payloads;
};

IssueTask task_of(std::string id, std::string session, std::uint64_t started_at,
                  PullRequestState state) {
  IssueTask task;
  task.id = std::move(id);
  task.project = "/p";
  task.issue = {"acme/app#7", "https://github.com/acme/app/issues/7", "Crash", IssueKind::bug};
  task.number = 7;
  task.session_id = std::move(session);
  task.started_at = started_at;
  task.pull_request = std::move(state);
  return task;
}

// The launch keeps the first services it is given for the process's life,
// so what they read and write lives as long.
std::map<std::string, std::vector<SessionRun>> runs;
Emitted emitted;

class IssueHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::fresh_test_home({"triage"});
    runs.clear();
    emitted.payloads.clear();
    auto made = std::make_shared<IssueTaskServices>();
    made->session_runs = [](std::string_view session) {
      auto found = runs.find(std::string(session));
      return found == runs.end() ? std::vector<SessionRun>{} : found->second;
    };
    made->session_present = [](std::string_view) { return true; };
    made->emit = [](std::string_view event, const nlohmann::ordered_json& payload) {
      if (event == kIssueTaskChangedEvent) emitted.payloads.push_back(payload);
    };
    made->spawn = [](std::function<void()> work) { work(); };
    services = made;
  }

  SharedIssueTaskServices services;
};

constexpr const char* kSession = "5e0d9b1c-9c2a-4b48-8d69-0a1b2c3d4e5f";

// Before the application wired the notifier, the workflow engine's report
// of a run change is dropped with the same warning under the issue target.
TEST_F(IssueHooks, ARunChangeBeforeTheNotifierIsAWarning) {
  workflow::engine::install_issue_task_notifier(nullptr);
  workflow::engine::issue_task_run_changed("s-early", false);
  EXPECT_NE(testing::log_text().find("[qib_lib::sandbox::issue][WARN] issue tasks: run moved for "
                                     "s-early before the app was ready"),
            std::string::npos);
  EXPECT_TRUE(emitted.payloads.empty());
}

TEST_F(IssueHooks, TheLatestIssueRunDecidesTheDerivedFields) {
  runs[kSession] = {{"triage", WorkflowStatus::running, std::string(700, 'r'), 5},
                    {"default", WorkflowStatus::completed, std::nullopt, 99},
                    {"triage", WorkflowStatus::blocked, std::string(700, 'x'), 5}};
  auto task = refresh_issue_task_run_fields(
      *services,
      task_of("0f8e2a1c-0000-4000-8000-000000000001", kSession, 1, pull_request::Waiting{}));
  EXPECT_EQ(task.run_status, WorkflowStatus::blocked);  // equal createdAt: the later listed
  EXPECT_EQ(task.run_reason->size(), kRunReasonLimit);
  EXPECT_TRUE(task.session_ready);
  runs[kSession][2].reason = std::string(700, 'x').replace(0, 2, "\u00e9");
  task = refresh_issue_task_run_fields(*services, std::move(task));
  EXPECT_EQ(task.run_reason->size(), kRunReasonLimit + 1);  // characters, not bytes
}

TEST_F(IssueHooks, AWorkflowThatDidNotStartRefusesOnlyAWaitingTask) {
  resume_issue_tasks_at_launch(services);  // fills the slot (nothing to resume)
  ASSERT_TRUE(write_issue_task(
      task_of("0f8e2a1c-0000-4000-8000-000000000001", kSession, 1, pull_request::Waiting{})));
  ASSERT_TRUE(write_issue_task(task_of("0f8e2a1c-0000-4000-8000-000000000002", "other", 2,
                                       pull_request::Opening{"quorvel/issue-7-0f8e2a1c"})));
  report_issue_workflow_start_failure(kSession, "the workflow start was declined");
  report_issue_workflow_start_failure("other", "the workflow start was declined");
  const auto refused = read_issue_task("0f8e2a1c-0000-4000-8000-000000000001");
  EXPECT_EQ(refused->pull_request,
            PullRequestState(pull_request::Refused{
                "The issue workflow did not start: the workflow start was declined", false}));
  EXPECT_TRUE(std::holds_alternative<pull_request::Opening>(
      read_issue_task("0f8e2a1c-0000-4000-8000-000000000002")->pull_request));
  ASSERT_EQ(emitted.payloads.size(), 1u);
  EXPECT_EQ(emitted.payloads[0]["pullRequest"]["state"], "refused");
}

TEST_F(IssueHooks, ARunChangeReEmitsTheNewestTaskOfItsSession) {
  resume_issue_tasks_at_launch(services);
  ASSERT_TRUE(write_issue_task(
      task_of("0f8e2a1c-0000-4000-8000-000000000001", kSession, 1, pull_request::Waiting{})));
  ASSERT_TRUE(write_issue_task(
      task_of("0f8e2a1c-0000-4000-8000-000000000003", kSession, 3, pull_request::Waiting{})));
  runs[kSession] = {{"triage", WorkflowStatus::running, std::nullopt, 1}};
  issue_task_run_changed(kSession, true);  // completed elsewhere: the issue run still runs
  issue_task_run_changed("no-task", false);
  ASSERT_EQ(emitted.payloads.size(), 1u);
  EXPECT_EQ(emitted.payloads[0]["id"], "0f8e2a1c-0000-4000-8000-000000000003");
  EXPECT_EQ(emitted.payloads[0]["runStatus"], "running");
}

TEST_F(IssueHooks, ACompletedRunHandsItsWaitingTaskToThePullRequestOpener) {
  resume_issue_tasks_at_launch(services);
  ASSERT_TRUE(write_issue_task(
      task_of("0f8e2a1c-0000-4000-8000-000000000001", kSession, 1, pull_request::Waiting{})));
  runs[kSession] = {{"triage", WorkflowStatus::completed, std::nullopt, 1}};
  issue_task_run_changed(kSession, true);
  const auto task = read_issue_task("0f8e2a1c-0000-4000-8000-000000000001");
  const auto* refused = std::get_if<pull_request::Refused>(&task->pull_request);
  ASSERT_NE(refused, nullptr);
  // The opener's refusal (this task has no sandbox to checkpoint) can be
  // tried again, unlike a start's.
  EXPECT_FALSE(refused->reason.empty());
  EXPECT_TRUE(refused->retryable);
  ASSERT_EQ(emitted.payloads.size(), 1u);
  EXPECT_EQ(issue_task_branch(*task), "quorvel/issue-7-0f8e2a1c");
}

TEST(IssuePullRequest, TitlesAndListedPullRequests) {
  EXPECT_EQ(issue_pull_request_title({"acme/app#7", "", " Fix #12 and #x ", IssueKind::bug}),
            "acme/app#7:  Fix # 12 and #x");
  const auto list = nlohmann::ordered_json::parse(
      R"([1,{"number":-1,"url":"u"},{"number":4,"url":"https://x/4","headRefOid":"b"},{"number":5,"url":"https://x/5","headRefOid":"a"}])");
  EXPECT_EQ(find_listed_pull_request(list, std::nullopt)->number, 4u);
  EXPECT_EQ(find_listed_pull_request(list, std::string("a"))->number, 5u);
  EXPECT_FALSE(find_listed_pull_request(list, std::string("c")));
}

}  // namespace
}  // namespace quorvel::issue_tasks
