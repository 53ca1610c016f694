// Guard and release of tool calls through the request handler, on a real
// store file: the read-only answer, the scope checks, one writer per
// workspace counted per owner, stopped and retired executors.
#include "workflow/runs/tool_admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <tuple>

#include "testing/temp_dir.h"
#include "testing/verified_payload.h"
#include "workflow/records/sample_run.h"
#include "workflow/runs/agent_requests.h"
#include "workflow/runs/host_operations.h"
#include "workflow/runs/session_fences.h"
#include "workflow/runs/workspace_key.h"
#include "workflow/runs/write_check.h"
#include "workflow/store/lookups.h"
#include "workflow/store/store_fixture.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow {
namespace {
namespace fs = std::filesystem;

// The guard refuses a scope that is not a UUID, so both constants are well formed. They differ
// because the scope is part of the lease owner: within one session, calls under kScopeA and
// kScopeB compete for the workspace as two writers.
constexpr const char* kScopeA = "0b6f1c9e-3c1d-4c5e-9a41-2f0c8e7d6a51";
constexpr const char* kScopeB = "7d2a9f40-1b8e-4f3a-8c6d-5e4b3a2c1d09";

// Each test gets its own store file and one request context for session "s1". guard and release
// build payloads, send passes them through the real handler and returns the reply as text, and
// active_leases opens the same file again to count what was stored. Replies are mostly compared as
// whole strings, so a changed key or sentence in the handler shows up here.
class ToolAdmissionTest : public ::testing::Test {
 protected:
  // dir_ has to stay above checkout_, whose initializer reads it; members are initialized in
  // declaration order.
  testing::TempDir dir_;
  fs::path checkout_ = dir_ / "checkout";
  WorkflowRequestContext context_;
  HostWorkflowOperations operations_;
  bool stopped_ = false;

  void SetUp() override {
    fs::create_directories(checkout_);
    context_.database_path = dir_ / "runtime.sqlite";
    context_.session_id = "s1";
    context_.working_directory = checkout_.string();
    // The lambda reads stopped_ through this on each call, so a test can flip the flag between two
    // sends without building the context again.
    context_.executor = ExecutorView{[this] { return stopped_; }, [] { return ok(); }};
  }

