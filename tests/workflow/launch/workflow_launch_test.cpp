// Launching a workflow: the two input forms and their launch JSON, the
// command's refusals on a real store file, the registry entry held until
// the background task ends, and the failures the task reports (a failed
// resume paused again before the interface hears of it).
#include "workflow/commands/workflow_launch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/runtime/runtime.h"
#include "testing/temp_dir.h"
#include "workflow/records/sample_run.h"
#include "workflow/store/store_fixture.h"

namespace quorvel::workflow::engine {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace support = store::testing_support;

// Every event with whether the session was still registered when it went out.
class Recorder final : public pi::EventEmitter {
 public:
  struct Seen {
    std::string event;
    json payload;
    bool registered;
  };
  Result<void> emit(std::string_view event, std::string_view payload) override {
    json body = json::parse(payload);
    // The payload is either a bare JSON string holding the session id, as "workflow_changed"
    // sends, or an object with a "sessionId" key, as "workflow_error" sends. An object without
    // that key gives an empty session id.
    std::string session = body.is_string() ? body.get<std::string>() : body.value("sessionId", "");
    std::lock_guard lock(mutex_);
    // The registry is asked here, inside emit, because the answer changes once the launch ends.
    // Asking after the test has waited for the end would show the session as released for every
    // event.
    seen_.push_back({std::string(event), body, workflow_launch_in_progress(session)});
    return ok();
  }
  // Hands out a copy taken under the lock, so the caller can index it while a background task may
  // still be adding events. A copy does not grow, which is why a test calls this again after a
  // further launch.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// What a launch or its decoding gave: the launch JSON, or the error.
std::string launch_of(const json& input) {
  // Decoding and writing can each fail. Both failures come back with the same "error: " prefix, so
  // one string comparison covers a good launch and a refused one.
  auto decoded = decode_workflow_launch_input(input);
  if (!decoded) return "error: " + decoded.error().text();
  auto written = workflow_launch_json(*decoded);
  return written ? *written : "error: " + written.error().text();
}

TEST(WorkflowLaunchInput, TheFirstFormThatReadsWinsAndWritesItsCompactJson) {
  const std::string none = "error: " + std::string(kNoLaunchVariant);
  // The expected text is exact, key order included. "workflow", "hard" and "analysis" are written
  // even when the input lacks them, while an unset "investigationRequest" or "issue" is left out,
  // not written as null. With both a goal and a runId the start form reads first, so the runId is
  // dropped. An unknown key is ignored at the top level but refuses the start when it is inside
  // "issue". A numeric kind is accepted as 1, which gives "feature", but not as 2.
  const struct {
    const char* input;
    std::string launch;
  } cases[] = {
      {R"({"goal":"Fix it"})",
       R"({"workflow":"default","goal":"Fix it","hard":false,"analysis":false})"},
      {R"({"workflow":null,"goal":"g","hard":true,"investigationRequest":null,"issue":null})",
       R"({"workflow":"default","goal":"g","hard":true,"analysis":false})"},
      {R"({"runId":"run-1"})", R"({"runId":"run-1"})"},
      {R"({"runId":"run-1","goal":"g"})",
       R"({"workflow":"default","goal":"g","hard":false,"analysis":false})"},
      // A start that does not read falls through to the resume form.
      {R"({"goal":"g","hard":"yes","runId":"run-2"})", R"({"runId":"run-2"})"},
      {R"({"analysis":true,"issue":{"title":"T","kind":1,"url":"u","reference":"#4"},"goal":"Why é",)"
       R"("investigationRequest":"inv","workflow":"review","extra":1})",
       R"({"workflow":"review","goal":"Why é","hard":false,"analysis":true,"investigationRequest":"inv",)"
       R"("issue":{"reference":"#4","url":"u","title":"T","kind":"feature"}})"},
      {R"({"goal":"g","issue":{"reference":"#4","url":"u","title":"T","kind":"bug"}})",
       R"({"workflow":"default","goal":"g","hard":false,"analysis":false,"issue":{"reference":"#4","url":"u","title":"T","kind":"bug"}})"},
      {R"({"workflow":"default"})", none},
      {R"({"goal":"g","hard":"yes"})", none},
      {R"({"goal":3})", none},
      {R"({"runId":null})", none},
      {R"({"goal":"g","issue":{"reference":"#4","url":"u","title":"T"}})", none},
      {R"({"goal":"g","issue":{"reference":"#4","url":"u","title":"T","kind":2}})", none},
      {R"({"goal":"g","issue":{"reference":"#4","url":"u","title":"T","kind":"bug","x":1}})", none},
      {R"(["default","g"])", none},
      {R"("goal")", none},
      {"null", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(launch_of(json::parse(c.input)), c.launch);
  }
}

TEST(WorkflowLaunchInput, AFailedResumePausesOnlyARunningRunThatIsNotExecuting) {
  // Both conditions must hold for a pause: the run's status is running and its last attempt, if
  // there is one, is not. So running with a "completed" attempt is paused, while cancelling with a
  // "failed" attempt stays as it is.
  const struct {
    const char* name;
    WorkflowStatus status;
    std::optional<std::string> last_attempt;  // none: no attempt
    bool paused;
  } cases[] = {
      {"running, no attempt", WorkflowStatus::running, std::nullopt, true},
      {"running, last attempt ended", WorkflowStatus::running, "completed", true},
      {"running, attempt running", WorkflowStatus::running, "running", false},
      {"paused", WorkflowStatus::paused, std::nullopt, false},
      {"cancelling", WorkflowStatus::cancelling, "failed", false},
      {"completed", WorkflowStatus::completed, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowRun run = sample_run("r", "s", "/w");
    run.status = c.status;
    run.attempts.clear();
    if (c.last_attempt) {
      run.attempts.push_back(sample_attempt("r-a1"));
      run.attempts.back().status = *c.last_attempt;
    }
    // Cleared so that the 5000 expected below can only come from the call under test.
    run.paused_at.reset();
    // The whole run is kept for comparison, so a declined pause is shown to change no field at
    // all, not just to leave the status alone.
    const WorkflowRun before = run;
    EXPECT_EQ(pause_after_failed_resume(run, "agent gone", 5000), c.paused);
    if (c.paused) {
      EXPECT_EQ(run.status, WorkflowStatus::paused);
      EXPECT_EQ(run.reason, "agent gone");
      EXPECT_EQ(run.paused_at, 5000u);  // the clock stops now
    } else {
      EXPECT_EQ(run, before);
    }
  }
}

// A store file, an index with the sessions given, and a send path the test
// scripts; the background task runs on a real runtime.
struct Launches {
  ::quorvel::testing::TempDir dir;
  // Built from dir, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::filesystem::path db = dir / "runtime.sqlite";
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // The members declared below are destroyed before the runtime, and a spawned task reaches them
  // through the services' captured this. A launch therefore has to settle before its Launches goes
  // out of scope.
  runtime::Runtime runtime;
  std::mutex mutex;
  std::vector<session::SendRequest> sent;
  // Runs on the background task for each request that reaches the send path. Tests replace it to
  // block or to fail a delivery, and do so only while no launch is under way.
  std::function<Result<void>(const session::SendRequest&)> send_answer = [](auto&) {
    return Result<void>(ok());
  };
  std::vector<std::string> issue_refreshes;
  int flushes = 0;

  Launches() { (void)support::open_store(db); }

  // Each call builds a new set of services over the same fixture. A test can swap one callback in
  // its own copy, such as the database path or spawn, without changing what later calls return.
  LaunchServices services() {
    LaunchServices services;
    services.database_path = [this]() -> Result<std::filesystem::path> { return db; };
    services.find_session =
        [](std::string_view id) -> Result<std::optional<::quorvel::store::SessionIndexItem>> {
      // The id "gone" stands for a session without an index row. The lookup itself succeeds and
      // holds an empty optional, which is a different answer from a failed lookup.
      if (id == "gone") return std::optional<::quorvel::store::SessionIndexItem>();
      ::quorvel::store::SessionIndexItem row;
      row.session_id = std::string(id);
      row.cwd = "/repo";
      row.model = "mock/mock-model";
      row.effort = ::quorvel::store::Effort::kHigh;
      row.fast = true;
      // Differs from the modes the tests pass to workflow_launch, so a request carrying this one
      // would show that the row had overridden the caller.
      row.permission_mode = ::quorvel::store::PermissionMode::kManual;
      return std::optional(row);
    };
    services.send = [this](const session::SendRequest& request) {
      {
        // The lock covers only the recording. send_answer may block for as long as a test wants,
        // so it is called after the lock is released. Recording first also means that a send which
        // then fails is still counted.
        std::lock_guard lock(mutex);
        sent.push_back(request);
      }
      return send_answer(request);
    };
    services.flush_judgement_writes = [this] { ++flushes; };
    services.issue_run_changed = [this](const std::string& id) { issue_refreshes.push_back(id); };
    services.emitter = recorder;
    // The returned bool says whether the runtime took the task; false makes the launch fail.
    services.spawn = [this](std::move_only_function<void()> task) {
      return runtime.spawn(std::move(task));
    };
    return services;
  }

  // Stores a run whose first attempt has the given status, or a run with no attempts when
  // attempt_status is empty. The working directory is derived from the id, so runs with different
  // ids do not share one.
  void insert(const std::string& id, const std::string& session, const std::string& status,
              const std::string& attempt_status) {
    auto store = support::open_store(db);
    auto run = support::make_run(id, session, "/w-" + id, status);
    if (attempt_status.empty()) {
      run["attempts"] = json::array();
    } else {
      run["attempts"][0]["status"] = attempt_status;
    }
    auto inserted = store::insert_new_run(store, {run, std::nullopt});
    ASSERT_TRUE(inserted) << inserted.error().chain();
  }

  // Opens the store again and decodes what is in the file, so a test sees what the background task
  // wrote and not a value held in memory.
  WorkflowRun stored(const std::string& id, const std::string& session) {
    auto store = support::open_store(db);
    auto value = store::load_session_run(store, id, session, false);
    EXPECT_TRUE(value) << value.error().chain();
    auto run = decode_workflow_run(*value);
    EXPECT_TRUE(run) << run.error().chain();
    return *run;
  }

  // Waits until the session's launch has ended.
  bool settled(const std::string& session) {
    // The registry entry is held until the background task ends, so once this returns true the
    // requests and events of that launch are complete and can be checked. False means the wait ran
    // out.
    return ::quorvel::testing::wait_until([&] { return !workflow_launch_in_progress(session); });
  }
};

LaunchStart start_of(std::string goal) {
  LaunchStart start;
  start.goal = std::move(goal);
  return start;
}

// Turns success into "ok" and a failure into its text, so tables and single checks can compare
// admitted and refused launches in the same way.
std::string refusal(const Result<void>& result) { return result ? "ok" : result.error().text(); }

TEST(WorkflowLaunch, SendsTheCommandWithTheRowsSettingsAndHoldsTheSessionUntilDelivered) {
  Launches f;
  std::promise<void> release;
  // A shared future can be copied, and std::function needs a callable that can be; a plain future
  // captured by value would not compile here.
  auto released = release.get_future().share();
  f.send_answer = [released](auto&) {
    released.wait();
    return Result<void>(ok());
  };
  const WorkflowLaunchInput start = start_of("Fix the build");
  // Returns "ok" while the send is still blocked, so this answer means the launch was admitted,
  // not that the command was delivered.
  ASSERT_EQ(
      refusal(workflow_launch(f.services(), "s1", start, ::quorvel::store::PermissionMode::kPlan)),
      "ok");
  // While the first is being delivered the session counts as busy and a
  // second launch of either form is refused; another session is not held.
  EXPECT_TRUE(workflow_launch_in_progress("s1"));
  EXPECT_EQ(refusal(workflow_launch(f.services(), "s1", LaunchResume{"r"},
                                    ::quorvel::store::PermissionMode::kAuto)),
            kLaunchAlreadyRunning);
  // The refused second launch must leave the first one's entry in place; releasing it here would
  // let a third launch in during the delivery.
  EXPECT_TRUE(workflow_launch_in_progress("s1"));
  EXPECT_FALSE(workflow_launch_in_progress("s2"));
  // Has to come before the wait below, as the background task cannot end while its send is
  // blocked.
  release.set_value();
  ASSERT_TRUE(f.settled("s1"));

  ASSERT_EQ(f.sent.size(), 1u);
  const auto& request = f.sent[0];
  EXPECT_EQ(request.session_id, "s1");
  EXPECT_EQ(
      request.prompt,
      R"(/quorvel-workflow {"workflow":"default","goal":"Fix the build","hard":false,"analysis":false})");
  // The mode comes from the launch call, whereas model, effort, fast and cwd come from the index
  // row.
  EXPECT_EQ(request.permission_mode, ::quorvel::store::PermissionMode::kPlan);
  EXPECT_EQ(request.model, "mock/mock-model");
  EXPECT_EQ(request.effort, ::quorvel::store::Effort::kHigh);
  EXPECT_TRUE(request.fast);
  EXPECT_EQ(request.cwd, "/repo");
  EXPECT_FALSE(request.is_new_session);
  // A delivered launch says nothing itself.
  EXPECT_TRUE(f.recorder->seen().empty());

  // Once it ended the session is admitted again.
  f.send_answer = [](auto&) { return Result<void>(ok()); };
  EXPECT_EQ(refusal(workflow_launch(f.services(), "s1", LaunchResume{"r"},
                                    ::quorvel::store::PermissionMode::kAuto)),
            "ok");
  ASSERT_TRUE(f.settled("s1"));
  EXPECT_EQ(f.sent.back().prompt, R"(/quorvel-workflow {"runId":"r"})");
}

TEST(WorkflowLaunch, ARunExecutingAStepOrAnUnreadableStoreRefusesAndReleasesTheSession) {
  // A refusal needs a run that is running or cancelling and also has an attempt running. "paused"
  // has a running attempt but a paused run, and "between" a running run but a completed attempt,
  // so both are admitted.
  Launches f;
  f.insert("run-busy", "busy", "running", "running");
  f.insert("run-stopping", "stopping", "cancelling", "running");
  f.insert("run-paused", "paused", "paused", "running");
  f.insert("run-between", "between", "running", "completed");
  f.insert("run-done", "done", "completed", "");
  const struct {
    const char* session;
    std::string answer;
  } cases[] = {
      {"busy", std::string(kActiveWorkflowRunning)},
      {"stopping", std::string(kActiveWorkflowRunning)},
      {"paused", "ok"},
      {"between", "ok"},
      {"done", "ok"},
  };
  for (const auto& c : cases) {
    for (const WorkflowLaunchInput& input :
         {WorkflowLaunchInput(start_of("g")), WorkflowLaunchInput(LaunchResume{"r"})}) {
      SCOPED_TRACE(std::string(c.session) + (input.index() == 0 ? " start" : " resume"));
      EXPECT_EQ(refusal(workflow_launch(f.services(), c.session, input,
                                        ::quorvel::store::PermissionMode::kAuto)),
                c.answer);
      // Without this wait the resume could find the session still held by the start before it and
      // be refused for that reason instead.
      ASSERT_TRUE(f.settled(c.session));
    }
  }
  // Three admitted sessions times two input forms. The four refused launches never reach the send
  // path.
  EXPECT_EQ(f.sent.size(), 6u);

  // A store that cannot be listed is the answer, and nothing stays held.
  auto services = f.services();
  { std::ofstream(f.dir / "plain-file") << "x"; }
  // The parent of this path is a regular file, so no database can be opened or created there.
  services.database_path = [&]() -> Result<std::filesystem::path> {
    return f.dir / "plain-file" / "runtime.sqlite";
  };
  auto listed =
      workflow_launch(services, "s9", start_of("g"), ::quorvel::store::PermissionMode::kAuto);
  EXPECT_FALSE(listed);
  EXPECT_FALSE(workflow_launch_in_progress("s9"));
  // So is a runtime that no longer takes tasks.
  services = f.services();
  // By this point the launch has already claimed the session, so a task that is not taken must
  // also give the claim back.
  services.spawn = [](std::move_only_function<void()>) { return false; };
  EXPECT_FALSE(
      workflow_launch(services, "s9", start_of("g"), ::quorvel::store::PermissionMode::kAuto));
  EXPECT_FALSE(workflow_launch_in_progress("s9"));
  EXPECT_EQ(f.sent.size(), 6u);
}

TEST(WorkflowLaunch, AFailedSendIsReportedAndAFailedResumePausesItsRunFirst) {
  Launches f;
  f.insert("run-r", "s-resume", "running", "completed");
  f.insert("run-x", "s-executing", "running", "completed");
  f.send_answer = [](const session::SendRequest&) -> Result<void> {
    return fail("The agent could not start.");
  };

  // A start: only the error, sent while the session is still held.
  ASSERT_TRUE(workflow_launch(f.services(), "s-start", start_of("g"),
                              ::quorvel::store::PermissionMode::kAuto));
  ASSERT_TRUE(f.settled("s-start"));
  // A session without an index row never reaches the send path.
  ASSERT_TRUE(workflow_launch(f.services(), "gone", LaunchResume{"run-none"},
                              ::quorvel::store::PermissionMode::kAuto));
  ASSERT_TRUE(f.settled("gone"));
  auto seen = f.recorder->seen();
  // One event from the failed start and two from the failed resume of "gone".
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].event, "workflow_error");
  EXPECT_EQ(seen[0].payload,
            (json{{"sessionId", "s-start"}, {"message", "The agent could not start."}}));
  EXPECT_TRUE(seen[0].registered);
  // The resume of a run that does not exist changes nothing, then reports.
  EXPECT_EQ(seen[1].event, "workflow_changed");
  EXPECT_EQ(seen[2].payload, (json{{"sessionId", "gone"}, {"message", "Task not found"}}));
  // Only the start was sent; the launch for "gone" ended at the index lookup.
  EXPECT_EQ(f.sent.size(), 1u);
  // No run was found to update, so no issue refresh follows, although "workflow_changed" still
  // went out.
  EXPECT_TRUE(f.issue_refreshes.empty());

  // A resume: the run is paused with the sentence, the issue tasks refresh,
  // then "workflow_changed" and "workflow_error" go out in that order.
  ASSERT_TRUE(workflow_launch(f.services(), "s-resume", LaunchResume{"run-r"},
                              ::quorvel::store::PermissionMode::kAuto));
  ASSERT_TRUE(f.settled("s-resume"));
  const WorkflowRun run = f.stored("run-r", "s-resume");
  EXPECT_EQ(run.status, WorkflowStatus::paused);
  EXPECT_EQ(run.reason, "The agent could not start.");
  EXPECT_TRUE(run.paused_at);
  seen = f.recorder->seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[3].event, "workflow_changed");
  EXPECT_EQ(seen[3].payload, "s-resume");
  EXPECT_TRUE(seen[3].registered);
  EXPECT_EQ(seen[4].event, "workflow_error");
  EXPECT_TRUE(seen[4].registered);
  EXPECT_EQ(f.issue_refreshes, std::vector<std::string>{"s-resume"});
  EXPECT_EQ(f.flushes, 2);

  // A run that started executing meanwhile is left as it is.
  {
    auto store = support::open_store(f.db);
    // Puts the run in the state it would have if its driver began a step between the launch being
    // admitted and the resume failing.
    ASSERT_TRUE(store::transition_run(store, "run-x", "s-executing", [](store::Json& value) {
      value["attempts"][0]["status"] = "running";
      return Result<void>(ok());
    }));
  }
  // Called directly because workflow_launch would now refuse the session for its running attempt.
  // The call takes over the registry entry from begin and does its work on this thread, so the
  // checks below need no wait.
  launch_workflow_run(f.services(), *WorkflowLaunch::begin("s-executing"), "s-executing",
                      R"({"runId":"run-x"})", std::string("run-x"),
                      ::quorvel::store::PermissionMode::kAuto);
  EXPECT_FALSE(workflow_launch_in_progress("s-executing"));
  EXPECT_EQ(f.stored("run-x", "s-executing").status, WorkflowStatus::running);
  // Two more than the five before: the failure is still announced even though the run was not
  // paused.
  EXPECT_EQ(f.recorder->seen().size(), 7u);
  // Its transaction still went through, so the issue tasks refresh.
  EXPECT_EQ(f.issue_refreshes, (std::vector<std::string>{"s-resume", "s-executing"}));
}

}  // namespace
}  // namespace quorvel::workflow::engine
