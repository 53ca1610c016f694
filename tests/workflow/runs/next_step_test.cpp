// The driver's "next" through the request handler on a real store file and
// a real git checkout, which the host inspects itself after each step: each
// request applies the reported result (a verification step's checks going
// to the check history), screens a new plan and admits the next step; a
// refused request leaves the stored run as it was, and a failed inspection
// closes the attempt.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "workflow/engine/step_result.h"
#include "workflow/engine/traces.h"
#include "workflow/records/sample_run.h"
#include "workflow/runs/host_operations.h"
#include "workflow/store/check_history.h"
#include "workflow/store/history_reports.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow {
namespace {
namespace fs = std::filesystem;

// The checkout's gate, whose "artifact" inspections fail once a budget is spent.
class BudgetedGate final : public stages::GateRunner {
 public:
  BudgetedGate(std::unique_ptr<stages::GateRunner> gate, int* inspections_left)
      : gate_(std::move(gate)), inspections_left_(inspections_left) {}
  Result<std::string> run_gate(std::string_view command, std::span<const std::string> options,
                               const std::optional<std::string>& input) override {
    if (command == "artifact" && *inspections_left_ >= 0 && (*inspections_left_)-- == 0) {
      return fail(std::string(stages::kInspectionTimedOut));
    }
    return gate_->run_gate(command, options, input);
  }

 private:
  std::unique_ptr<stages::GateRunner> gate_;
  int* inspections_left_;
};

class NextStep : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path checkout_ = dir_ / "checkout";
  WorkflowRequestContext context_;
  int inspections_left_ = -1;  // no limit
  // What the issue tasks were told: session id and the completed flag.
  std::vector<std::pair<std::string, bool>> notices_;
  int classifier_loads_ = 0;
  HostWorkflowOperations operations_{services()};

  HostServices services() {
    HostServices services = default_host_services();
    services.issue_task_run_changed = [this](const std::string& session_id, bool completed) {
      notices_.emplace_back(session_id, completed);
    };
    services.load_classifier = [this](const WorkflowRequestContext&) {
      ++classifier_loads_;
      return std::optional<intake::ClassifierBackend>();
    };
    services.gate_runner =
        [this, local = services.gate_runner](
            const WorkflowRequestContext& context) -> Result<std::unique_ptr<stages::GateRunner>> {
      auto gate = QV_TRY(local(context));
      return std::unique_ptr<stages::GateRunner>(
          std::make_unique<BudgetedGate>(std::move(gate), &inspections_left_));
    };
    return services;
  }

  void git(const std::vector<std::string>& args) { quorvel::testing::git(checkout_, args); }

  void SetUp() override {
    fs::create_directories(checkout_ / "src");
    testing::write_file(checkout_ / "src" / "parser.rs", "fn parse() {}\n");
    git({"init", "-q", "-b", "main"});
    git({"add", "-A"});
    git({"commit", "-q", "-m", "First"});
    context_.database_path = dir_ / "runtime.sqlite";
    context_.session_id = "s1";
    context_.working_directory = checkout_.string();
    WorkflowRun run = sample_run("r1", "s1", fs::canonical(checkout_).string());
    run.attempts.clear();
    run.driver = "d1";
    run.created_at = store::now_unix_ms();
    auto store = store::open_workflow_store(context_.database_path, store::current_host_epoch());
    ASSERT_TRUE(store) << store.error().chain();
    ASSERT_TRUE(store::insert_new_run(*store, {*serialize_workflow_run(run), std::nullopt}));
  }

  Result<Reply> next(Json result = nullptr) {
    Json payload{
        {"quorvel", "workflow"}, {"v", 1}, {"op", "next"}, {"driver", "d1"}, {"runId", "r1"}};
    if (!result.is_null()) payload["result"] = std::move(result);
    return handle_workflow_request(context_, payload, operations_);
  }

  void expect_failed_inspection(int inspections, const std::string& note, const char* last_attempt);
  // `before_step` sees each ticket's stage before its result goes back.
  std::vector<std::string> drive_to_completion(
      const std::function<void(const std::string& stage)>& before_step = {});