  // The defaults make the shortest write: a bash "touch x" is not on the read-only path, so
  // guard(scope, id) asks for the workspace lease. The null executionId stands for the session's
  // own agent; tests overwrite it to speak for another execution.
  static Json guard(const char* scope, std::string call, std::string tool = "bash",
                    Json input = Json{{"command", "touch x"}}) {
    Json payload{{"quorvel", "workflow"}, {"v", 1},       {"op", "guard"},
                 {"callId", call},        {"tool", tool}, {"input", input},
                 {"executionId", nullptr}};
    // A null scope leaves the key out of the payload altogether. That reaches the "Missing
    // executor scope" answer, which differs from the one for a malformed scope.
    if (scope) payload["scopeId"] = scope;
    return payload;
  }
  static Json release(const char* scope, std::string call) {
    return Json{{"quorvel", "workflow"}, {"v", 1},         {"op", "release"},
                {"scopeId", scope},      {"callId", call}, {"executionId", nullptr}};
  }
  std::string send(const Json& payload) {
    return workflow_reply_text(handle_workflow_request(context_, payload, operations_));
  }
  std::int64_t active_leases() {
    auto store = store::open_workflow_store(context_.database_path, store::current_host_epoch());
    EXPECT_TRUE(store);
    // Released leases stay in the table with active=0, so the filter matters. A failed query gives
    // -1, which no test expects, so it cannot pass for "no leases".
    auto count = store->connection.query_int("SELECT count(*) FROM tool_leases WHERE active=1");
    return count ? *count : -1;
  }
};

TEST_F(ToolAdmissionTest, AnswersReadOnlyCallsAndChecksTheScopeOfWrites) {
  const std::string allowed = R"({"allowed":true})";
  const std::string read_only = R"({"allowed":true,"readOnly":true})";
  struct Case {
    Json payload;
    std::string reply;
  } cases[] = {
      {guard(nullptr, "c1", "read", Json{{"path", "a.txt"}}), read_only},
      {guard(nullptr, "c1", "bash", Json{{"command", "ls -la"}}), read_only},
      {guard(nullptr, "c1"), R"({"error":"Missing executor scope"})"},
      {guard("not-a-uuid", "c1"), R"({"error":"Invalid executor scope"})"},
      {guard(kScopeA, "", "write", Json{{"path", "a.txt"}}),
       R"({"error":"A write requires a tool call ID"})"},
      {guard(kScopeA, "c1", "write", Json{{"path", "a.txt"}}), allowed},
      {release(kScopeA, "c1"), allowed},
      // A release of a call that holds nothing is still answered.
      {release(kScopeA, "never-guarded"), allowed},
  };
  // The cases share one store and run in table order: the write "c1" is admitted and the next row
  // releases it, which is why the count afterwards is 0. Read-only calls need no scope, as the
  // first two rows show.
  for (const auto& c : cases) EXPECT_EQ(send(c.payload), c.reply) << c.payload.dump();
  EXPECT_EQ(active_leases(), 0);
}

// The guard's mode check sees the session's own mode: plan mode refuses
// writes, plan and don't-ask modes refuse recording a context outcome.
TEST_F(ToolAdmissionTest, TheGuardChecksTheSessionsPermissionMode) {
  using permissions::PermissionMode;
  // For workspace_corpus the operation inside the input decides the refusal, not the tool name
  // alone.
  const Json outcome = {{"operation", "record_context_outcome"}};
  const std::string plan_refusal =
      R"({"error":"Plan mode does not admit writing or verification commands"})";
  struct Case {
    PermissionMode mode;
    Json payload;
    // Only the start of the reply is compared, because the blocked answers go on with a reason
    // that this test does not pin. A full reply such as plan_refusal works as a prefix too.
    std::string reply_start;
  } cases[] = {
      {PermissionMode::kPlan, guard(kScopeA, "c1", "write", Json{{"path", "a.txt"}}), plan_refusal},
      {PermissionMode::kPlan, guard(kScopeA, "c1", "workspace_corpus", outcome),
       R"({"error":"quorvel blocked workspace_corpus: )"},
      {PermissionMode::kDontAsk, guard(kScopeA, "c1", "workspace_corpus", outcome),
       R"({"error":"quorvel blocked workspace_corpus: )"},
      {PermissionMode::kDontAsk, guard(kScopeA, "c1", "write", Json{{"path", "a.txt"}}),
       R"({"allowed":true})"},
      {PermissionMode::kPlan, guard(kScopeA, "c1", "read", Json{{"path", "a.txt"}}),
       R"({"allowed":true,"readOnly":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    context_.permission_mode = c.mode;
    // The send after << runs only when the expectation fails, so a passing case sends its guard
    // once.
    EXPECT_TRUE(send(c.payload).starts_with(c.reply_start)) << send(c.payload);
    // Back to manual first, so that the release goes out under the same mode in each case. It
    // frees "c1" after the admitted write; for the refused and read-only cases it releases nothing
    // and is still answered.
    context_.permission_mode = PermissionMode::kManual;
    send(release(kScopeA, "c1"));
  }
  EXPECT_EQ(active_leases(), 0);
}

// The agent's workflow service reads the session's mode when a request
// comes, so a mode changed while the agent runs is the one the guard sees.
TEST_F(ToolAdmissionTest, TheAgentsServiceGivesTheGuardTheSessionsModeOfTheMoment) {
  using permissions::PermissionMode;
  // The hook keeps its own copy of the shared pointer, so the value lives as long as the hook
  // does. It is atomic because the service may read it while the test stores a new mode.
  auto mode = std::make_shared<std::atomic<PermissionMode>>(PermissionMode::kPlan);
  AgentRequestHooks hooks;
  hooks.session_permission_mode =
      [mode](const std::string& session_id) -> Result<std::optional<PermissionMode>> {
    // For another session the hook succeeds with an empty optional, which says "no mode known" and
    // is not an error.
    if (session_id != "s1") return std::optional<PermissionMode>();
    return std::optional<PermissionMode>(mode->load());
  };
  install_agent_request_hooks(std::move(hooks));
  runtime::Runtime runtime;
  AgentRequestSession session{"s1", checkout_.string()};
  // This deliberately disagrees with the hook, which says plan. If the service used the starting
  // mode, the first guard would be admitted and leave a lease row, and the expected 0 below would
  // become 1.
  session.permission_mode = PermissionMode::kManual;  // as the agent started
  const fs::path database = context_.database_path;
  session.database_path = [database]() -> Result<fs::path> { return database; };
  auto serve = workflow_request_service(runtime, std::move(session), nullptr);
  // No desk is live for the session, so each request ends by retiring its
  // scope: the retired row says the request was served.
  const auto served = [&](const char* scope) {
    // A store that does not open or a query that fails counts as "not served yet", so the polling
    // simply goes on.
    auto store = store::open_workflow_store(database, store::current_host_epoch());
    return store && store->connection
                            .query_int("SELECT count(*) FROM retired_scopes WHERE scope='" +
                                       std::string(scope) + "'")
                            .value_or(0) == 1;
  };
  serve(testing::verified_payload(
            pi::JsonValue(guard(kScopeA, "c1", "write", Json{{"path", "a.txt"}}))),
        "r1", nullptr);
  // The retirement frees the scope's lease, but an admitted call leaves its
  // row behind.
  const auto lease_rows = [&] {
    // This counts rows whatever their active flag, unlike active_leases: by the time it runs,
    // retirement has already made an admitted lease inactive. Failure gives -1, which matches
    // neither expected count.
    auto store = store::open_workflow_store(database, store::current_host_epoch());
    return store ? store->connection.query_int("SELECT count(*) FROM tool_leases").value_or(-1)
                 : -1;
  };
  // The wait must come before the row count. Zero rows is also what the table shows before the
  // request has been handled, so without the wait the check would prove nothing.
  ASSERT_TRUE(testing::wait_until([&] { return served(kScopeA); }));
  EXPECT_EQ(lease_rows(), 0);  // refused in plan mode

  // Only the shared mode changes; the service and its session stay the same. The next request uses
  // kScopeB because the first one retired kScopeA, and a guard under a retired scope is refused
  // whatever the mode.
  mode->store(PermissionMode::kManual);
  serve(testing::verified_payload(
            pi::JsonValue(guard(kScopeB, "c2", "write", Json{{"path", "a.txt"}}))),
        "r2", nullptr);
  ASSERT_TRUE(testing::wait_until([&] { return served(kScopeB); }));
  EXPECT_EQ(lease_rows(), 1);
  // The hooks were installed through a free function and are not tied to this fixture, so an empty
  // set replaces them before other tests run.
  install_agent_request_hooks({});
}

TEST_F(ToolAdmissionTest, OneWriterPerWorkspaceUntilItsLastCallIsReleased) {
  const std::string busy = R"({"error":"Another agent is writing this worktree"})";
  EXPECT_EQ(send(guard(kScopeA, "c1")), R"({"allowed":true})");
  // A second call by the same owner joins the lease it already holds, so the workspace now waits
  // for two releases, "c1" and "c2".
  EXPECT_EQ(send(guard(kScopeA, "c2")), R"({"allowed":true})");
  EXPECT_EQ(send(guard(kScopeB, "d1")), busy);
  // Another execution of the same scope is another owner.
  Json subagent = guard(kScopeA, "agent:t1", "agent", Json::object());
  // The scope is still kScopeA, but the execution ID makes a different owner, so even a subagent
  // of the holder is told that the worktree is busy.
  subagent["executionId"] = "t1";
  EXPECT_EQ(send(subagent), busy);

  EXPECT_EQ(send(release(kScopeA, "c1")), R"({"allowed":true})");
  EXPECT_EQ(send(guard(kScopeB, "d1")), busy);
  // A release by another owner does not free the holder's lease.
  EXPECT_EQ(send(release(kScopeB, "c2")), R"({"allowed":true})");
  // The release just above named "c2", a call that kScopeA still holds, and was answered with
  // allowed all the same. The reply therefore proves nothing about the lease; this guard does.
  EXPECT_EQ(send(guard(kScopeB, "d1")), busy);

  EXPECT_EQ(send(release(kScopeA, "c2")), R"({"allowed":true})");
  EXPECT_EQ(active_leases(), 0);
  EXPECT_EQ(send(guard(kScopeB, "d1")), R"({"allowed":true})");
  EXPECT_EQ(active_leases(), 1);
}

// The lease row as stored: owner, calls, active.
std::tuple<std::string, std::string, std::int64_t> lease_row(const fs::path& database) {
  auto store = store::open_workflow_store(database, store::current_host_epoch());
  EXPECT_TRUE(store);
  // The query has neither a filter nor an order, so it suits a store with a single lease row. The
  // calls column comes back as raw JSON text, which lets callers check its order and duplicates.
  auto row = store->connection.prepare("SELECT owner,calls,active FROM tool_leases");
  EXPECT_TRUE(row);
  auto found = row->step();
  EXPECT_TRUE(found && *found);
  return {row->column_text(0), row->column_text(1), row->column_int(2)};
}

TEST_F(ToolAdmissionTest, CallsAreASetUnderTheRootOwnerOfTheSessionsAgent) {
  // A retried guard re-sends its call id: one release must still free it.
  ASSERT_EQ(send(guard(kScopeA, "c2")), R"({"allowed":true})");
  ASSERT_EQ(send(guard(kScopeA, "c1")), R"({"allowed":true})");
  ASSERT_EQ(send(guard(kScopeA, "c2")), R"({"allowed":true})");
  // The owner is session, scope and execution joined by slashes; "root" takes the last place when
  // executionId is null.
  const std::string root = std::string("s1/") + kScopeA + "/root";
  // The guards arrived as c2, c1, c2 and the row holds ["c1","c2"]: the repeat is dropped and the
  // order is not that of arrival. Had the repeat been kept, releasing "c2" once would leave a
  // second "c2" holding the workspace.
  EXPECT_EQ(lease_row(context_.database_path),
            std::make_tuple(root, std::string(R"(["c1","c2"])"), std::int64_t{1}));
  EXPECT_EQ(send(release(kScopeA, "c2")), R"({"allowed":true})");
  EXPECT_EQ(lease_row(context_.database_path),
            std::make_tuple(root, std::string(R"(["c1"])"), std::int64_t{1}));
  EXPECT_EQ(send(release(kScopeA, "c1")), R"({"allowed":true})");
  // The last release keeps the row, with an empty list and active 0, rather than deleting it.
  EXPECT_EQ(lease_row(context_.database_path),
            std::make_tuple(root, std::string("[]"), std::int64_t{0}));
  EXPECT_EQ(send(guard(kScopeB, "d1")), R"({"allowed":true})");

  // A calls text that is not a list of ids is refused, not taken as empty.
  {
    auto store = store::open_workflow_store(context_.database_path, store::current_host_epoch());
    ASSERT_TRUE(store);
    // The text is valid JSON but an object, so it parses and is still no list of IDs. The next
    // guard comes from the lease's own holder and would normally be admitted, so its refusal can
    // only come from the calls text.
    ASSERT_TRUE(store->connection.execute("UPDATE tool_leases SET calls='{\"c\":1}'"));
  }
  EXPECT_EQ(send(guard(kScopeB, "d2")),
            "{\"error\":\"" + std::string(kUnreadableLeaseCalls) + "\"}");
}

TEST_F(ToolAdmissionTest, StoppedExecutorsStillReleaseAndRetiredScopesAreRefused) {
  ASSERT_EQ(send(guard(kScopeA, "c1")), R"({"allowed":true})");
  stopped_ = true;
  // Stopping blocks new calls but not releases. If it blocked both, "c1" could not be given back
  // and would keep the workspace from other writers.
  EXPECT_EQ(send(guard(kScopeA, "c2")), R"({"error":"This workflow request was stopped"})");
  EXPECT_EQ(send(release(kScopeA, "c1")), R"({"allowed":true})");
  EXPECT_EQ(active_leases(), 0);

  stopped_ = false;
  ASSERT_EQ(send(guard(kScopeA, "c3")), R"({"allowed":true})");
  // "c3" is never released; retiring its scope frees the lease instead. The scope stays closed
  // afterwards, while kScopeB can take the workspace at once.
  ASSERT_TRUE(retire_workflow_scope(context_.database_path, "s1", kScopeA));
  EXPECT_EQ(active_leases(), 0);
  EXPECT_EQ(send(guard(kScopeA, "c4")), "{\"error\":\"" + std::string(kExecutorRetired) + "\"}");
  EXPECT_EQ(send(guard(kScopeB, "d1")), R"({"allowed":true})");
}

TEST_F(ToolAdmissionTest, AJudgeIsCheckedAndAnsweredWithoutAClassifier) {
  auto judge = [&](Json extra) {
    Json payload{{"quorvel", "workflow"}, {"v", 1}, {"op", "judge"}, {"set", "reader"}};
    // update overwrites keys that are already there, so a caller can replace the default "reader"
    // set, as the last case does.
    payload.update(extra);
    return send(payload);
  };
  // 64,000 bytes of state text are asked; one more is refused.
  EXPECT_EQ(judge({{"state", std::string(63'998, 's')}}), R"({"answers":null,"decision":null})");
  EXPECT_EQ(judge({{"state", std::string(63'999, 's')}}),
            "{\"error\":\"" + std::string(kJudgeStateTooLarge) + "\"}");
  const Json questions{{"q", {{"type", "noul"}, {"instructions", "Done?"}}}};
  EXPECT_EQ(judge({{"set", "reader_judge"}, {"branch", "b1"}, {"questions", questions}}),
            "{\"error\":\"" + std::string(store::kNoLiveReader) + "\"}");
}

TEST_F(ToolAdmissionTest, ARunHoldingTheCheckoutAdmitsOnlyWhatItsWriteCheckAllows) {
  // The runs must carry the same key that the handler works out for this checkout; with another
  // key they would not hold it, and the guards below would take the ordinary lease path.
  const auto key = resolve_workspace_key("s1", checkout_.string(), false);
  ASSERT_TRUE(key) << key.error().chain();
  auto store = store::open_workflow_store(context_.database_path, store::current_host_epoch());
  ASSERT_TRUE(store);
  WorkflowRun writer = sample_run("w1", "s1", *key);
  // The worker stage is what lets "w1-a1", the sample's attempt, write at all.
  writer.attempts.back().stage = WorkflowStage::worker;
  WorkflowRun analysis = sample_run("an1", "s1", *key);
  analysis.analysis = true;
  for (const auto* run : {&analysis, &writer}) {
    ASSERT_TRUE(store::insert_new_run(*store, {*serialize_workflow_run(*run), std::nullopt}));
  }
  auto with_execution = [](Json payload, const char* execution) {
    payload["executionId"] = execution;
    return payload;
  };
  const auto error = [](std::string_view sentence) {
    return "{\"error\":\"" + std::string(sentence) + "\"}";
  };
  EXPECT_EQ(send(guard(kScopeA, "c1")), error(kOnlyActiveExecution));
  EXPECT_EQ(send(with_execution(guard(kScopeA, "c2"), "w1-a1")), R"({"allowed":true})");
  // Being the active execution is not enough: the path is checked as well, and this one climbs out
  // of the checkout.
  EXPECT_EQ(
      send(with_execution(guard(kScopeA, "c3", "write", {{"path", "../elsewhere.txt"}}), "w1-a1")),
      error(kWriteEscapes));
  EXPECT_EQ(active_leases(), 0) << "the run's own calls take no lease";

  // Once the writer has ended, the analysis's own executions still may not write.
  ASSERT_TRUE(store::transition_run(*store, "w1", "s1", [](Json& run) -> Result<void> {
    run["status"] = "completed";
    run["attempts"][0]["status"] = "completed";
    return ok();
  }));
  EXPECT_EQ(send(with_execution(guard(kScopeA, "c4"), "an1-a1")), error(kAnalysisCannotWrite));
  // The same execution as "c2", now with no run holding the checkout: it goes through the lease
  // like any other writer, so the count rises to 1 where "c2" had left it at 0.
  EXPECT_EQ(send(with_execution(guard(kScopeA, "c5"), "w1-a1")), R"({"allowed":true})");
  EXPECT_EQ(active_leases(), 1);
  // The call admitted under the run ("c2") was never released; it holds
  // nothing back once the lease taken since is released.
  EXPECT_EQ(send(with_execution(release(kScopeA, "c5"), "w1-a1")), R"({"allowed":true})");
  EXPECT_EQ(active_leases(), 0);
  EXPECT_TRUE(store::insert_new_run(
      *store, {*serialize_workflow_run(sample_run("w2", "s1", *key)), std::nullopt}));
}

// A read-only seat (an attempt at any stage but worker, or a branch of any
// attempt) reads workspace memory but may not write or append to it; the
// worker seat, executions of no run and the session's own agent may.
TEST_F(ToolAdmissionTest, MemoryWritesOfReadOnlySeatsAreRefused) {
  auto store = store::open_workflow_store(context_.database_path, store::current_host_epoch());
  ASSERT_TRUE(store);
  // The run sits on another workspace, so it does not hold this checkout. The refusals below come
  // from the seat that the execution ID belongs to.
  WorkflowRun run = sample_run("r1", "s1", "other-workspace");
  WorkflowAttempt worker = sample_attempt("r1-w", WorkflowStage::worker);
  worker.branches.emplace_back().id = "r1-w-b1";
  run.attempts.push_back(std::move(worker));
  ASSERT_TRUE(store::insert_new_run(*store, {*serialize_workflow_run(run), std::nullopt}));
  ASSERT_EQ(run.attempts.front().id, "r1-a1");

  const std::string refused =
      R"({"error":"A read-only workflow seat reads memory but does not save or append to it."})";
  // An admitted memory write is answered as read-only too: it takes no workspace lease, which is
  // why nothing is released here and the count still ends at 0.
  const std::string read_only = R"({"allowed":true,"readOnly":true})";
  struct Case {
    const char* operation;
    std::optional<std::string> execution;
    std::string reply;
  } cases[] = {
      {"write", "r1-a1", refused},     {"append", "r1-a1", refused},
      {"write", "r1-w-b1", refused},   {"read", "r1-a1", read_only},
      {"write", "r1-w", read_only},    {"append", "r1-w", read_only},
      {"write", "t-other", read_only}, {"write", std::nullopt, read_only},
  };
  for (const auto& c : cases) {
    Json payload =
        guard(kScopeA, "m1", "workspace_memory",
              Json{{"operation", c.operation}, {"scope", "workspace"}, {"content", "x"}});
    if (c.execution) payload["executionId"] = *c.execution;
    EXPECT_EQ(send(payload), c.reply) << c.operation << " " << c.execution.value_or("(none)");
  }
  EXPECT_EQ(active_leases(), 0);
}

TEST(ReaderAsks, EachReaderOfARunMayAskFortyTimes) {
  // Forty asks pass and the forty-first is refused. Nothing here resets the count, so another test
  // in this process asking as "run-a" and "b1" would find it used up.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(count_reader_classifier_ask("run-a", "b1")) << i;
  auto refused = count_reader_classifier_ask("run-a", "b1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "This reader has asked the classifier 40 times in this run; report from what it has "
            "read");
  // The count belongs to run and reader together: changing either one starts a fresh count.
  EXPECT_TRUE(count_reader_classifier_ask("run-a", "b2"));
  EXPECT_TRUE(count_reader_classifier_ask("run-b", "b1"));
}

}  // namespace
}  // namespace quorvel::workflow
