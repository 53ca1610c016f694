/*
 * Runs the sandbox sweep against a fake cloud, a manual clock and a temporary trash directory, so
 * that days pass without waiting. A fixture test stores a state record and lifecycle stamps for a
 * new session, sets what the cloud answers, sweeps, and then reads back the lifecycle record, the
 * sandbox directory and the emitted phases. The registries of viewers, unknown tasks and retired
 * sessions are reached through free functions and outlive a single sweep, so tests clear or claim
 * entries by session id to stage what another process or window would do.
 */
#include "session/sandbox/sweep/sandbox_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "events/session_log.h"
#include "sandbox/management/run_state.h"
#include "sandbox/store/state_record.h"
#include "session/sandbox/view/view_fixture.h"
#include "settings/app_settings.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using events::HarnessKind;

// Milliseconds since the system clock's epoch, the unit the lifecycle stamps are compared in
// below.
constexpr std::uint64_t kStart = 1'800'000'000'000;
constexpr std::uint64_t kDay = 86'400'000;

TEST(SweepRules, RetentionDaysAndTheUnknownTaskMark) {
  // A finished sandbox gets the smaller of the two day limits, with 0 read as no limit: {10, 30,
  // 7} gives 7, {10, 5, 7} gives 5, {10, 0, 7} gives 7 and {10, 30, 0} gives 30. An unfinished one
  // follows the stopped limit alone, so a 0 there stays 0.
  struct Days {
    bool finished;
    SweepLimits limits;
    std::uint32_t days;
  } days[] = {
      {true, {10, 30, 7}, 7},  {true, {10, 5, 7}, 5},    {true, {10, 0, 7}, 7},
      {true, {10, 30, 0}, 30}, {false, {10, 30, 7}, 30}, {false, {10, 0, 7}, 0},
  };
  for (const auto& c : days) EXPECT_EQ(retention_days(c.finished, c.limits), c.days);
  settings::SandboxSettings defaults;
  const SweepLimits limits = sweep_limits(defaults);
  EXPECT_EQ(limits.idle_stop_minutes, 10u);
  EXPECT_EQ(limits.stopped_retention_days, 30u);
  EXPECT_EQ(limits.finished_retention_days, 7u);

  // The first note fixes the time, and later notes for the same key leave it alone. Confirmation
  // needs 600'000 ms: 600'999 - 1000 is 599'999 and stays unconfirmed, while 601'000 - 1000
  // reaches it.
  Record record;
  note_unknown_key(record, "k", 1000);
  EXPECT_EQ(record.unknown_to, (Unknown{"k", 1000, false}));
  note_unknown_key(record, "k", 600'999);
  EXPECT_EQ(record.unknown_to, (Unknown{"k", 1000, false}));
  note_unknown_key(record, "k", 601'000);
  EXPECT_EQ(record.unknown_to, (Unknown{"k", 1000, true}));
  // Another key starts over with its own time, even though the old mark was already confirmed.
  note_unknown_key(record, "other", 700'000);
  EXPECT_EQ(record.unknown_to, (Unknown{"other", 700'000, false}));
  // A clock that went back counts no time.
  note_unknown_key(record, "other", 5);
  // In unsigned arithmetic 5 - 700'000 would wrap to a huge age and confirm the mark at once.
  EXPECT_EQ(record.unknown_to, (Unknown{"other", 700'000, false}));
}

class Sweep : public SessionsFixture {
 protected:
  void SetUp() override {
    SessionsFixture::SetUp();
    // The base SetUp creates manager_, so it has to run before this copy is taken.
    services_.manager = manager_;
    services_.retire.cloud = cloud_;
    services_.retire.clock = clock_;
    // Renaming stands in for the trash, so a trashed sandbox directory is gone from its old path.
    // A rename does not copy across file systems, so bin_ has to share one with the test home.
    services_.retire.move_to_trash = [this](const fs::path& path) -> Result<void> {
      fs::rename(path, bin_.path() / path.filename());
      return ok();
    };
    // By default no workflow run is live; a test replaces this to get another answer.
    services_.live_sandbox_run = [](std::string_view) -> Result<bool> { return false; };
    services_.emit_lifecycle = [this](std::string_view id, SandboxPhase phase,
                                      std::string_view message) {
      // The views are copied into strings because they need not outlive the call.
      emitted_.push_back({std::string(id), phase, std::string(message)});
    };
  }
  std::uint64_t now() const { return lifecycle_now(*clock_); }
  // A sandbox last active (and, when stopped, stopped) `age` ago.
  std::string sandbox(SandboxBackend backend, std::uint64_t changed, std::uint64_t age,
                      bool stopped, bool export_failed = false) {
    const std::string id = add_session(HarnessKind::pi_sandbox());
    store_record(id, backend, true, changed);
    // The subtraction is unsigned, so age must not exceed now(); the largest used here, 400 days,
    // is far below kStart.
    const std::uint64_t at = now() - age;
    EXPECT_TRUE(modify_sandbox_lifecycle(
        id,
        [&](Record& r) {
          r.last_activity = at;
          if (stopped) r.stopped_at = at;
          if (export_failed) r.export_failed_at = at;
        },
        *clock_));
    return id;
  }
  // Returns the record by value, so one taken before a sweep can be compared with one taken after
  // it.
  Record lifecycle(const std::string& id) const { return *load_sandbox_lifecycle(id, *clock_); }

  // Tests compare the whole vector of these, so an extra emission fails as surely as a missing
  // one.
  struct Emitted {
    std::string id;
    SandboxPhase phase;
    std::string message;
    bool operator==(const Emitted&) const = default;
  };
  // Hides the base fixture's cloud_, which is a plain object. The sweep services are given this
  // pointer, so answers and counters must be set and read here.
  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(kStart)),
      std::chrono::steady_clock::now());
  testing::TempDir bin_;
  SweepServices services_;
  std::vector<Emitted> emitted_;
  SweepLimits limits_{10, 30, 7};
};

TEST_F(Sweep, StoppedSandboxesGoToTheTrashAfterTheirRetentionDays) {
  // With no changed files and no failed export a sandbox counts as finished, otherwise as
  // inactive. An empty message means the sandbox must stay. The last row is one millisecond short:
  // 7 * kDay - 1 is 604'799'999.
  struct Case {
    const char* name;
    std::uint64_t changed;
    bool export_failed;
    std::uint64_t age;
    SweepLimits limits;
    std::optional<std::string_view> message;
  } cases[] = {
      {"finished, 8 days", 0, false, 8 * kDay, {10, 30, 7}, kFinishedFilesTrashed},
      {"inactive, 8 days", 3, false, 8 * kDay, {10, 30, 7}, std::nullopt},
      {"inactive, 30 days", 3, false, 30 * kDay, {10, 30, 7}, kInactiveFilesTrashed},
      {"export failed counts as inactive", 0, true, 8 * kDay, {10, 30, 7}, std::nullopt},
      {"no stopped limit: finished after 7 days",
       0,
       false,
       7 * kDay,
       {10, 0, 7},
       kFinishedFilesTrashed},
      {"no stopped limit: inactive never", 3, false, 400 * kDay, {10, 0, 7}, std::nullopt},
      {"finished follows the stopped limit", 0, false, 8 * kDay, {10, 30, 0}, std::nullopt},
      {"just short of the limit", 0, false, 7 * kDay - 1, {10, 30, 7}, std::nullopt},
  };
  for (const auto& c : cases) {
    emitted_.clear();
    // Both stamps are set to the same age, so the retention clock starts exactly c.age ago.
    const std::string id =
        sandbox(SandboxBackend::kRetired, c.changed, c.age, true, c.export_failed);
    auto swept = sweep_sandbox(services_, id, c.limits);
    ASSERT_TRUE(swept) << c.name << ": " << swept.error().text();
    EXPECT_EQ(fs::exists(*sandbox_dir(id)), !c.message) << c.name;
    if (c.message) {
      EXPECT_EQ(emitted_,
                (std::vector<Emitted>{{id, SandboxPhase::Trashed, std::string(*c.message)}}))
          << c.name;
      EXPECT_TRUE(lifecycle(id).retired_at) << c.name;
    } else {
      EXPECT_TRUE(emitted_.empty()) << c.name;
    }
  }
  // With the retired backend the decision comes from the records alone, without asking the cloud
  // for a status.
  EXPECT_EQ(cloud_->status_calls, 0);
}

TEST_F(Sweep, AStopIsRecordedOnceAndAShownSandboxIsNeverTrashed) {
  cloud_->status = CloudTaskPhase::kStopped;
  // The cloud says stopped, but the record has no stop stamp yet. Were the 100 idle days counted
  // as retention, this first sweep would already trash the sandbox.
  const std::string id = sandbox(SandboxBackend::kCloud, 0, 100 * kDay, false);
  ASSERT_TRUE(sweep_sandbox(services_, id, limits_));
  // Stopped now: the retention clock starts at the later of stop and activity.
  EXPECT_EQ(lifecycle(id).stopped_at, now());
  EXPECT_TRUE(fs::exists(*sandbox_dir(id)));

  // Eight days exceed the 7 for a finished sandbox, so from here the window's claim is what keeps
  // it.
  clock_->advance(std::chrono::milliseconds(8 * kDay));
  // The claim is made after the clock moved; one made before would have expired eight days ago.
  sandbox_viewers().hold().claim("sweep-window", 1, id, now());
  ASSERT_TRUE(sweep_sandbox(services_, id, limits_));
  EXPECT_TRUE(fs::exists(*sandbox_dir(id)));
  EXPECT_EQ(lifecycle(id).last_activity, now());  // shown: touched
  EXPECT_EQ(cloud_->delete_calls, 0);
}

TEST_F(Sweep, ARunningSandboxWithoutALinkHereIsLeftAndAnOpenTurnIsActivity) {
  cloud_->status = CloudTaskPhase::kRunning;
  // Ten minutes is exactly the idle limit, so the sandbox is due for a stop by age, yet the record
  // must come out unchanged.
  const std::string id = sandbox(SandboxBackend::kCloud, 0, 10 * 60'000, false);
  const Record before = lifecycle(id);
  ASSERT_TRUE(sweep_sandbox(services_, id, limits_));
  EXPECT_EQ(lifecycle(id), before);

  // Its log ends inside a turn.
  events::AgentEvent message;
  message.session_id = id;
  message.harness = HarnessKind::pi_sandbox();
  events::payload::UserMessage prompt;
  prompt.text = "go";
  message.payload = prompt;
  ASSERT_TRUE(events::session_logs().append_numbered_event(id, message));
  events::AgentEvent started = message;
  started.payload = events::payload::TurnStarted{};
  // A started turn with no end after it is what makes the session count as open.
  ASSERT_TRUE(events::session_logs().append_numbered_event(id, started));
  EXPECT_TRUE(session_turn_open(id));
  ASSERT_TRUE(sweep_sandbox(services_, id, limits_));
  EXPECT_EQ(lifecycle(id).last_activity, now());
  EXPECT_FALSE(session_turn_open(uuid_v4()));

  // With the idle limit off nothing is looked at.
  clock_->advance(24h);
  // The turn is still open and a day has passed, so a sweep with the limit on would move
  // last_activity.
  const Record later = lifecycle(id);
  ASSERT_TRUE(sweep_sandbox(services_, id, {0, 30, 7}));
  EXPECT_EQ(lifecycle(id), later);
}

TEST_F(Sweep, ALiveSandboxedWorkflowRunOrAnUnanswerableQuestionKeepsTheSandbox) {
  const std::string id = sandbox(SandboxBackend::kRetired, 0, 100 * kDay, true);
  // A failed answer is treated like a live run: the sweep succeeds, keeps the files and stamps
  // activity, although 100 days is well past the limit.
  services_.live_sandbox_run = [](std::string_view) -> Result<bool> { return fail("no home"); };
  ASSERT_TRUE(sweep_sandbox(services_, id, limits_));
  EXPECT_TRUE(fs::exists(*sandbox_dir(id)));
  EXPECT_EQ(lifecycle(id).last_activity, now());
}

TEST_F(Sweep, NoSuchTaskIsRememberedRecordedAndLiftedWhenTheServiceAnswersAgain) {
  // The phrase the sweep looks for sits in the cause, beneath a different outer message.
  cloud_->status =
      fail(Error::with_cause("could not read the task", Error::message("No such task")));
  const std::string id = sandbox(SandboxBackend::kCloud, 0, 0, false);
  ASSERT_TRUE(sweep_sandbox(services_, id, limits_));
  // The mark carries the project key that the fake cloud reports, so it belongs to that key and
  // not just to the session.
  EXPECT_EQ(lifecycle(id).unknown_to, (Unknown{"project-key", now(), false}));
  ASSERT_TRUE(sweep_sandbox(services_, id, limits_));
  EXPECT_EQ(cloud_->status_calls, 1);  // not asked again in this process
  const std::string line = "sandbox " + id + ": zuf has no such task";
  const std::string log = testing::log_text();
  // Equal first and last positions mean the line is not repeated by the second sweep.
  EXPECT_EQ(log.find(line), log.rfind(line));

  // A later process asks again, ten minutes on: the answer is believed.
  unknown_cloud_tasks().clear(id);
  // Ten minutes is exactly the 600'000 ms that turns the mark into a confirmed one.
  clock_->advance(10min);
  ASSERT_TRUE(sweep_sandbox(services_, id, limits_));
  EXPECT_EQ(lifecycle(id).unknown_to->confirmed, true);

  // Another process, and the service knows the task again.
  unknown_cloud_tasks().clear(id);
  cloud_->status = CloudTaskPhase::kRunning;
  ASSERT_TRUE(sweep_sandbox(services_, id, limits_));
  EXPECT_EQ(lifecycle(id).unknown_to, std::nullopt);

  // Any other failure fails the step.
  cloud_->status = fail("service down");
  EXPECT_EQ(sweep_sandbox(services_, id, limits_).error().text(), "service down");
}

TEST_F(Sweep, AnUnfinishedRetirementIsFinishedOnceItsTaskIsConfirmedStopped) {
  const std::string id = sandbox(SandboxBackend::kCloud, 0, 0, false);
  // A retiring stamp without a retired one is the state left by a retirement that began and did
  // not end.
  ASSERT_TRUE(modify_sandbox_lifecycle(
      id, [](Record& r) { r.retiring_at = 77; }, *clock_));
  cloud_->status = CloudTaskPhase::kRunning;
  // While the task runs the step fails and the session is not listed as retired, so a later sweep
  // can try again.
  EXPECT_EQ(sweep_sandbox(services_, id, limits_).error().text(), kRetiringNotConfirmedStopped);
  EXPECT_FALSE(sweep_retired_sessions().contains(id));
  cloud_->status = CloudTaskPhase::kStopped;
  ASSERT_TRUE(sweep_sandbox(services_, id, limits_));
  // The final stamp takes the time the retirement began, 77, and not the time of this sweep.
  EXPECT_EQ(lifecycle(id).retired_at, 77u);
  EXPECT_EQ(cloud_->delete_calls, 1);
  EXPECT_TRUE(sweep_retired_sessions().contains(id));
}

TEST_F(Sweep, ARoundSkipsBusySessionsAndLogsFailuresOfEach) {
  const std::string busy = sandbox(SandboxBackend::kRetired, 0, 100 * kDay, true);
  const std::string archived = add_session(HarnessKind::pi_sandbox(), /*archived=*/true);
  store_record(archived, SandboxBackend::kRetired);
  ASSERT_TRUE(modify_sandbox_lifecycle(
      archived,
      [&](Record& r) {
        r.last_activity = now() - 100 * kDay;
        r.stopped_at = now() - 100 * kDay;
      },
      *clock_));
  const std::string broken = add_session(HarnessKind::pi_sandbox());
  fs::create_directories(*sandbox_dir(broken));
  // An empty object is no usable state record, so this session's step fails; the round has to log
  // that and go on with the others.
  testing::write_file(*sandbox_dir(broken) / "state.json", "{}");
  const std::string local = add_session(HarnessKind::pi());

  {
    auto lock = manager_->session_lock_handle(busy);
    std::lock_guard held(*lock);
    // The round runs on another thread because this one owns the lock. It must skip the busy
    // session without waiting: get() is called while the lock is held, so a waiting round would
    // never return.
    auto round =
        std::async(std::launch::async, [&] { run_sandbox_sweep_round(services_, limits_); });
    round.get();
  }
  EXPECT_TRUE(fs::exists(*sandbox_dir(busy)));
  EXPECT_FALSE(fs::exists(*sandbox_dir(archived)));
  EXPECT_NE(testing::log_text().find("sandbox cleanup " + broken + ": "), std::string::npos);
  // A session outside a sandbox must not even gain a lifecycle file.
  EXPECT_FALSE(fs::exists(*sandbox_lifecycle_path(local)));

  // Once the lock is free, a later round takes it; a stopped round takes none.
  std::stop_source stopped;
  stopped.request_stop();
  run_sandbox_sweep_round(services_, limits_, stopped.get_token());
  EXPECT_TRUE(fs::exists(*sandbox_dir(busy)));
  run_sandbox_sweep_round(services_, limits_);
  EXPECT_FALSE(fs::exists(*sandbox_dir(busy)));
}

}  // namespace
}  // namespace quorvel::sandbox
