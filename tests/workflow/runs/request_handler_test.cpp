// The request handler on a real store file: the order of its refusals, the
// run checks, "pulse" and "detach", the per-run turns, and the reply forms.
// The engine-backed operations are a recording fake.
#include "workflow/runs/request_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "workflow/records/sample_run.h"
#include "workflow/runs/workflow_turns.h"
#include "workflow/runs/workspace_key.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow {
namespace {
namespace fs = std::filesystem;

// The operations share one path: record() notes the name and answers with it, so a test can tell
// from calls which operation was reached and in what order.
class FakeOperations : public WorkflowOperations {
 public:
  std::vector<std::string> calls;
  std::function<void()> during_next;
  std::mutex mutex;

  Result<Reply> record(std::string name) {
    // Two threads may arrive here at once in the turn test. The reply is built from calls.back()
    // under the same lock, so it cannot pick up the other thread's entry.
    std::lock_guard lock(mutex);
    calls.push_back(std::move(name));
    return Reply{{"fake", calls.back()}};
  }
  Result<Reply> start(const RoutedRequest&) override { return record("start"); }
  Result<Reply> next(const RoutedRequest&, WorkflowRun) override {
    // Runs before record() and therefore outside the mutex. Inside it, the fake's own lock would
    // keep two calls apart, and the turn test would pass without the handler doing anything.
    if (during_next) during_next();
    return record("next");
  }
  Result<Reply> resume(const RoutedRequest&, WorkflowRun) override { return record("resume"); }
  Result<Reply> probe(const RoutedRequest&, const WorkflowRun&) override { return record("probe"); }
  Result<Reply> trace(const RoutedRequest&) override { return record("trace"); }
  Result<Reply> judge(const RoutedRequest&) override { return record("judge"); }
  // One method serves two operations, so the name is taken from the request to keep guard and
  // release apart in calls.
  Result<Reply> guard_or_release(const RoutedRequest& request) override {
    return record(request.operation);
  }
  // Returns nothing to the handler, but it still leaves "flush" in calls, so tests that compare
  // the whole list have to allow for it.
  void flush_judgement_writes() override { record("flush"); }
};

// The leading :: is needed, since a plain testing in this namespace finds quorvel::testing, where
// TempDir lives, before gtest's own.
class WorkflowRequests : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Members are initialized in the order they are declared, so dir_ must stay above this line.
  fs::path checkout_ = dir_ / "checkout";
  WorkflowRequestContext context_;
  FakeOperations operations_;
  bool cleanup_unconfirmed_ = false;
  bool stopped_ = false;

  void SetUp() override {
    fs::create_directories(checkout_);
    context_.database_path = dir_ / "runtime.sqlite";
    context_.session_id = "s1";
    context_.working_directory = checkout_.string();
    // The lambdas read the two flags when the handler calls them, so a test can change the
    // executor's state between two requests without building a new context.
    context_.executor = ExecutorView{
        [this] { return stopped_; },
        [this]() -> Result<void> {
          if (cleanup_unconfirmed_) {
            return fail(
                "Shell cleanup could not be confirmed. Stop the executor before releasing workflow "
                "ownership.");
          }
          return ok();
        }};
    // The run must hold the canonical path, because that is the form a workspace key takes. The
    // directory has to exist by now, as canonical() throws for a missing path, and a temporary
    // directory may itself lie behind a symlink.
    WorkflowRun run = sample_run("r1", "s1", fs::canonical(checkout_).string());
    run.driver = "d1";
    auto value = serialize_workflow_run(run);
    ASSERT_TRUE(value);
    auto store = store::open_workflow_store(context_.database_path, store::current_host_epoch());
    ASSERT_TRUE(store) << store.error().chain();
    ASSERT_TRUE(store::insert_new_run(*store, {*value, std::nullopt}));
    // Same session and driver as r1, so the workspace is the one check left that can refuse it.
    WorkflowRun elsewhere = sample_run("r2", "s1", "/elsewhere");
    elsewhere.driver = "d1";
    ASSERT_TRUE(store::insert_new_run(*store, {*serialize_workflow_run(elsewhere), std::nullopt}));
  }

  // A request that passes the checks as it stands. Tests spoil one part at a time, so the refusal
  // can be traced to that part.
  Json request(std::string op) {
    return Json{{"quorvel", "workflow"}, {"v", 1}, {"op", op}, {"driver", "d1"}, {"runId", "r1"}};
  }
  Result<Reply> send(const Json& payload) {
    return handle_workflow_request(context_, payload, operations_);
  }
  // A failed ASSERT in a helper leaves the helper and not the test, which then goes on with its
  // failure recorded.
  void sql(const std::string& text) {
    auto store = store::open_workflow_store(context_.database_path, store::current_host_epoch());
    ASSERT_TRUE(store && store->connection.execute(text));
  }
};

