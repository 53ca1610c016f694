// The idle watch's verdicts and its silent-turn closing, the checkpoint
// after a cloud turn against a fake sandbox client, and the subagent and
// background-job commands of sessions without a running agent, and the
// interrupt of a session with nothing running.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "harness/subagent_control.h"
#include "session/commands.h"
#include "session/idle_watch.h"
#include "session/sandbox_session_commands.h"
#include "session/subagent_commands.h"
#include "session_commands_fixture.h"

namespace quorvel::session {
namespace {

using namespace std::chrono_literals;
using commands_testing::SessionCommandsTest;
using nlohmann::ordered_json;

// Keep-awake's view of a live state: only tried, and busy while another
// holds it, else working for a turn, a busy named subagent or a running job.
TEST(LiveWorkScan, AHeldLiveStateCountsAsHeldAndAnyOfTheThreeMarkersAsWorking) {
  // Each busy state differs from the idle one in a single field, which shows that every marker is
  // enough by itself.
  TurnState idle, turn, subagent, job;
  turn.turn_open = true;
  subagent.busy_subagents.insert("0123abcd");
  job.running_jobs.insert("job-1");
  std::mutex turn_mutex;
  EXPECT_EQ(try_live_work(turn_mutex, idle), LiveWork::kIdle);
  for (const TurnState* busy : {&turn, &subagent, &job})
    EXPECT_EQ(try_live_work(turn_mutex, *busy), LiveWork::kWorking);
  std::lock_guard someone_else(turn_mutex);
  // Scans from a second thread because trying a std::mutex that the calling thread already holds
  // is undefined behaviour. The guard lives to the end of the test, so the mutex stays held until
  // the scan is joined.
  std::thread scan([&] { EXPECT_EQ(try_live_work(turn_mutex, idle), LiveWork::kHeld); });
  scan.join();
}

// The verdict depends on the values passed in and on `now`, so the table needs neither an agent
// nor a real clock.
TEST(IdleWatchActivity, OnlyANothingDoingAgentIsQuietAndOnlyALongSilenceIsSilent) {
  const SteadyTime now = SteadyTime() + 100h;
  // Builds a turn that is open, announced as in progress and last heard from `silence` before
  // `now`.
  auto open_turn = [&](std::chrono::seconds silence) {
    TurnState turn;
    turn.turn_open = true;
    turn.announced = store::SessionStatus::InProgress;
    turn.last_heard = now - silence;
    return turn;
  };
  TurnState quiet;
  TurnState subagent;
  subagent.busy_subagents.insert("0123abcd");
  TurnState job;
  job.running_jobs.insert("89abcdef");
  TurnState tool;
  tool.tools_running = 1;
  // Keeps the defaults for the announced status and the last-heard time: an open turn from which
  // nothing has come yet is busy, not silent.
  TurnState unheard;
  unheard.turn_open = true;
  // Has been silent long enough to be closed, so the running tool is all that keeps it busy.
  TurnState silent_with_tool = open_turn(kModelSilence);
  silent_with_tool.tools_running = 1;

  // The columns after the turn are the queued prompts, a waiting dialog, an exited agent and a
  // contended lock. The silence limit is inclusive: 29 minutes is still busy and 30 is silent. A
  // queued prompt, a dialog or a running tool outweighs the silence, as the last three rows show.
  struct Case {
    std::string name;
    TurnState turn;
    std::size_t queued;
    bool dialogs;
    bool exited;
    bool contended;
    RuntimeActivity expected;
  } cases[] = {
      {"quiet", quiet, 0, false, false, false, RuntimeActivity::kQuiet},
      {"exited", quiet, 0, false, true, false, RuntimeActivity::kGone},
      {"locked", quiet, 0, false, false, true, RuntimeActivity::kBusy},
      {"queued follow-up", quiet, 1, false, false, false, RuntimeActivity::kBusy},
      {"dialog waiting", quiet, 0, true, false, false, RuntimeActivity::kBusy},
      {"busy subagent", subagent, 0, false, false, false, RuntimeActivity::kBusy},
      {"running job", job, 0, false, false, false, RuntimeActivity::kBusy},
      {"tool call", tool, 0, false, false, false, RuntimeActivity::kBusy},
      {"open turn, nothing heard", unheard, 0, false, false, false, RuntimeActivity::kBusy},
      {"silent 29 minutes", open_turn(29min), 0, false, false, false, RuntimeActivity::kBusy},
      {"silent 30 minutes", open_turn(30min), 0, false, false, false, RuntimeActivity::kSilentTurn},
      {"silent with a queued prompt", open_turn(31min), 1, false, false, false,
       RuntimeActivity::kBusy},
      {"silent with a dialog", open_turn(31min), 0, true, false, false, RuntimeActivity::kBusy},
      {"silent with a tool call", silent_with_tool, 0, false, false, false, RuntimeActivity::kBusy},
  };
  for (const auto& c : cases) {
    // Passes `now` rather than reading the clock, so the 29 and 30 minute rows cannot drift across
    // the limit on a slow run.
    EXPECT_EQ(classify_activity({c.turn, c.queued, c.dialogs, c.exited, c.contended}, now),
              c.expected)
        << c.name;
  }
}

TEST(IdleWatchActivity, ASilentTurnClosesAsLostWithItsStop) {
  TurnState turn;
  turn.turn_open = true;
  turn.announced = store::SessionStatus::InProgress;
  // Works on the turn state alone: it closes the turn and leaves a pending stop that carries the
  // error status, the reason "lost" and the text for the user.
  close_silent_turn(turn);
  EXPECT_FALSE(turn.turn_open);
  ASSERT_TRUE(turn.pending_stop);
  EXPECT_EQ(turn.pending_stop->status, store::TurnStopStatus::Error);
  EXPECT_EQ(turn.pending_stop->stop_reason, "lost");
  EXPECT_EQ(turn.pending_stop->text,
            "quorvel heard nothing from this turn for 30 minutes and stopped its agent. The next "
            "prompt starts it again.");

  // With no open turn there is nothing to lose, so the call must not leave a stop behind;
  // otherwise a finished turn would gain an error.
  TurnState closed;
  close_silent_turn(closed);
  EXPECT_FALSE(closed.pending_stop);
}

// A sandbox client whose answers the test sets, recording what it was asked.
class FakeSandbox final : public CloudSandbox {
 public:
  // By default no checkpoint is taken, the task is running and an explicit checkpoint succeeds; a
  // case overrides what it needs.
  Result<bool> taken = false;
  Result<bool> running = true;
  Result<void> checkpoint = ok();
  // Holds the calls in order, so comparing the whole list catches an extra call as well as a
  // missing one.
  std::vector<std::string> calls;