  void bind_to_issue() {
    auto store = store::open_workflow_store(context_.database_path, store::current_host_epoch());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store::transition_run(*store, "r1", "s1", [](Json& run) -> Result<void> {
      run["issue"] = {{"reference", "#4"},
                      {"url", "https://example.invalid/4"},
                      {"title", "Crash"},
                      {"kind", "bug"}};
      return ok();
    }));
  }

  WorkflowRun stored() {
    auto store = store::open_workflow_store(context_.database_path, store::current_host_epoch());
    EXPECT_TRUE(store);
    auto value = store::load_session_run(*store, "r1", "s1", true);
    EXPECT_TRUE(value) << (value ? "" : value.error().text());
    return *decode_workflow_run(*value);
  }
};

Json answer(const Reply& reply, Json fields) {
  const auto& ticket = reply["ticket"];
  fields["id"] = ticket["id"];
  fields["provider"] = ticket["definition"]["provider"];
  fields["model"] = ticket["definition"]["model"];
  return fields;
}

constexpr const char* kPlan =
    R"({"status":"ready","contracts":[{"goal":"Fix the parser","route":"logic","allowed_paths":["src"],)"
    R"("frozen_paths":[],"verification":["make test"],"context_gaps":[],"implementation_notes":""}]})";

// Five good steps, plan to judge; the stages the tickets named.
std::vector<std::string> NextStep::drive_to_completion(
    const std::function<void(const std::string& stage)>& before_step) {
  std::vector<std::string> stages;
  auto reply = next();
  EXPECT_TRUE(reply) << reply.error().text();
  const Json steps[] = {
      {{"status", "completed"}, {"text", kPlan}},
      {{"status", "completed"}, {"text", R"({"verdict":"pass","risk":"low","reason":"ok"})"}},
      {{"status", "completed"}, {"text", R"({"status":"completed","summary":"done"})"}},
      {{"status", "completed"}, {"verification", {{{"command", "make test"}, {"exit", 0}}}}},
      {{"status", "completed"}, {"text", R"({"verdict":"accept","reason":"holds"})"}},
  };
  for (const auto& result : steps) {
    if (!reply || !reply->contains("ticket")) return stages;
    stages.push_back((*reply)["ticket"]["stage"]);
    if (before_step) before_step(stages.back());
    // The worker's change, as the host finds it in the checkout.
    if (stages.back() == "worker")
      testing::write_file(checkout_ / "src" / "parser.rs", "fn parse() { 1 }\n");
    reply = next(answer(*reply, result));
    EXPECT_TRUE(reply) << reply.error().text();
  }
  EXPECT_TRUE(reply && (*reply)["status"] == "completed" && !reply->contains("ticket"));
  return stages;
}

TEST_F(NextStep, DrivesARunToCompletionOneTransactionPerRequest) {
  const std::string workspace = fs::canonical(checkout_).string();
  {
    // Nineteen earlier passes of the contract's check in this checkout.
    auto store = store::open_workflow_store(context_.database_path, store::current_host_epoch());
    ASSERT_TRUE(store::record_check_history(
        store->connection,
        std::vector<store::CheckHistoryRow>(19, {workspace, "make test", "contract", 1, "pass"})));
  }
  EXPECT_EQ(drive_to_completion(),
            (std::vector<std::string>{"plan", "critic", "worker", "verify", "judge"}));
  EXPECT_TRUE(notices_.empty());  // the run works no issue
  const WorkflowRun run = stored();
  EXPECT_EQ(run.status, WorkflowStatus::completed);
  EXPECT_EQ(run.attempts.size(), 5u);
  EXPECT_EQ(run.evidence.gates.size(), 1u);
  // The verify step's check is the twentieth pass the check-health view reads.
  auto health = store::load_check_health(context_.database_path, {workspace});
  ASSERT_TRUE(health) << health.error().chain();
  ASSERT_EQ(health->size(), 1u);
  EXPECT_EQ((*health)[0].command, "make test");
  EXPECT_EQ((*health)[0].finding, "never_failed");
  EXPECT_EQ((*health)[0].runs, 20u);
}