TEST_F(WorkflowRequests, RefusalsComeInTheRoutingOrder) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string expected;
  };
  // Rows with two faults fix the order: a missing op wins over version 2, and a missing run ID
  // over an unknown op. The driver limit is tested from both sides: 201 bytes count as no
  // identity, while 200 bytes are read and then fail as a different driver.
  const Case cases[] = {
      {"no op, bad version",
       [](Json& r) {
         r.erase("op");
         r["v"] = 2;
       },
       "missing workflow operation"},
      {"op not text", [](Json& r) { r["op"] = 3; }, "missing workflow operation"},
      {"version 2", [](Json& r) { r["v"] = 2; }, "Unsupported workflow protocol version"},
      {"version 1.0", [](Json& r) { r["v"] = 1.0; }, "Unsupported workflow protocol version"},
      {"version text", [](Json& r) { r["v"] = "1"; }, "Unsupported workflow protocol version"},
      {"no version", [](Json& r) { r.erase("v"); }, "Unsupported workflow protocol version"},
      {"no driver", [](Json& r) { r.erase("driver"); }, "missing executor identity"},
      {"driver too long", [](Json& r) { r["driver"] = std::string(201, 'd'); },
       "missing executor identity"},
      {"empty driver", [](Json& r) { r["driver"] = ""; }, "missing executor identity"},
      {"no run id", [](Json& r) { r.erase("runId"); }, "missing run ID"},
      {"unknown op without run",
       [](Json& r) {
         r["op"] = "dance";
         r.erase("runId");
       },
       "missing run ID"},
      {"unknown op", [](Json& r) { r["op"] = "dance"; }, "Unknown workflow operation"},
      {"other driver", [](Json& r) { r["driver"] = "d2"; }, "Executor has been replaced"},
      {"driver of 200 bytes is read", [](Json& r) { r["driver"] = std::string(200, 'd'); },
       "Executor has been replaced"},
      {"other session's run", [](Json& r) { r["runId"] = "nope"; },
       "Workflow does not belong to this session"},
      {"other workspace", [](Json& r) { r["runId"] = "r2"; },
       "Workflow belongs to a different workspace; it cannot resume in this task's current "
       "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json payload = request("next");
    c.change(payload);
    auto reply = send(payload);
    ASSERT_FALSE(reply) << reply->dump();
    EXPECT_EQ(reply.error().text(), c.expected);
  }
  // Counts "next" alone instead of asking for an empty list, since a flush may be recorded without
  // an operation having run.
  EXPECT_EQ(std::count(operations_.calls.begin(), operations_.calls.end(), "next"), 0);
}

TEST_F(WorkflowRequests, ExecutorStateGatesOnlyTheOperationsItNames) {
  cleanup_unconfirmed_ = true;
  auto next = send(request("next"));
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().text().starts_with("Shell cleanup could not be confirmed"));
  auto pulse = send(request("pulse"));
  ASSERT_TRUE(pulse) << pulse.error().text();
  EXPECT_EQ(pulse->dump(), R"({"status":"running"})");
  EXPECT_TRUE(send(request("trace")));

  // The first flag is cleared so that the refusals below can come from the stop alone. A stopped
  // executor still gets next and release through, while unconfirmed cleanup is what holds next
  // back above.
  cleanup_unconfirmed_ = false;
  stopped_ = true;
  for (const char* op : {"start", "resume", "guard"}) {
    auto refused = send(request(op));
    ASSERT_FALSE(refused) << op;
    EXPECT_EQ(refused.error().text(), kRequestStopped);
  }
  EXPECT_TRUE(send(request("next")));
  EXPECT_TRUE(send(request("release")));
}

TEST_F(WorkflowRequests, RetiredExecutorsAreRefusedAfterTheEarlyRoutes) {
  sql("INSERT INTO retired_scopes VALUES ('s1','scope-a')");
  Json payload = request("next");
  payload["scopeId"] = "scope-a";
  auto refused = send(payload);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kExecutorRetired);
  payload["op"] = "guard";  // admission checks retirement itself
  EXPECT_TRUE(send(payload));
  payload["op"] = "next";
  payload["scopeId"] = "scope-b";
  EXPECT_TRUE(send(payload));

  // The fence is for the session, so the start request is refused although it names no scopeId,
  // unlike the retired scope above, which stops matching requests alone.
  sql("INSERT INTO session_fences VALUES ('s1',4,1)");
  auto fenced = send(request("start"));
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().text(), kExecutorRetired);
}

TEST_F(WorkflowRequests, RoutesEachOperationWithItsChecks) {
  Json other_driver = request("resume");
  other_driver["driver"] = "d2";  // a new driver may adopt the run
  ASSERT_TRUE(send(other_driver));
  ASSERT_TRUE(send(request("probe")));
  Json start = request("start");
  // A start has no run to name yet. The run ID that "next" must carry is not asked for here.
  start.erase("runId");
  ASSERT_TRUE(send(start));
  ASSERT_TRUE(send(request("judge")));
  // The full list is compared, so the place of the flush counts: it comes once, ahead of the
  // resume, and the three later operations add none.
  EXPECT_EQ(operations_.calls,
            (std::vector<std::string>{"flush", "resume", "probe", "start", "judge"}));
}

