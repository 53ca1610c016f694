/*
 * Checks the calls a window makes to show a sandbox, from the plain functions up to the registered
 * commands. A view call first claims the window in the viewer registry, then waits for the
 * session's lock, and checks its claim again before it touches the lifecycle record. A status call
 * does not wait for that lock. The registry is shared across tests, so each one uses its own
 * window name; otherwise a revision left by one could make another's call stale.
 */
#include "session/sandbox/view/view_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "sandbox/management/run_state.h"
#include "sandbox/store/lifecycle_record.h"
#include "testing/temp_dir.h"
#include "view_fixture.h"

namespace quorvel::sandbox {
namespace {

using namespace std::chrono_literals;
using events::HarnessKind;

constexpr std::uint64_t kStart = 1'800'000'000'000;

class SandboxViewCommand : public SessionsFixture {
 protected:
  std::uint64_t now() const { return lifecycle_now(clock_); }
  // Two layers come back: a failed Result is an error, while a success holding no view is the null
  // answer for quiet, stale or empty calls.
  Result<std::optional<SandboxView>> view(const std::string& window, std::uint64_t revision,
                                          std::optional<std::string> session, bool report) {
    return sandbox_view(*manager_, {window, revision, std::move(session), report}, clock_, cloud_);
  }
  // Checks the file itself, because a missing one proves that nothing was stamped.
  static bool has_lifecycle(const std::string& id) {
    return std::filesystem::exists(*sandbox_lifecycle_path(id));
  }

  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::milliseconds(kStart)),
                     std::chrono::steady_clock::now()};
};