// However many of a request's steps ask for the intake classifier (a
// verification that passed, with a test the worker added), it is loaded
// once for the request.
TEST_F(NextStep, ARequestLoadsTheClassifierAtMostOnce) {
  {
    auto store = store::open_workflow_store(context_.database_path, store::current_host_epoch());
    ASSERT_TRUE(store::transition_run(*store, "r1", "s1", [](Json& run) -> Result<void> {
      run["projectChecks"] = true;
      return ok();
    }));
  }
  std::vector<int> loads;
  const auto stages = drive_to_completion([&](const std::string& stage) {
    loads.push_back(classifier_loads_);
    if (stage == "worker")
      testing::write_file(checkout_ / "src" / "parser_test.rs",
                          "#[test]\nfn parses() {\n    assert_eq!(1, 1);\n}\n");
  });
  ASSERT_EQ(stages.size(), 5u);
  loads.push_back(classifier_loads_);
  for (std::size_t i = 1; i < loads.size(); ++i)
    EXPECT_LE(loads[i] - loads[i - 1], 1) << "the request after " << stages[i - 1];
  EXPECT_GE(classifier_loads_, 1);
}

// An issue run's issue task hears of each change of the run's status once,
// and whether it completed; steps that keep the run running stay quiet.
TEST_F(NextStep, AnIssueRunsStatusChangesReachItsIssueTask) {
  EXPECT_EQ(drive_to_completion([&](const std::string& stage) {
              if (stage == "judge") bind_to_issue();
            }).size(),
            5u);
  EXPECT_EQ(notices_, (std::vector<std::pair<std::string, bool>>{{"s1", true}}));
  EXPECT_EQ(stored().status, WorkflowStatus::completed) << stored().reason.value_or("");
}

TEST_F(NextStep, AnIssueRunSentToReconciliationIsNotCompleted) {
  bind_to_issue();
  auto reply = next();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_TRUE(notices_.empty());
  testing::write_file(checkout_ / "notes.txt", "written by the planner\n");
  ASSERT_TRUE(next(answer(*reply, {{"status", "completed"}, {"text", kPlan}})));
  EXPECT_EQ(stored().status, WorkflowStatus::needs_reconciliation);
  EXPECT_EQ(notices_, (std::vector<std::pair<std::string, bool>>{{"s1", false}}));
}

TEST_F(NextStep, ARefusedRequestLeavesTheStoredRunUnchanged) {
  ASSERT_TRUE(next());
  const WorkflowRun admitted = stored();
  ASSERT_EQ(admitted.attempts.size(), 1u);
  // A result for an attempt the run does not have is refused whole.
  auto refused = next({{"id", "nope"}, {"status", "completed"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), engine::kInactiveAttempt);
  EXPECT_EQ(stored(), admitted);
  // A second "next" while the step runs answers with the same ticket.
  auto again = next();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["ticket"]["id"], admitted.attempts[0].id);
  EXPECT_EQ(stored().revision, admitted.revision);
}

// The checkout is the host's own reading, not the driver's word: a file
// written while the plan seat ran invalidates the step.
TEST_F(NextStep, AChangeDuringAReadOnlyStepIsFoundByTheHostsInspection) {
  auto reply = next();
  ASSERT_TRUE(reply) << reply.error().text();
  testing::write_file(checkout_ / "notes.txt", "written by the planner\n");
  reply = next(answer(*reply, {{"status", "completed"}, {"text", kPlan}}));
  ASSERT_TRUE(reply) << reply.error().text();
  const WorkflowRun run = stored();
  EXPECT_EQ(run.status, WorkflowStatus::needs_reconciliation);
  EXPECT_EQ(run.attempts.back().status, "invalidated");
  EXPECT_FALSE(reply->contains("ticket"));
}