TEST_F(WorkflowRequests, PulseRefusesAQuarantinedRunAndDetachInterruptsIt) {
  auto detached = send(request("detach"));
  ASSERT_TRUE(detached) << detached.error().text();
  EXPECT_EQ(detached->dump(), R"({"recorded":true})");
  auto pulse = send(request("pulse"));
  ASSERT_TRUE(pulse);
  // Detaching does not end the run. It leaves it in needs_reconciliation, and a pulse from the
  // same driver is still answered.
  EXPECT_EQ((*pulse)["status"], "needs_reconciliation");

  // The quarantine entry is added beside the stored run, which stays in place, so the entry alone
  // must cause the refusal. Pulse and next word it differently, and both sentences are checked.
  sql("INSERT INTO corrupt_records VALUES ('runs','r1','{}','broken',1)");
  auto quarantined = send(request("pulse"));
  ASSERT_FALSE(quarantined);
  EXPECT_EQ(quarantined.error().text(), kPulseQuarantined);
  auto next = send(request("next"));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(),
            "Workflow record is quarantined; its original evidence is preserved");
}

TEST_F(WorkflowRequests, TwoNextsOfOneRunTakeTurns) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  operations_.during_next = [&] {
    const int now = ++inside;
    most = std::max(most.load(), now);
    // Keeps the first call inside long enough for the second to arrive. Without turns both would
    // be counted together and most would reach 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --inside;
  };
  // launch::async forces separate threads. With the default policy the calls could be deferred and
  // run one after the other in get(), which would pass without any turns being taken.
  auto first = std::async(std::launch::async, [&] { return send(request("next")); });
  auto second = std::async(std::launch::async, [&] { return send(request("next")); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(most.load(), 1);
  // Both calls have finished, so nothing may remain of the run's turn. An entry left behind would
  // add up with the number of runs.
  EXPECT_EQ(live_workflow_turns(), 0u);
}

TEST(WorkflowReplies, FormsAreExact) {
  EXPECT_EQ(declined_start_reply(),
            R"({"status":"declined","runId":null,"reason":"No workflow is set up for this model; )"
            R"(answer directly with your own tools. Nothing was started.","recorded":false})");
  EXPECT_EQ(workflow_reply_text(fail("missing run ID")), R"({"error":"missing run ID"})");
  // The reply keeps the order in which keys were set. Sorted keys would put revision first, so the
  // text below also fixes that order.
  Reply run_reply;
  run_reply["runId"] = "r1";
  run_reply["status"] = "running";
  run_reply["revision"] = 3;
  EXPECT_EQ(workflow_reply_text(run_reply), R"({"runId":"r1","status":"running","revision":3})");
  // The value is itself JSON text sent as a string, so its quotes arrive escaped and the receiver
  // has to parse it a second time.
  EXPECT_EQ(extension_ui_response_line("7", R"({"x":1})"),
            R"({"type":"extension_ui_response","id":"7","value":"{\"x\":1}"})");
}

TEST(WorkflowWorkspaceKey, SameCheckoutGivesOneKey) {
  testing::TempDir dir;
  const fs::path repo = dir / "repo";
  fs::create_directories(repo / "src");
  quorvel::testing::git(repo, {"init", "-q"});
  fs::create_symlink(repo / "src", dir / "link");
  fs::create_directories(dir / "plain");
  const std::string key = fs::canonical(repo).string();
  struct Case {
    std::string directory;
    std::string expected;
  };
  // A subfolder, a trailing slash and a symlink into src all lead to the repository root. The
  // plain directory falls back to its own canonical path, which holds as long as the temporary
  // directory is not inside another repository.
  const Case cases[] = {
      {repo.string(), key},
      {(repo / "src").string(), key},
      {repo.string() + "/", key},
      {(dir / "link").string(), key},
      {(dir / "plain").string(), fs::canonical(dir / "plain").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    auto resolved = resolve_workspace_key("s", c.directory, false);
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_EQ(*resolved, c.expected);
  }
  EXPECT_FALSE(resolve_workspace_key("s", (dir / "missing").string(), false));
  // With the last argument true the key comes from the session ID, so a directory that does not
  // exist is no error here, though it fails on the line above.
  EXPECT_EQ(*resolve_workspace_key("abc", (dir / "missing").string(), true), "sandbox:abc");
}

TEST(WorkflowWorkspaceKey, CacheIsClearedWholeWhenFull) {
  testing::TempDir dir;
  const fs::path repo = dir / "repo";
  // Runs in the parent directory because repo does not exist yet; git init creates it.
  quorvel::testing::git(dir.path(), {"init", "-q", repo.string()});
  // The <= gives one directory more than the limit, so the cache must overflow at least once
  // whatever it held before. The checks below use bounds and no exact size for the same reason.
  for (std::size_t i = 0; i <= kWorkspaceKeyCacheLimit; ++i) {
    const fs::path sub = repo / std::to_string(i);
    fs::create_directories(sub);
    ASSERT_TRUE(resolve_workspace_key("s", sub.string(), false));
  }
  EXPECT_LE(workspace_key_cache_size(), kWorkspaceKeyCacheLimit);
  EXPECT_GE(workspace_key_cache_size(), 1u);
}

}  // namespace
}  // namespace quorvel::workflow
