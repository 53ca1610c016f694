// Starting a sandboxed session's agent and reconciling a session with a
// cloud task that stopped, on the fake agent's manager.
#include "session/sandbox/sandbox_agent_start.h"

#include "sandbox/events/lifecycle_event.h"
#include "sandbox_session_fixture.h"

namespace quorvel::session::sandbox {
namespace {

using quorvel::sandbox::CloudTaskPhase;
using quorvel::sandbox::SandboxBackend;

// This fixture adds a catalogue with a single model to the base services. A reference other than
// mock/catalogued resolves to nothing, and that includes the mock/mock-model that add_row writes,
// so a test chooses between a checked and an unchecked effort by the row's model alone. What a
// start announced is read back from the recorded sandbox_lifecycle events.
class SandboxAgentStart : public SandboxSessionTest {
 protected:
  void SetUp() override {
    SandboxSessionTest::SetUp();
    services_.resolve_model = [](std::string_view reference) -> std::optional<settings::Model> {
      if (reference != "mock/catalogued") return std::nullopt;
      settings::Model model;
      model.id = "mock/catalogued";
      model.label = "Catalogued Model";
      // Medium is left out so that a level missing from the list can be tried; high doubles as the
      // default level.
      model.efforts = {store::Effort::kLow, store::Effort::kHigh, store::Effort::kUltra};
      model.default_effort = store::Effort::kHigh;
      return model;
    };
  }
  std::vector<nlohmann::json> lifecycle() {
    return sessions_.recorder().named("sandbox_lifecycle");
  }
};

TEST_F(SandboxAgentStart, ALevelTheCatalogueDoesNotAcceptIsRefusedBeforeAnythingStarts) {
  struct Case {
    std::optional<store::Effort> effort;
    std::string level;
  };
  // Both levels are expected to be refused: ultra, which the model lists, and medium, which it
  // does not.
  for (const Case& c :
       {Case{store::Effort::kUltra, "ultra"}, Case{store::Effort::kMedium, "medium"}}) {
    auto row = add_row(store::SessionStatus::Idle);
    row.model = "mock/catalogued";
    row.effort = c.effort;
    const auto started = start_sandbox_agent(services_, id_, row);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), unsupported_thinking_error("Catalogued Model", c.level));
    EXPECT_NE(started.error().text().find("Catalogued Model does not support thinking " + c.level),
              std::string::npos);
    // add_row inserts under id_, so the second case needs an id of its own.
    id_ = uuid_v7();
  }
  // Read after both rounds: not even a "starting" event was sent, so the level is checked before
  // the start is announced.
  EXPECT_TRUE(lifecycle().empty());
}

TEST_F(SandboxAgentStart, AnUncataloguedModelStartsUncheckedAndOnlyOnce) {
  auto row = add_row(store::SessionStatus::Idle);
  row.effort = store::Effort::kUltra;  // not checked without a catalogue row
  // Marked by hand so that the contains check below shows that a successful start takes the id out
  // again.
  quorvel::sandbox::unknown_cloud_tasks().mark(id_);
  ASSERT_TRUE(start_sandbox_agent(services_, id_, row));
  EXPECT_TRUE(manager_->has_agent(id_));
  EXPECT_FALSE(quorvel::sandbox::unknown_cloud_tasks().contains(id_));
  auto events = lifecycle();
  // A start that succeeds announces itself once; no further event follows when the agent is up.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["phase"], "starting");
  EXPECT_EQ(events[0]["message"], quorvel::sandbox::kStartingVm);
  const auto live = manager_->live_session(id_);
  ASSERT_TRUE(live);
  // Without a catalogue row the session's own effort reaches the live agent's settings unchanged.
  EXPECT_EQ(live->settings.thinking, store::Effort::kUltra);

  // Alive already: nothing starts and nothing is announced.
  ASSERT_TRUE(start_sandbox_agent(services_, id_, row));
  EXPECT_EQ(lifecycle().size(), 1u);
}

// add_row leaves the effort unset, so the level has to come from default_effort, which the fixture
// sets to high.
TEST_F(SandboxAgentStart, TheCataloguesDefaultLevelIsUsedWhenTheRowHasNone) {
  auto row = add_row(store::SessionStatus::Idle);
  row.model = "mock/catalogued";
  ASSERT_TRUE(start_sandbox_agent(services_, id_, row));
  const auto live = manager_->live_session(id_);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->settings.thinking, store::Effort::kHigh);
}