TEST_F(SandboxViewCommand, AViewMarksTheSandboxInUseAndReportsOnlyWhenAsked) {
  const std::string id = add_session(HarnessKind::pi_sandbox());
  store_record(id, SandboxBackend::kCloud, true, 3);

  // Without a report the answer is null, but the claim and the activity stamp must still be made.
  auto quiet = view("view-a", 1, id, false);
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_FALSE(*quiet);
  EXPECT_TRUE(is_sandbox_open(id, clock_));
  EXPECT_EQ(load_sandbox_lifecycle(id)->last_activity, now());

  clock_.advance(5s);
  // Repeating the same revision and session is a heartbeat: it is accepted and moves the deadline
  // on.
  auto shown = view("view-a", 1, id, true);
  ASSERT_TRUE(shown && *shown);
  EXPECT_EQ((*shown)->session_id, id);
  EXPECT_EQ((*shown)->changed_files, 3u);
  EXPECT_EQ((*shown)->stopped_confirmed, true);
  EXPECT_EQ(load_sandbox_lifecycle(id)->last_activity, kStart + 5000);

  // Open for 90 seconds after the last call.
  clock_.advance(89'999ms);
  // The second call came at kStart + 5000, so the deadline is kStart + 95'000 and this is one
  // millisecond before it.
  EXPECT_TRUE(is_sandbox_open(id, clock_));
  clock_.advance(1ms);
  EXPECT_FALSE(is_sandbox_open(id, clock_));
}

TEST_F(SandboxViewCommand, SessionsOutsideASandboxAndRetiredOnesAreLeftUntouched) {
  const std::string local = add_session(HarnessKind::pi());
  auto plain = view("view-b", 1, local, true);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
  EXPECT_FALSE(has_lifecycle(local));

  const std::string retired = add_session(HarnessKind::pi_sandbox());
  store_record(retired, SandboxBackend::kCloud);
  auto marked = modify_sandbox_lifecycle(retired, [](Record& r) {
    // A stamp no clock reading here could equal, so a view that touched the record would show. The
    // retiring stamp alone is enough for the phase to be Trashed.
    r.last_activity = 11;
    r.retiring_at = 12;
  });
  ASSERT_TRUE(marked);
  auto trashed = view("view-b", 2, retired, true);
  ASSERT_TRUE(trashed && *trashed);
  EXPECT_EQ((*trashed)->phase, SandboxPhase::Trashed);
  EXPECT_EQ(*load_sandbox_lifecycle(retired), *marked);

  // An unknown session fails; the window's claim stays.
  const std::string unknown = uuid_v4();
  auto missing = view("view-b", 3, unknown, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "session not found");
  // The claim is registered before the session is looked up, so the failed lookup leaves it in
  // place.
  EXPECT_EQ(sandbox_viewers().hold().entry("view-b")->session, unknown);

  // Stale and empty calls answer null before anything is looked at.
  EXPECT_FALSE(*view("view-b", 2, retired, true));
  EXPECT_FALSE(*view("view-b", 4, std::nullopt, true));
}

TEST_F(SandboxViewCommand, ACallOvertakenWhileItWaitsForTheSessionAnswersNullAndTouchesNothing) {
  const std::string id = add_session(HarnessKind::pi_sandbox());
  store_record(id, SandboxBackend::kCloud);
  auto lock = manager_->session_lock_handle(id);
  // Holding the session's lock here makes the view call below stop after its claim and wait.
  std::unique_lock busy(*lock);
  auto waiting = std::async(std::launch::async, [&] { return view("view-c", 10, id, true); });
  // The entry appearing proves the claim is made, so revision 11 below is sure to overtake it and
  // not to arrive first.
  const bool registered =
      testing::wait_until([&] { return sandbox_viewers().hold().entry("view-c").has_value(); });
  // The future's destructor waits for the call and runs before busy is released, so leaving the
  // test with the lock held would hang.
  if (!registered) busy.unlock();  // so the waiting call can end
  ASSERT_TRUE(registered);
  // The window moved on to no sandbox meanwhile.
  EXPECT_FALSE(*view("view-c", 11, std::nullopt, false));
  busy.unlock();
  auto late = waiting.get();
  ASSERT_TRUE(late);
  // Once it has the lock, the call finds its revision 10 replaced by 11 and gives up before
  // stamping any activity.
  EXPECT_FALSE(*late);
  EXPECT_FALSE(has_lifecycle(id));
}

TEST_F(SandboxViewCommand, StatusReconcilesAStoppedCloudTaskOnlyWhenTheSessionIsFree) {
  const std::string id = add_session(HarnessKind::pi_sandbox());
  store_record(id, SandboxBackend::kCloud);
  int reconciled = 0;
  // Counts its runs and then fails, to show that a failed reconcile is logged with its cause while
  // the status is still answered.
  ReconcileStoppedTask reconcile = [&](std::string_view) -> Result<void> {
    ++reconciled;
    return fail(Error::with_cause("replay failed", Error::message("link closed")));
  };

  SandboxView stopped = sandbox_status(*manager_, id, reconcile, cloud_);
  EXPECT_EQ(stopped.stopped_confirmed, true);
  EXPECT_EQ(reconciled, 1);
  EXPECT_NE(testing::log_text().find(
                "sandbox " + id + ": reconciling with a stopped task: replay failed: link closed"),
            std::string::npos);

  {
    auto lock = manager_->session_lock_handle(id);
    std::lock_guard busy(*lock);
    // Another thread has to ask, since this one owns the lock. get() is called with the lock still
    // held, so the status must answer without waiting for it.
    auto skipped = std::async(std::launch::async,
                              [&] { return sandbox_status(*manager_, id, reconcile, cloud_); });
    EXPECT_EQ(skipped.get().stopped_confirmed, true);
  }
  EXPECT_EQ(reconciled, 1);

  cloud_.status = CloudTaskPhase::kRunning;
  EXPECT_EQ(sandbox_status(*manager_, id, reconcile, cloud_).phase, SandboxPhase::Running);
  // With no session there is nothing to reconcile, and the view carries no id.
  EXPECT_EQ(sandbox_status(*manager_, std::nullopt, reconcile, cloud_).session_id, std::nullopt);
  EXPECT_EQ(reconciled, 1);
}

TEST_F(SandboxViewCommand, TheCommandsReadTheirArgumentsAndTheCallingWindow) {
  std::vector<command::Command> commands;
  add_sandbox_view_commands(commands, {});
  auto table = command::CommandTable::build(std::move(commands));
  ASSERT_TRUE(table);
  shell::ShellSettings settings;
  // The handler refers to table, which is declared before the app and so outlives it.
  settings.command_handler = [&](shell::CommandCall&& call) {
    return table->dispatch(std::move(call));
  };
  shell::NullApp app(std::move(settings));
  // Hands the app the session manager the commands work on.
  app.manage(manager_);

  const std::string id = add_session(HarnessKind::pi_sandbox());
  // An empty text means that just the outcome is checked. A revision must be a whole number of at
  // least 0, so -1 and 1.5 are refused. The last row fails because the session is indexed but has
  // no sandbox record.
  struct Case {
    std::string command;
    nlohmann::ordered_json arguments;
    bool ok;
    std::string text;
  } cases[] = {
      {"sandbox_view", {{"revision", 1u}, {"sessionId", nullptr}, {"report", true}}, true, "null"},
      {"sandbox_view", {{"revision", -1}, {"report", true}}, false, ""},
      {"sandbox_view", {{"revision", 1.5}, {"report", true}}, false, ""},
      {"sandbox_view",
       {{"revision", 2u}},
       false,
       "command sandbox_view missing required key report"},
      {"sandbox_status", nlohmann::ordered_json::object(), true, ""},
      {"sandbox_change_counts", nlohmann::ordered_json::object(), false,
       "command sandbox_change_counts missing required key sessionId"},
      {"sandbox_change_counts", {{"sessionId", id}}, false, ""},
  };
  for (const auto& c : cases) {
    auto reply = app.invoke_sync(c.command, c.arguments);
    EXPECT_EQ(reply.ok, c.ok) << c.command << " " << c.arguments.dump() << ": " << reply.text;
    if (!c.text.empty()) {
      EXPECT_EQ(reply.text, c.text) << c.command;
    }
  }
  auto status = app.invoke_sync("sandbox_status", nlohmann::ordered_json{{"sessionId", nullptr}});
  EXPECT_EQ(nlohmann::json::parse(status.text)["phase"], "setup");
  // The main window's claim is in the registry under its label.
  auto claim = sandbox_viewers().hold().entry("main");
  ASSERT_TRUE(claim);
  // Still 1: the call with revision 2 lacked a required key and was refused before it could claim.
  EXPECT_EQ(claim->revision, 1u);
  EXPECT_EQ(claim->session, std::nullopt);
}

}  // namespace
}  // namespace quorvel::sandbox
