// Attaching sessions to their sandboxes: the verdict for each state a
// sandbox can be in, and what each verdict does.
#include "session/sandbox/sandbox_attach.h"

#include <future>

#include "sandbox/store/lifecycle_record.h"
#include "sandbox_session_fixture.h"

namespace quorvel::session::sandbox {
namespace {

using quorvel::sandbox::CloudTaskPhase;
using quorvel::sandbox::SandboxBackend;

// The two workflow callbacks answer from workflow_active_ and runs_ at the moment they are called,
// so a test can change either member between two attaches. Together with the open turn, the
// sandbox record and the fake cloud's phase, they are the inputs from which an attach reaches its
// verdict.
class SandboxAttachTest : public SandboxSessionTest {
 protected:
  void SetUp() override {
    SandboxSessionTest::SetUp();
    services_.active_workflow_runs = [this](std::string_view) -> Result<bool> {
      return workflow_active_;
    };
    services_.load_session_runs =
        [this](std::string_view) -> Result<std::vector<WorkflowRunBrief>> { return runs_; };
  }
  // The row is always in progress with a cloud record; only the open turn varies. With turn_open
  // false, a test has to supply another reason to attach, such as an active workflow.
  void sandboxed_session(bool turn_open) {
    add_row(store::SessionStatus::InProgress);
    add_record(SandboxBackend::kCloud);
    if (turn_open) open_turn();
  }
  std::vector<nlohmann::json> lifecycle() {
    return sessions_.recorder().named("sandbox_lifecycle");
  }