TEST_F(SandboxAgentStart, AFailedStartIsLoggedAndAnnouncedAsAnError) {
  // The failing manager is built from the fixture's own options with only start_agent replaced. It
  // goes into services_.manager, while manager_ still points at the working one, so asking
  // manager_ about agents would say nothing about this start.
  auto options = sessions_.options();
  options.start_agent = [](const AgentStart&, harness::LocalAgentOptions)
      -> Result<std::shared_ptr<harness::LocalAgent>> { return fail("the link did not open"); };
  auto failing = SessionManager::create(std::move(options));
  services_.manager = failing;
  const auto row = add_row(store::SessionStatus::Idle);
  const auto started = start_sandbox_agent(services_, id_, row);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "the link did not open");
  auto events = lifecycle();
  // "starting" is announced before the attempt, so a failure adds a second event and does not
  // replace the first. The same error text reaches the caller, the event and the log.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["phase"], "error");
  EXPECT_EQ(events[1]["message"], "the link did not open");
  EXPECT_NE(testing::log_text().find("sandbox " + id_ + ": start failed: the link did not open"),
            std::string::npos);
}

TEST_F(SandboxAgentStart, AClosedSessionIsNotStarted) {
  const auto row = add_row(store::SessionStatus::Idle);
  // The fence is closed before the start, and the manager then refuses the agent with kTaskClosed.
  manager_->close_send_fence(id_, true);
  const auto started = start_sandbox_agent(services_, id_, row);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), kTaskClosed);
  EXPECT_FALSE(manager_->has_agent(id_));
}

using ReconcileSandboxAgent = SandboxAgentStart;

TEST_F(ReconcileSandboxAgent, OnlyAStoppedTaskOfAWorkingSessionIsReplayed) {
  add_row(store::SessionStatus::Idle);
  add_record(SandboxBackend::kCloud);
  cloud_->status = CloudTaskPhase::kStopped;
  // Idle and without an agent: the service is not even asked.
  EXPECT_EQ(reconcile_sandbox_agent(services_, id_).value(), false);
  // The call counter, and not just the false result, shows that the session was ruled out before
  // the cloud was asked.
  EXPECT_EQ(cloud_->status_calls, 0);

  // A session in progress is worth asking about even without an agent, so from here on the answer
  // depends on the cloud's phase.
  ASSERT_TRUE(store::set_session_status(sessions_.index(), id_, store::SessionStatus::InProgress));
  cloud_->status = CloudTaskPhase::kRunning;
  EXPECT_EQ(reconcile_sandbox_agent(services_, id_).value(), false);
  // A status query that fails is not taken as a stop: the result is a plain false and not an
  // error, and nothing is replayed.
  cloud_->status = fail("the service is away");
  EXPECT_EQ(reconcile_sandbox_agent(services_, id_).value(), false);
  EXPECT_TRUE(cursors_.empty());

  cloud_->status = CloudTaskPhase::kStopped;
  // Of the three phases tried, only the stopped one gives true, and it asks the agent link for
  // exactly one replay.
  EXPECT_EQ(reconcile_sandbox_agent(services_, id_).value(), true);
  EXPECT_EQ(cursors_.size(), 1u);
}

// The row is idle here, so it is the live agent that makes the session worth asking about. The
// agent has to go before the replay, because replay_stopped_task_agent leaves a session with a
// live agent alone.
TEST_F(ReconcileSandboxAgent, AStaleLiveAgentIsRetiredBeforeTheReplay) {
  const auto row = add_row(store::SessionStatus::Idle);
  add_record(SandboxBackend::kCloud);
  ASSERT_TRUE(start_sandbox_agent(services_, id_, row));
  ASSERT_TRUE(manager_->has_agent(id_));
  cloud_->status = CloudTaskPhase::kStopped;
  EXPECT_EQ(reconcile_sandbox_agent(services_, id_).value(), true);
  EXPECT_FALSE(manager_->has_agent(id_));
  EXPECT_EQ(cursors_.size(), 1u);
}

// This session has a live agent too, but it was begun by a plain send and has no sandbox record.
// The stopped phase set below must therefore never be read, and the agent must survive.
TEST_F(ReconcileSandboxAgent, ALocalSessionIsLeftAlone) {
  auto send = sessions_.new_send(id_, "Begin.", sessions_.dir());
  ASSERT_TRUE(manager_->send_msg(send));
  cloud_->status = CloudTaskPhase::kStopped;
  EXPECT_EQ(reconcile_sandbox_agent(services_, id_).value(), false);
  EXPECT_TRUE(manager_->has_agent(id_));
  EXPECT_EQ(cloud_->status_calls, 0);
}

}  // namespace
}  // namespace quorvel::session::sandbox