// The plan's result, with the checkout's "artifact" inspection failing
// after `inspections` more good ones.
void NextStep::expect_failed_inspection(int inspections, const std::string& note,
                                        const char* last_attempt) {
  auto reply = next();
  ASSERT_TRUE(reply) << reply.error().text();
  inspections_left_ = inspections;
  auto failed = next(answer(*reply, {{"status", "completed"}, {"text", kPlan}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), stages::kInspectionTimedOut);
  const WorkflowRun run = stored();
  EXPECT_EQ(run.status, WorkflowStatus::needs_reconciliation);
  EXPECT_EQ(run.reason,
            std::optional<std::string>(note + std::string(stages::kInspectionTimedOut)));
  ASSERT_EQ(run.attempts.size(), 1u);
  EXPECT_EQ(run.attempts[0].status, last_attempt);
  // The result the driver reported is kept either way.
  EXPECT_EQ(run.attempts[0].result, std::optional<std::string>(kPlan));
}

TEST_F(NextStep, AFailedInspectionAfterTheStepClosesItsAttempt) {
  expect_failed_inspection(0, "Artifact inspection failed: ", "inspection_failed");
}

TEST_F(NextStep, AFailedInspectionBeforeDispatchClosesTheRunBeforeTheNextStep) {
  expect_failed_inspection(1, "Artifact inspection failed before dispatch: ", "completed");
}

// A check the user named in their own words and no contract runs sends the
// new plan back to its planner once, before the critic.
TEST_F(NextStep, APlanThatSkipsACheckTheUserNamedGoesBackOnce) {
  {
    auto store = store::open_workflow_store(context_.database_path, store::current_host_epoch());
    ASSERT_TRUE(store::transition_run(*store, "r1", "s1", [](Json& value) -> Result<void> {
      value["userTurns"] = {"and make sure `cargo test --workspace` still passes"};
      return ok();
    }));
  }
  auto reply = next();
  ASSERT_TRUE(reply) << reply.error().text();
  reply = next(answer(*reply, {{"status", "completed"}, {"text", kPlan}}));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["ticket"]["stage"], "plan");
  WorkflowRun run = stored();
  EXPECT_EQ(run.screen_bounces, 1u);
  EXPECT_EQ(run.reason,
            std::optional<std::string>(
                "The gate sent the contract back before the critic: the user named `cargo test "
                "--workspace` and no verification command runs it"));
  // The second plan goes on to the critic, whatever it runs.
  reply = next(answer(*reply, {{"status", "completed"}, {"text", kPlan}}));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["ticket"]["stage"], "critic");
  EXPECT_EQ(stored().screen_bounces, 1u);
}

TEST_F(NextStep, PlanModeAdmitsOnlyAnalysisRuns) {
  context_.may_write = false;
  auto refused = next();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kPlanModeAnalysisOnly);
}

}  // namespace
}  // namespace quorvel::workflow

namespace quorvel::workflow {
namespace {

TEST_F(NextStep, TracesUpdateTheRunningAttemptOnly) {
  auto reply = next();
  ASSERT_TRUE(reply);
  const std::string id = (*reply)["ticket"]["id"];
  const auto trace = [&](Json event) {
    return handle_workflow_request(context_,
                                   Json{{"quorvel", "workflow"},
                                        {"v", 1},
                                        {"op", "trace"},
                                        {"driver", "d1"},
                                        {"runId", "r1"},
                                        {"event", std::move(event)}},
                                   operations_);
  };
  auto recorded = trace({{"executionId", id}, {"kind", "usage"}, {"usage", {{"input", 40}}}});
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_EQ((*recorded)["recorded"], true);
  EXPECT_EQ(stored().attempts[0].usage, (Json{{"input", 40}}));
  EXPECT_EQ(stored().attempts[0].events.size(), 1u);

  auto inactive = trace({{"executionId", "other"}, {"kind", "usage"}});
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().text(), engine::kTraceInactive);
  auto large = trace({{"executionId", id}, {"text", std::string(128001, 'x')}});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().text(), "Trace event exceeds limit");
  EXPECT_EQ(stored().attempts[0].events.size(), 1u);

  // A run the store records in another workspace: the trace's own sentence.
  {
    auto store = store::open_workflow_store(context_.database_path, store::current_host_epoch());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->connection.execute(
        "UPDATE runs SET state=json_set(state,'$.workspace','/elsewhere') WHERE id='r1'"));
  }
  auto elsewhere = trace({{"executionId", id}, {"kind", "usage"}});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(), "Workflow belongs to a different workspace");
}

}  // namespace
}  // namespace quorvel::workflow