  bool workflow_active_ = false;
  // Kept as a Result so that a test can also store a failure, which stands for a workflow store
  // that cannot be read.
  Result<std::vector<WorkflowRunBrief>> runs_ = std::vector<WorkflowRunBrief>{};
};

TEST_F(SandboxAttachTest, SessionsWithoutAUsableSandboxAreLeftAlone) {
  EXPECT_EQ(attach_session_sandbox(services_, id_).value(), SandboxAttach::Nothing);  // no row

  auto send = sessions_.new_send(id_, "Begin.", sessions_.dir());
  ASSERT_TRUE(manager_->send_msg(send));
  EXPECT_EQ(attach_session_sandbox(services_, id_).value(), SandboxAttach::Local);

  struct Case {
    std::string name;
    // Runs after the session and its record exist, so that there is a state to spoil.
    std::function<void(const std::string& id)> damage;
  };
  const Case cases[] = {
      {"retiring",
       [](const std::string& id) {
         // An ASSERT inside a lambda returns from the lambda only; the loop would still go on to
         // the attach.
         ASSERT_TRUE(quorvel::sandbox::modify_sandbox_lifecycle(
             id, [](quorvel::sandbox::Record& record) { record.retiring_at = 5; }));
       }},
      {"no state.json",
       [](const std::string& id) {
         std::filesystem::remove(*quorvel::sandbox::sandbox_dir(id) / "state.json");
       }},
      {"state.json a folder",
       [](const std::string& id) {
         auto file = *quorvel::sandbox::sandbox_dir(id) / "state.json";
         // The file has to go first, because a directory cannot be created under a name that a
         // regular file holds.
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       }},
  };
  for (const Case& c : cases) {
    id_ = uuid_v7();
    // The open turn gives each case a reason to attach, so the Unattachable verdict comes from the
    // damage and not from a lack of work.
    sandboxed_session(true);
    c.damage(id_);
    EXPECT_EQ(attach_session_sandbox(services_, id_).value(), SandboxAttach::Unattachable)
        << c.name;
  }
  id_ = uuid_v7();
  add_row(store::SessionStatus::InProgress);
  // This record is undamaged; its backend alone makes the session unattachable.
  add_record(SandboxBackend::kRetired);
  open_turn();
  EXPECT_EQ(attach_session_sandbox(services_, id_).value(), SandboxAttach::Unattachable);
  // The counters run from the start of the test, so these two checks cover every verdict above:
  // none of them asked the cloud or replayed anything.
  EXPECT_EQ(cloud_->status_calls, 0);
  EXPECT_TRUE(cursors_.empty());
}

TEST_F(SandboxAttachTest, ALiveAgentIsLive) {
  sandboxed_session(true);
  ASSERT_TRUE(attach_session_sandbox(services_, id_));  // starts it (Open)
  // The stopped phase would lead to another verdict if it were read; a live agent is recognised
  // first.
  cloud_->status = CloudTaskPhase::kStopped;
  EXPECT_EQ(attach_session_sandbox(services_, id_).value(), SandboxAttach::Live);
}

TEST_F(SandboxAttachTest, NothingToAttachToAsksNoService) {
  sandboxed_session(false);
  // Neither an open turn nor an active workflow is present, so both modes end before the cloud is
  // asked or an agent is started.
  EXPECT_EQ(attach_sandbox(services_, id_, AttachMode::Plain).value(), SandboxAttach::Nothing);
  EXPECT_EQ(attach_sandbox(services_, id_, AttachMode::WaitingWorkflow).value(),
            SandboxAttach::Nothing);
  EXPECT_EQ(cloud_->status_calls, 0);
  EXPECT_FALSE(manager_->has_agent(id_));
}

TEST_F(SandboxAttachTest, AnActiveWorkflowOpensWithoutAskingAndRecordsActivity) {
  sandboxed_session(false);
  workflow_active_ = true;
  // Set to 1 so that a refresh by the attach shows up as a larger value below.
  ASSERT_TRUE(quorvel::sandbox::modify_sandbox_lifecycle(
      id_, [](quorvel::sandbox::Record& record) { record.last_activity = 1; }));
  EXPECT_EQ(attach_session_sandbox(services_, id_).value(), SandboxAttach::Open);
  // With an active workflow the attach goes straight to starting the agent, whatever phase the
  // cloud would report.
  EXPECT_EQ(cloud_->status_calls, 0);
  EXPECT_TRUE(manager_->has_agent(id_));
  EXPECT_GT(quorvel::sandbox::load_sandbox_lifecycle(id_)->last_activity, 1u);
  ASSERT_FALSE(lifecycle().empty());
  EXPECT_EQ(lifecycle().back()["phase"], "starting");
}

TEST_F(SandboxAttachTest, ARecordedStopDecidesADroppedLinkWithoutTheService) {
  sandboxed_session(false);
  // The fake cloud still says running, its default, so a Stopped verdict can only come from this
  // record.
  ASSERT_TRUE(quorvel::sandbox::record_sandbox_stop(id_));
  EXPECT_EQ(attach_sandbox(services_, id_, AttachMode::DroppedLink).value(),
            SandboxAttach::Stopped);
  EXPECT_EQ(cloud_->status_calls, 0);
  EXPECT_EQ(cursors_.size(), 1u);  // the replay ran
  ASSERT_EQ(lifecycle().size(), 1u);
  EXPECT_EQ(lifecycle()[0]["phase"], "stopped");
  EXPECT_EQ(lifecycle()[0]["message"], quorvel::sandbox::kStoppedFilesRetained);
}

// A stopped task is opened again only for a run that counts as running. The second run in the list
// says "running" in both cases but carries false in its first field. In the "paused" case the
// verdict is still Stopped, so that run does not count; in the "running" case the first run, which
// carries true, turns the verdict to Open.
TEST_F(SandboxAttachTest, AStoppedTaskWithARunningWorkflowRunIsOpenedAgain) {
  struct Case {
    std::string status;
    SandboxAttach verdict;
  };
  for (const Case& c :
       {Case{"running", SandboxAttach::Open}, Case{"paused", SandboxAttach::Stopped}}) {
    id_ = uuid_v7();
    sandboxed_session(false);
    workflow_active_ = true;
    cloud_->status = CloudTaskPhase::kStopped;
    runs_ = std::vector<WorkflowRunBrief>{{true, c.status}, {false, "running"}};
    EXPECT_EQ(attach_sandbox(services_, id_, AttachMode::DroppedLink).value(), c.verdict)
        << c.status;
  }
  // Runs that cannot be read count as running: the task is not declared stopped.
  id_ = uuid_v7();
  sandboxed_session(false);
  // The workflow flag and the stopped phase carry over from the loop, so the unreadable runs are
  // the only new input.
  runs_ = fail("the workflow store is locked");
  EXPECT_EQ(attach_sandbox(services_, id_, AttachMode::DroppedLink).value(), SandboxAttach::Open);
  EXPECT_NE(
      testing::log_text().find("sandbox " + id_ +
                               ": could not read its workflow runs: the workflow store is locked"),
      std::string::npos);
}

TEST_F(SandboxAttachTest, AnOpenTurnWithAnUnknownTaskIsTakenUpOnlyWhenAskedPlainly) {
  sandboxed_session(true);
  cloud_->status = fail("the service is away");
  // WaitingWorkflow has to be tried before Plain: Plain starts an agent, and a later attach would
  // then find it live.
  EXPECT_EQ(attach_sandbox(services_, id_, AttachMode::WaitingWorkflow).value(),
            SandboxAttach::Nothing);
  EXPECT_FALSE(manager_->has_agent(id_));
  EXPECT_EQ(attach_sandbox(services_, id_, AttachMode::Plain).value(), SandboxAttach::Open);
  EXPECT_TRUE(manager_->has_agent(id_));

  id_ = uuid_v7();
  sandboxed_session(true);
  // Once the task is known to be running, WaitingWorkflow takes up the open turn as well.
  cloud_->status = CloudTaskPhase::kRunning;
  EXPECT_EQ(attach_sandbox(services_, id_, AttachMode::WaitingWorkflow).value(),
            SandboxAttach::Open);

  id_ = uuid_v7();
  sandboxed_session(true);
  // A known stop outweighs the open turn even in Plain mode, so no agent is started.
  cloud_->status = CloudTaskPhase::kStopped;
  EXPECT_EQ(attach_sandbox(services_, id_, AttachMode::Plain).value(), SandboxAttach::Stopped);
  EXPECT_FALSE(manager_->has_agent(id_));
}

TEST_F(SandboxAttachTest, ASessionClosedWhileTheAttachWaitsIsNotAttached) {
  sandboxed_session(true);
  auto lock = manager_->session_lock_handle(id_);
  // Holding the session's lock keeps the attach on the other thread waiting, so the close falls
  // between its call and its work. The attach must therefore look at the fence after it has the
  // lock, not just before.
  std::unique_lock hold(*lock);
  auto attach =
      std::async(std::launch::async, [this] { return attach_session_sandbox(services_, id_); });
  // Gives the other thread time to reach the lock; nothing confirms that it has.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  manager_->close_send_fence(id_, true);
  // Must come before get(), which would otherwise wait for an attach that is itself waiting for
  // this lock.
  hold.unlock();
  const auto result = attach.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kTaskClosed);
  EXPECT_FALSE(manager_->has_agent(id_));
}

}  // namespace
}  // namespace quorvel::session::sandbox