  Result<bool> checkpoint_running_cloud_sandbox(std::string_view) override {
    calls.push_back("checkpoint_running");
    return taken;
  }
  Result<bool> cloud_task_is_running(std::string_view) override {
    calls.push_back("is_running");
    return running;
  }
  Result<void> checkpoint_cloud_sandbox(std::string_view) override {
    calls.push_back("checkpoint");
    return checkpoint;
  }
  // Echoes the session id, which lets a test check that the emitted status belongs to the session
  // it asked about.
  Result<ordered_json> sandbox_summary(std::string_view session_id) override {
    calls.push_back("summary");
    return ordered_json{{"available", true}, {"phase", "idle"}, {"sessionId", session_id}};
  }
  // Refuses without adding to `calls`, and destroy_cloud_workspace adds nothing either, so the
  // list covers just the checkpoint, running and summary requests.
  Result<CloudHandOff> hand_off_cloud_task(std::string_view, const std::optional<std::string>&,
                                           const std::optional<std::string>&) override {
    return fail(
        Error::with_cause("Wait for the cloud task to finish, or stop it, before "
                          "continuing on this computer",
                          Error::message("the task is running")));
  }
  void destroy_cloud_workspace(std::string_view) override {}
};

// Keeps every event with its payload parsed, in order. It has no lock, so it suits code that emits
// on the test's own thread.
class RecordingEmitter final : public pi::EventEmitter {
 public:
  Result<void> emit(std::string_view event, std::string_view payload) override {
    emitted.emplace_back(std::string(event), ordered_json::parse(payload));
    return ok();
  }
  std::vector<std::pair<std::string, ordered_json>> emitted;
};

// One attempt is made per finished turn. If it answers true, the summary is fetched and emitted as
// a status; on false or an error the work ends there, with no question whether the task runs and
// no explicit checkpoint.
TEST(SandboxCheckpoint, AtMostOneCheckpointAndOneStatusPerFinishedTurn) {
  struct Case {
    std::string name;
    Result<bool> taken;
    Result<bool> running;
    Result<void> checkpoint;
    std::vector<std::string> calls;
    bool status;
  } cases[] = {
      {"taken while running", true, true, ok(), {"checkpoint_running", "summary"}, true},
      // A runtime that is not ready yet is left alone: an explicit checkpoint
      // would fail and count as a failed export.
      {"runtime not ready", false, true, ok(), {"checkpoint_running"}, false},
      {"task already stopped", false, false, ok(), {"checkpoint_running"}, false},
      {"cannot tell whether it runs", false, fail("offline"), ok(), {"checkpoint_running"}, false},
      {"nothing taken, an explicit one would fail",
       false,
       true,
       fail("disk full"),
       {"checkpoint_running"},
       false},
      {"running checkpoint failed", fail("no lock"), true, ok(), {"checkpoint_running"}, false},
  };
  for (auto& c : cases) {
    // A new sandbox and emitter for each case, so no calls or events carry over from the one
    // before.
    FakeSandbox sandbox;
    sandbox.taken = c.taken;
    sandbox.running = c.running;
    sandbox.checkpoint = c.checkpoint;
    RecordingEmitter emitter;
    run_sandbox_checkpoint(sandbox, emitter, "task-1");
    EXPECT_EQ(sandbox.calls, c.calls) << c.name;
    // Stops the test on a wrong count, so the reads of element 0 below cannot go past an empty
    // list.
    ASSERT_EQ(emitter.emitted.size(), c.status ? 1u : 0u) << c.name;
    if (c.status) {
      EXPECT_EQ(emitter.emitted[0].first, "sandbox_status");
      EXPECT_EQ(emitter.emitted[0].second["sessionId"], "task-1");
    }
  }
}

// Without a cloud sandbox client: a finished turn checkpoints nothing and a
// hand-off is refused with the sentence that fits the row.
TEST_F(SessionCommandsTest, WithoutACloudClientTheSandboxAnswersForASessionNeverInOne) {
  auto repo = make_repo("repo");
  const auto local = id("local");
  add_session(local, repo, {});
  const auto cloud = id("cloud");
  auto row = add_session(cloud, repo, {});
  row.harness = events::HarnessKind::pi_sandbox();
  // Inserting the changed row under the same session id makes the index hold it as a sandbox
  // session.
  ASSERT_TRUE(store::insert_session_item(store::session_index(), row));
  auto sandbox = local_only_cloud_sandbox();

  // The refusal follows from the row: no row at all, a row that is already local, or a sandbox row
  // without a recorded start.
  const std::pair<std::string, std::string_view> hand_offs[] = {
      {id("unknown"), kHandOffNoSession},
      {local, kHandOffAlreadyLocal},
      {cloud, kHandOffStartNotRecorded},
  };
  for (const auto& [session, sentence] : hand_offs) {
    auto refused = sandbox->hand_off_cloud_task(session, "abc", "def");
    ASSERT_FALSE(refused) << session;
    EXPECT_EQ(refused.error().text(), sentence) << session;
  }
  RecordingEmitter emitter;
  // This client takes no checkpoint, so the run ends before a status is emitted, even for a
  // sandbox row.
  run_sandbox_checkpoint(*sandbox, emitter, cloud);
  EXPECT_TRUE(emitter.emitted.empty());
}

// An interrupted local turn leaves its running jobs and busy subagents to be
// stopped, each list sorted; a cloud task's are its sandbox's.
TEST(InterruptLeftovers, ALocalSessionsRunningJobsAndBusySubagentsSorted) {
  TurnState turn;
  // Both lists are given out of order, so the sorted result cannot come from the order of
  // insertion here.
  turn.running_jobs = {"ffff0000", "0000aaaa"};
  turn.busy_subagents = {"bbbb1111", "aaaa2222"};
  LiveSession local{events::HarnessKind::pi(), {}, nullptr, turn, 0, false};
  auto leftovers = interrupt_leftovers(local);
  EXPECT_EQ(leftovers.jobs, (std::vector<std::string>{"0000aaaa", "ffff0000"}));
  EXPECT_EQ(leftovers.subagents, (std::vector<std::string>{"aaaa2222", "bbbb1111"}));
  // Uses the same turn as the local session, so the harness kind alone accounts for the empty
  // lists.
  LiveSession cloud{events::HarnessKind::pi_sandbox(), {}, nullptr, turn, 0, false};
  EXPECT_TRUE(interrupt_leftovers(cloud).jobs.empty());
  EXPECT_TRUE(interrupt_leftovers(cloud).subagents.empty());
  LiveSession idle{events::HarnessKind::pi(), {}, nullptr, TurnState{}, 0, false};
  EXPECT_TRUE(interrupt_leftovers(idle).jobs.empty());
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class SubagentCommandsTest : public SessionCommandsTest {};

TEST_F(SubagentCommandsTest, SessionsWithoutARunningAgentAreRefusedBeforeAnythingIsSent) {
  auto repo = make_repo("repo");
  const auto local = id("local");
  add_session(local, repo, {});
  const auto cloud = id("cloud");
  auto row = add_session(cloud, repo, {});
  row.harness = events::HarnessKind::pi_sandbox();
  ASSERT_TRUE(store::insert_session_item(store::session_index(), row));

  const std::string not_running(kNotRunning);
  // The handle and the message are well formed, so a refusal must come from the missing agent or
  // the cloud check, not from the arguments.
  SubagentSteer steer{"0123abcd",   "look again", false,       std::nullopt,
                      std::nullopt, std::nullopt, std::nullopt};
  // The commands run while the table is built. The cloud session has no agent either, yet two of
  // its rows expect the cloud's own sentence: for these commands that check comes before the one
  // for a running agent.
  struct Case {
    std::string name;
    Result<void> outcome;
    std::string error;
  } cases[] = {
      {"stop job", stop_background_job(*manager_, local, "0123abcd"), not_running},
      {"to background", send_to_background(*manager_, local, "call-1"), not_running},
      {"stop subagent", stop_subagent(*manager_, local, "0123abcd"), not_running},
      {"rename", rename_subagent(*manager_, local, "0123abcd", "reviewer"), not_running},
      {"steer", steer_subagent(*manager_, local, steer), not_running},
      {"unknown session", stop_subagent(*manager_, id("unknown"), "0123abcd"), not_running},
      {"cloud to background", send_to_background(*manager_, cloud, "call-1"),
       std::string(kNoBackgroundInCloud)},
      {"cloud subagent", steer_subagent(*manager_, cloud, steer),
       std::string(harness::kCloudHasNoSubagents)},
      // No cloud check for a job stop: it goes to whatever agent runs.
      {"cloud job stop", stop_background_job(*manager_, cloud, "0123abcd"), not_running},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.outcome) << c.name;
    EXPECT_EQ(c.outcome.error().text(), c.error) << c.name;
  }
}

// A Stop with neither an agent nor open dialogs: the fence has already
// moved on, the session's workflow runs are fenced (not retired) and the
// interface told, also when the fence could not be written.
TEST_F(SessionCommandsTest, AnInterruptWithNothingRunningFencesWorkflowsAndSaysSo) {
  auto repo = make_repo("repo");
  for (bool fence_fails : {false, true}) {
    SCOPED_TRACE(fence_fails ? "fence fails" : "fence works");
    // Each pass uses its own session, so the second starts from a fence that the first has not
    // moved.
    const auto session = id(fence_fails ? "broken" : "idle");
    add_session(session, repo, {});
    std::vector<std::string> fenced;
    // Captures locals of this pass by reference, so the hook is set anew in each pass and must not
    // be called after its pass has ended.
    hooks_.fence_session_workflows = [&](const std::optional<std::string>& workspace,
                                         std::string_view fenced_id, bool retired) -> Result<void> {
      // Recorded before the failure is returned, so both passes expect the same list.
      fenced.push_back(fmt::format("{}|{}|{}", workspace.value_or("-"), fenced_id, retired));
      if (fence_fails) return fail("database is locked");
      return ok();
    };
    const auto before = manager_->check_send_fence(session);
    // The notices of both passes gather in one list, so the check compares with the count before
    // the call.
    const auto changed_before = workflow_changed().size();

    auto stopped = interrupt_session_command(*manager_, hooks_, nullptr, session);
    // The command still answers that nothing is running, although the fence and the workflows have
    // been dealt with; callers cannot read this error as "nothing happened".
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), kNotRunning);
    const auto after = manager_->check_send_fence(session);
    // An interrupt moves the generation on by one but leaves the fence open, so later prompts are
    // still accepted.
    EXPECT_EQ(after.generation, before.generation + 1);
    EXPECT_FALSE(after.closed);
    // The entry reads workspace, session and retired: for a session "x" it is "-|x|false", meaning
    // that no workspace was given and the runs are not retired.
    EXPECT_EQ(fenced, (std::vector<std::string>{"-|" + session + "|false"}));
    auto changed = workflow_changed();
    ASSERT_EQ(changed.size(), changed_before + 1);
    EXPECT_EQ(changed.back(), ordered_json(session));
  }
}

}  // namespace
}  // namespace quorvel::session