namespace quorvel::workflow {
namespace {

// A trace touches the last place of the running attempt's trace and nothing
// before it: a new place takes one row at the run's next revision, a place
// set again to the text it holds takes none, and a change of usage alone
// still moves the run on.
TEST_F(NextStep, ATraceReadsAndWritesOnlyTheLastPlaceOfTheTrace) {
  auto reply = next();
  ASSERT_TRUE(reply) << reply.error().text();
  const std::string id = (*reply)["ticket"]["id"];
  const auto trace = [&](Json event) {
    event["executionId"] = id;
    auto traced = handle_workflow_request(context_,
                                          Json{{"quorvel", "workflow"},
                                               {"v", 1},
                                               {"op", "trace"},
                                               {"driver", "d1"},
                                               {"runId", "r1"},
                                               {"event", std::move(event)}},
                                          operations_);
    EXPECT_TRUE(traced) << traced.error().text();
    return traced ? (*traced)["recorded"].get<bool>() : false;
  };
  auto store = store::open_workflow_store(context_.database_path, store::current_host_epoch());
  ASSERT_TRUE(store);
  const auto count = [&](const char* sql) { return store->connection.query_int(sql).value_or(-1); };
  const auto attempt_row = [&] {
    auto row = store->connection.prepare("SELECT state FROM attempts WHERE run_id='r1' AND id=?");
    row->bind(1, id);
    EXPECT_TRUE(row->step().value_or(false));
    return Json::parse(row->column_text(0));
  };
  const std::int64_t checkpoints = count("SELECT count(*) FROM events");
  const std::uint64_t revision = stored().revision;

  // The first event: nothing to read, one row at the next revision.
  ASSERT_TRUE(trace({{"kind", "tool_start"}, {"tool", "bash"}}));
  EXPECT_EQ(stored().revision, revision + 1);
  EXPECT_EQ(attempt_row()["events"],
            (Json{{"count", 1}, {"last", "tool_start bash"}, {"revision", revision + 1}}));
  EXPECT_EQ(count("SELECT count(*) FROM traces WHERE sequence=0"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM events"), checkpoints);  // a trace has no checkpoint

  // A later event never reads the earlier places: an unreadable one is no
  // fault of this trace (a whole-run read would quarantine the run here).
  ASSERT_TRUE(trace({{"kind", "tool_start"}, {"tool", "read"}}));
  ASSERT_TRUE(store->connection.execute("UPDATE traces SET state='not json' WHERE sequence=0"));
  ASSERT_TRUE(trace({{"kind", "usage"}, {"usage", {{"input", 7}}}}));
  ASSERT_TRUE(store->connection.execute(
      "UPDATE traces SET state='{\"kind\":\"tool_start\",\"tool\":\"bash\"}' WHERE sequence=0"));
  EXPECT_EQ(count("SELECT count(*) FROM corrupt_records"), 0);
  EXPECT_EQ(stored().attempts[0].usage, (Json{{"input", 7}}));
  EXPECT_EQ(stored().attempts[0].events.size(), 3u);

  // A full trace: the last place holds the truncation marker.
  const Json marker{
      {"kind", "truncated"},
      {"message", "Further trace details omitted; final outcome and usage are retained"}};
  ASSERT_TRUE(store::transition_run(*store, "r1", "s1", [&](Json& run) -> Result<void> {
    Json events = Json::array();
    for (int i = 0; i < 499; ++i) events.push_back(Json{{"kind", "note"}, {"n", i}});
    events.push_back(marker);
    run["attempts"][0]["events"] = std::move(events);
    return ok();
  }));
  const std::uint64_t full = stored().revision;
  const std::int64_t rows = count("SELECT count(*) FROM traces");
  const Json summary = attempt_row()["events"];
  // The marker set again, nothing else changed: no row, no revision.
  EXPECT_FALSE(trace({{"kind", "note"}}));
  EXPECT_EQ(stored().revision, full);
  // Usage changed at the cap: no row and the same summary, yet a revision.
  EXPECT_TRUE(trace({{"kind", "usage"}, {"usage", {{"input", 9}}}}));
  EXPECT_EQ(count("SELECT count(*) FROM traces"), rows);
  EXPECT_EQ(attempt_row()["events"], summary);
  const WorkflowRun after = stored();
  EXPECT_EQ(after.revision, full + 1);
  EXPECT_EQ(after.attempts[0].usage, (Json{{"input", 9}}));
  ASSERT_EQ(after.attempts[0].events.size(), 500u);
  EXPECT_EQ(after.attempts[0].events.back(), marker);
  EXPECT_EQ(after.attempts[0].events[3], (Json{{"kind", "note"}, {"n", 3}}));

  // Another session's run is not found, and nothing is written.
  context_.session_id = "s2";
  auto foreign = handle_workflow_request(context_,
                                         Json{{"quorvel", "workflow"},
                                              {"v", 1},
                                              {"op", "trace"},
                                              {"driver", "d1"},
                                              {"runId", "r1"},
                                              {"event", {{"executionId", id}, {"kind", "x"}}}},
                                         operations_);
  EXPECT_FALSE(foreign);
  context_.session_id = "s1";
  EXPECT_EQ(stored().revision, full + 1);
}

}  // namespace
}  // namespace quorvel::workflow
