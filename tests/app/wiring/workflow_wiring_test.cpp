// The workflow wiring: the roster read from "workflows.json", and the hooks
// the harness calls when a child's loop ends, on a real store file below
// the application's data folder.
#include "app/workflow_wiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/dispatch.h"
#include "base/json_codec.h"
#include "harness/agent_files.h"
#include "harness/workflow_hooks.h"
#include "platform/shell/null/null_app.h"
#include "session/session_manager.h"
#include "store/session_index.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/records/sample_run.h"
#include "workflow/runs/launch_registry.h"
#include "workflow/runs/pi_preflight.h"
#include "workflow/runs/run_loading.h"
#include "workflow/runs/workspace_key.h"
#include "workflow/stages/artifact_inspection.h"
#include "workflow/stages/preflight.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::app {
namespace {

using quorvel::testing::TempDir;
using quorvel::testing::write_file;

workflow::WorkflowSpec spec_on(std::string name, std::string provider, std::string model) {
  auto spec = workflow::sample_spec(std::move(name));
  spec.title = spec.name + " title";
  spec.root.provider = std::move(provider);
  spec.root.model = std::move(model);
  return spec;
}

std::vector<std::string> names_of(const std::vector<workflow::WorkflowSpec>& specs) {
  std::vector<std::string> names;
  for (const auto& spec : specs) names.push_back(spec.name);
  return names;
}

// The roster is the engine's: built-ins first, the user's definitions merged
// over them, and the start from the model's tool finds what arms on the
// session's model.
TEST(WorkflowWiring, TheRosterArmsTheBuiltInsAndTheUsersDefinitionsOnTheirRoots) {
  TempDir dir;
  const auto skills = dir / "skills";
  auto fresh = load_workflow_roster(dir.path(), skills);
  ASSERT_TRUE(fresh) << fresh.error().chain();
  ASSERT_EQ(fresh->size(), 2u);
  EXPECT_EQ((*fresh)[0].spec.name, "default");
  EXPECT_TRUE((*fresh)[0].armed);
  EXPECT_EQ((*fresh)[1].spec.name, "triage");
  EXPECT_FALSE((*fresh)[1].armed);  // the fact-gated triage never holds a root
  EXPECT_EQ((*fresh)[0].skill_path, (skills / "quorvel-default" / "SKILL.md").string());

  write_file(dir / "workflows.json", R"({"workflows":[)" +
                                         json::write(spec_on("mine", "mock", "mock-model")) + "," +
                                         json::write(spec_on("quiet", "other", "m")) + "," +
                                         json::write(spec_on("second", "mock", "mock-model")) +
                                         R"(,{"name":3}],"off":["quiet"]})");
  auto roster = load_workflow_roster(dir.path(), skills);
  ASSERT_TRUE(roster) << roster.error().chain();
  ASSERT_EQ(roster->size(), 5u);  // the unreadable one is left out
  const auto runs = runs_roster(*roster);
  struct Case {
    std::string name;
    bool enabled;
    bool armed;
  };
  const std::vector<Case> cases{{"default", true, true},
                                {"triage", true, false},
                                {"mine", true, true},
                                {"quiet", false, false},
                                {"second", true, false}};  // "mine" holds its root first
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    EXPECT_EQ(runs[k].spec.name, cases[k].name);
    EXPECT_EQ(runs[k].enabled, cases[k].enabled);
    EXPECT_EQ(runs[k].armed, cases[k].armed);
  }
  EXPECT_EQ(names_of(workflow::armed_workflows_for_model(runs, "mock/mock-model")),
            std::vector<std::string>{"mine"});
  EXPECT_EQ(names_of(workflow::armed_workflows_for_model(runs, "zuf/deepseek-v4.1-flash")),
            std::vector<std::string>{"default"});
  EXPECT_TRUE(workflow::armed_workflows_for_model(runs, "other/m").empty());
  EXPECT_TRUE(workflow::armed_workflows_for_model(runs, std::nullopt).empty());
  // A start the user asked for may use every switched-on workflow.
  EXPECT_EQ(names_of(workflow::runnable_workflows(runs)),
            (std::vector<std::string>{"default", "triage", "mine", "second"}));

  // A user's copy of a built-in takes its place and its root.
  write_file(dir / "workflows.json",
             R"({"workflows":[)" + json::write(spec_on("default", "mock", "mock-model")) + "]}");
  roster = load_workflow_roster(dir.path(), skills);
  ASSERT_TRUE(roster) << roster.error().chain();
  EXPECT_EQ(names_of(workflow::armed_workflows_for_model(runs_roster(*roster), "mock/mock-model")),
            std::vector<std::string>{"default"});
  EXPECT_TRUE(
      workflow::armed_workflows_for_model(runs_roster(*roster), "zuf/deepseek-v4.1-flash").empty());

  write_file(dir / "workflows.json", "[");
  EXPECT_FALSE(load_workflow_roster(dir.path(), skills));
}

// A listed definition is the one the file stores, key for key: the
// interface sends it back to be saved.
TEST(WorkflowWiring, AListedDefinitionIsItsStoredForm) {
  const workflow::Seat fast{"mock", "fast-model", workflow::Effort::kHigh, true};
  auto full = spec_on("full", "mock", "mock-model");
  full.root.thinking = workflow::Effort::kMax;
  full.critic = fast;
  full.reviewers = {fast, workflow::Seat{"other", "r2", std::nullopt, false}};
  full.adjudicator = fast;
  full.escalate = fast;
  full.worker_ui = fast;
  full.worker_terminal = fast;
  full.second_judge = fast;
  for (const auto& spec : {spec_on("bare", "mock", "mock-model"), full}) {
    SCOPED_TRACE(spec.name);
    workflow::engine::WorkflowRosterEntry entry;
    entry.spec = spec;
    const auto listed = workflow::engine::roster_entry_json(entry);
    EXPECT_EQ(listed["spec"].dump(), json::write(spec));
    EXPECT_EQ(listed.begin().key(), "spec");
  }
}

TEST(WorkflowWiring, AChildsEndRetiresItsScopesAndLetsGoOfItsDriversRuns) {
  (void)testing::fresh_test_home({"orchestration"});
  const auto database = workflow::workflow_database_path();
  ASSERT_TRUE(database) << database.error().chain();
  workflow::WorkflowRun run = workflow::sample_run("r1", "s1", "/w");
  run.driver = "d1";
  run.attempts.back().status = "running";
  {
    auto store =
        workflow::store::open_workflow_store(*database, workflow::store::current_host_epoch());
    ASSERT_TRUE(store) << store.error().chain();
    ASSERT_TRUE(workflow::store::insert_new_run(
        *store, {*workflow::serialize_workflow_run(run), std::nullopt}));
  }
  shell::NullApp app(shell::ShellSettings{});
  std::vector<std::string> changed;
  app.listen("workflow_changed", [&](const shell::Json& payload) { changed.push_back(payload); });
  install_workflow_wiring(app);
  const auto hooks = harness::workflow_hooks();
  ASSERT_TRUE(hooks->retire_workflow_scope("s1", "scope-1"));
  ASSERT_TRUE(hooks->disconnect_workflow_executor("s1", "d1"));
  hooks->workflow_changed("s1");
  EXPECT_EQ(changed, std::vector<std::string>{"s1"});
  EXPECT_EQ(hooks->gate_script(), workflow::stages::workflow_gate_script());

  auto store =
      workflow::store::open_workflow_store(*database, workflow::store::current_host_epoch());
  auto value = workflow::store::load_session_run(*store, "r1", "s1", false);
  ASSERT_TRUE(value) << value.error().chain();
  EXPECT_EQ((*value)["status"], "needs_reconciliation");
  auto retired = store->connection.prepare(
      "SELECT COUNT(*) FROM retired_scopes WHERE session='s1' AND scope='scope-1'");
  ASSERT_TRUE(retired && retired->step());
  EXPECT_EQ(retired->column_int(0), 1);
  harness::install_workflow_hooks({});
}

// The workflows in force that a launch reads name the model of every seat
// they hold, not only the root's: a cloud task's agent is given them all.
TEST(WorkflowWiring, TheWorkflowsInForceNameEverySeatsModel) {
  const auto& home = testing::fresh_test_home({"orchestration"});
  auto spec = spec_on("seated", "mock", "mock-model");
  spec.plan.provider = "mock";
  spec.plan.model = "planner";
  std::filesystem::create_directories(harness::orchestration_dir(home));
  write_file(harness::orchestration_dir(home) / "workflows.json",
             R"({"workflows":[)" + json::write(spec) + "]}");
  shell::NullApp app(shell::ShellSettings{});
  install_workflow_wiring(app);
  const auto seats = harness::workflow_hooks()->workflows_in_force();
  harness::install_workflow_hooks({});
  std::filesystem::remove(harness::orchestration_dir(home) / "workflows.json");
  const auto seated = std::find_if(seats.begin(), seats.end(),
                                   [](const auto& seat) { return seat.name == "seated"; });
  ASSERT_NE(seated, seats.end());
  EXPECT_EQ(seated->reference(), "mock/mock-model");
  const std::pair<std::string, std::string> planner{"mock", "planner"};
  EXPECT_NE(std::find(seated->seat_models.begin(), seated->seat_models.end(), planner),
            seated->seat_models.end());
}

// The preflight fits a seat's thinking to the application's catalogue, a
// custom provider's own levels included, not only to what the agent last
// listed: with no listing cached yet, an "xhigh" seat on a model that offers
// low and medium runs at medium.
TEST(WorkflowWiring, ThePreflightFitsThinkingToACustomProvidersOwnLevels) {
  const auto& home = testing::fresh_test_home({"providers.json"});
  write_file(home / "providers.json",
             R"({"providers":{"house":{"api":"openai-completions",)"
             R"("baseUrl":"http://127.0.0.1:9","apiKey":"k","enabled":true,)"
             R"("models":[{"id":"m1","efforts":["low","medium"]}]}}})");
  shell::NullApp app(shell::ShellSettings{});
  install_workflow_wiring(app);
  // The agent answers the catalogue question; the rest is the wired preflight.
  class Agent final : public workflow::stages::PreflightServices {
   public:
    explicit Agent(std::shared_ptr<workflow::stages::PreflightServices> wired)
        : wired_(std::move(wired)) {}
    Result<nlohmann::json> rpc_call(std::string_view, const nlohmann::json&) override {
      return nlohmann::json{{"models", {{{"provider", "house"}, {"id", "m1"}}}}};
    }
    Result<nlohmann::json> lend_sign_in(std::string_view provider) override {
      return wired_->lend_sign_in(provider);
    }
    workflow::stages::SignInFailureKind sign_in_failure_kind(const Error& error) override {
      return wired_->sign_in_failure_kind(error);
    }
    std::string refreshed_provider_label(std::string_view provider) override {
      return wired_->refreshed_provider_label(provider);
    }
    std::string provider_display_name(std::string_view provider) override {
      return wired_->provider_display_name(provider);
    }
    std::vector<workflow::stages::CatalogueRow> model_catalogue() override {
      return wired_->model_catalogue();
    }

   private:
    std::shared_ptr<workflow::stages::PreflightServices> wired_;
  } agent(workflow::pi_preflight_services(nullptr));
  auto spec = spec_on("fitted", "house", "m1");
  spec.plan = spec.worker = spec.retry = spec.judge = spec.root;
  spec.worker.thinking = workflow::Effort::kXhigh;
  spec.root.thinking = workflow::Effort::kMedium;
  const auto fitted = workflow::stages::preflight_workflow_models(&agent, spec, false);
  std::filesystem::remove(home / "providers.json");
  ASSERT_TRUE(fitted) << fitted.error().chain();
  EXPECT_EQ(fitted->worker.thinking, workflow::Effort::kMedium);
  EXPECT_EQ(fitted->root.thinking, workflow::Effort::kMedium);
}

// A record another build stored with a receipt in its array form and names
// as single-key maps lists as the run it is, through the dispatched command,
// instead of being set aside as unreadable.
TEST(WorkflowWiring, ARunStoredInTheReadersOtherFormsListsThroughItsCommand) {
  (void)testing::fresh_test_home({"orchestration"});
  workflow::store::forget_setup_for_testing();  // its folder is gone: set it up again
  const auto database = workflow::workflow_database_path();
  ASSERT_TRUE(database) << database.error().chain();
  workflow::WorkflowRun run = workflow::sample_run("r1", "s1", "/w");
  run.attempts.back().status = "completed";
  run.status = workflow::WorkflowStatus::completed;
  {
    auto store =
        workflow::store::open_workflow_store(*database, workflow::store::current_host_epoch());
    ASSERT_TRUE(store) << store.error().chain();
    ASSERT_TRUE(workflow::store::insert_new_run(
        *store, {*workflow::serialize_workflow_run(run), std::nullopt}));
    auto row = store->connection.prepare("SELECT state FROM runs WHERE id='r1'");
    ASSERT_TRUE(row && row->step().value_or(false));
    nlohmann::json state = nlohmann::json::parse(row->column_text(0));
    ASSERT_TRUE(row->reset());  // the write below commits only once no read is open
    state["stage"] = {{"judge", nullptr}};
    state["evidence"]["gates"] = nlohmann::json::parse(
        R"([["r1-a1",{"verify":null},0,"route",1,"passed",null,null,"plan",[],[],[],0,)"
        R"({"high":null},[["rule",null,"why"]]]])");
    auto update = store->connection.prepare("UPDATE runs SET state=? WHERE id='r1'");
    ASSERT_TRUE(update);
    update->bind(1, state.dump());
    ASSERT_TRUE(update->run());
  }

  shell::ShellSettings settings;
  settings.command_handler = dispatch_command;
  shell::NullApp app(std::move(settings));
  auto listed = app.invoke_sync("workflow_runs", shell::Json{{"sessionId", "s1"}});
  ASSERT_TRUE(listed.ok) << listed.text;
  const auto reply = nlohmann::json::parse(listed.text);
  ASSERT_EQ(reply["runs"].size(), 1u);
  EXPECT_EQ(reply["runs"][0]["stage"], "judge") << reply.dump();
  auto store =
      workflow::store::open_workflow_store(*database, workflow::store::current_host_epoch());
  ASSERT_TRUE(store) << store.error().chain();
  EXPECT_EQ(store->connection.query_int("SELECT count(*) FROM corrupt_records").value_or(-1), 0);
}

// A finished run of the session's sandbox whose run gate passed: what a
// pull-request draft is made from.
workflow::WorkflowRun drafted_run(std::string id, std::string session) {
  workflow::WorkflowRun run =
      workflow::sample_run(std::move(id), session, std::string("sandbox:") + session);
  run.sandbox = true;
  run.attempts.back().status = "completed";
  run.status = workflow::WorkflowStatus::completed;
  workflow::GateReceipt gate;
  gate.attempt_id = run.attempts.back().id;
  gate.scope = workflow::GateScope::run;
  gate.outcome = workflow::GateOutcome::passed;
  run.evidence.gates = {gate};
  return run;
}

void store_run(const workflow::WorkflowRun& run) {
  const auto database = workflow::workflow_database_path();
  ASSERT_TRUE(database) << database.error().chain();
  auto store =
      workflow::store::open_workflow_store(*database, workflow::store::current_host_epoch());
  ASSERT_TRUE(store) << store.error().chain();
  auto inserted = workflow::store::insert_new_run(
      *store, {*workflow::serialize_workflow_run(run), std::nullopt});
  ASSERT_TRUE(inserted) << inserted.error().chain();
}

TEST(WorkflowWiring, APullRequestDraftWaitsForFinishedWorkAndAnExistingCheckout) {
  (void)testing::fresh_test_home({"orchestration"});
  workflow::store::forget_setup_for_testing();
  store_run(drafted_run("r1", "s1"));
  shell::ShellSettings settings;
  settings.command_handler = dispatch_command;
  shell::NullApp app(std::move(settings));
  const auto draft = [&](shell::Json args) {
    args["sessionId"] = "s1";
    args["paths"] = shell::Json::array();
    return app.invoke_sync("workflow_pr_draft", args);
  };

  auto drafted = draft(shell::Json::object());
  ASSERT_TRUE(drafted.ok) << drafted.text;
  EXPECT_EQ(nlohmann::json::parse(drafted.text)["runId"], "r1");
  {
    // A launch under way is active work, before its run is stored.
    auto launch = workflow::WorkflowLaunch::begin("s1");
    ASSERT_TRUE(launch);
    auto launching = draft(shell::Json::object());
    ASSERT_TRUE(launching.ok) << launching.text;
    EXPECT_EQ(launching.text, "null");
  }
  TempDir gone;
  const std::string removed = (gone / "removed").string();
  auto no_checkout = draft({{"cwd", removed}});
  ASSERT_TRUE(no_checkout.ok) << no_checkout.text;
  EXPECT_EQ(no_checkout.text, "null");
}

// A task's index row, added as the session manager adds it.
void index_session(std::string id, events::HarnessKind harness, std::string cwd) {
  auto& index = store::session_index();
  auto path = index.session_index_path();
  ASSERT_TRUE(path) << path.error().chain();
  store::SessionIndexItem item;
  item.session_id = std::move(id);
  item.harness = std::move(harness);
  item.cwd = std::move(cwd);
  auto locked = index.lock();
  auto rows = locked.cached_session_index(*path);
  ASSERT_TRUE(rows) << rows.error().chain();
  (*rows)->push_back(std::move(item));
  locked.mark_changed();
  locked.schedule_write_back();  // saved when the lock is let go
}

TEST(WorkflowWiring, ARunsListingNamesTheCheckoutsHolderOnlyForALocalTask) {
  (void)testing::fresh_test_home({"orchestration"});
  workflow::store::forget_setup_for_testing();
  // The index is the process's: what the other tests left in it comes back.
  auto path = store::session_index().session_index_path();
  ASSERT_TRUE(path) << path.error().chain();
  std::optional<std::string> before;
  if (std::filesystem::exists(*path)) before = testing::read_file(*path);
  TempDir dir;
  const std::string checkout = (dir / "checkout").string();
  std::filesystem::create_directories(checkout);
  const auto key = workflow::resolve_workspace_key("s0", checkout, false);
  ASSERT_TRUE(key) << key.error().chain();
  store_run(workflow::sample_run("held", "s0", *key));
  index_session("local", events::HarnessKind::pi(), checkout);
  index_session("boxed", events::HarnessKind::pi_sandbox(), checkout);
  shell::ShellSettings settings;
  settings.command_handler = dispatch_command;
  shell::NullApp app(std::move(settings));
  const auto owner = [&](const char* session) {
    auto listed = app.invoke_sync("workflow_runs", shell::Json{{"sessionId", session}});
    EXPECT_TRUE(listed.ok) << listed.text;
    return listed.ok ? nlohmann::json::parse(listed.text)["owner"] : nlohmann::json("failed");
  };
  EXPECT_EQ(owner("local")["runId"], "held");
  EXPECT_EQ(owner("local")["title"], "Task s0");
  EXPECT_TRUE(owner("boxed").is_null()) << "a sandboxed task works in its own sandbox";

  // An index that cannot be read is the listing's error, not a missing owner.
  write_file(*path, "{ not an index");
  auto unreadable = app.invoke_sync("workflow_runs", shell::Json{{"sessionId", "local"}});
  if (before) {
    write_file(*path, *before);
  } else {
    std::filesystem::remove(*path);
  }
  EXPECT_FALSE(unreadable.ok);
}

// A background judgement write, registered now and ended `after` later.
class QueuedJudgementWrite {
 public:
  explicit QueuedJudgementWrite(std::chrono::milliseconds after)
      : number_(workflow::intake::register_pending_write()), writer_([this, after] {
          std::this_thread::sleep_for(after);
          done_ = true;
          workflow::intake::release_pending_write(number_);
        }) {}
  ~QueuedJudgementWrite() { writer_.join(); }
  QueuedJudgementWrite(const QueuedJudgementWrite&) = delete;
  QueuedJudgementWrite& operator=(const QueuedJudgementWrite&) = delete;

  bool done() const { return done_; }

 private:
  const std::uint64_t number_;
  std::atomic<bool> done_ = false;
  std::thread writer_;
};

// Deleting a task through its command: the fence and the release go past a
// run whose evidence cannot be read (quarantined and deactivated, the task's
// stop cleared), and the release waits for the judgement writes already
// queued, so the released runs' judgements settle with them.
TEST(WorkflowWiring, DeletingATaskGoesPastAnUnreadableRunAfterTheQueuedJudgements) {
  (void)testing::fresh_test_home({"orchestration"});
  workflow::store::forget_setup_for_testing();
  TempDir dir;
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);  // any Trash stays here
  workflow::WorkflowRun run = workflow::sample_run("r1", "task-wf", "/w");
  run.attempts.back().status = "running";
  store_run(run);
  const auto database = workflow::workflow_database_path();
  ASSERT_TRUE(database) << database.error().chain();
  {
    auto store =
        workflow::store::open_workflow_store(*database, workflow::store::current_host_epoch());
    ASSERT_TRUE(store) << store.error().chain();
    ASSERT_TRUE(store->connection.execute(
        "UPDATE runs SET state=json_set(state,'$.baseline',json('{\"$object\":\"" +
        std::string(64, 'a') + "\"}')) WHERE id='r1'"));
    ASSERT_TRUE(store->connection.execute("INSERT INTO session_stops VALUES ('task-wf',1)"));
  }
  shell::ShellSettings settings;
  settings.command_handler = dispatch_command;
  shell::NullApp app(std::move(settings));
  session::SessionManagerOptions options;
  options.start_agent = [](const session::AgentStart&, harness::LocalAgentOptions)
      -> Result<std::shared_ptr<harness::LocalAgent>> { return fail("no agent here"); };
  app.manage(session::SessionManager::create(std::move(options)));

  // A judgement write still under way when the deletion starts.
  QueuedJudgementWrite write(std::chrono::seconds(1));
  auto deleted = app.invoke_sync("delete_session", shell::Json{{"sessionId", "task-wf"}});
  const bool waited = write.done();
  ASSERT_TRUE(deleted.ok) << deleted.text;
  EXPECT_TRUE(waited) << "the release went ahead of the queued judgement write";

  auto store =
      workflow::store::open_workflow_store(*database, workflow::store::current_host_epoch());
  ASSERT_TRUE(store) << store.error().chain();
  EXPECT_EQ(store->connection.query_int("SELECT active FROM runs WHERE id='r1'").value_or(-1), 0);
  EXPECT_EQ(store->connection.query_int("SELECT count(*) FROM corrupt_records WHERE key='r1'")
                .value_or(-1),
            1);
  EXPECT_EQ(store->connection.query_int("SELECT active FROM session_stops WHERE session='task-wf'")
                .value_or(-1),
            0);
}

// Both roads by which the harness lets go of runs (a child's end and a
// cloud agent's start without the run's driver) wait for the judgement
// writes already queued, so the runs' judgements settle with them.
TEST(WorkflowWiring, TheHarnessLetsGoOfRunsOnlyAfterTheQueuedJudgementWrites) {
  struct Road {
    const char* name;
    std::function<Result<void>(const harness::WorkflowHooks&)> let_go;
  };
  const Road roads[] = {
      {"a child's end",
       [](const harness::WorkflowHooks& hooks) {
         return hooks.disconnect_workflow_executor("s1", "d1");
       }},
      {"a cloud start",
       [](const harness::WorkflowHooks& hooks) {
         return hooks.recover_workflow_runs("s1", {"another driver"});
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    (void)testing::fresh_test_home({"orchestration"});
    workflow::store::forget_setup_for_testing();
    workflow::WorkflowRun run = workflow::sample_run("r1", "s1", "/w");
    run.driver = "d1";
    run.attempts.back().status = "running";
    store_run(run);
    shell::NullApp app(shell::ShellSettings{});
    install_workflow_wiring(app);

    QueuedJudgementWrite write(std::chrono::milliseconds(500));
    const auto released = road.let_go(*harness::workflow_hooks());
    const bool waited = write.done();
    harness::install_workflow_hooks({});
    ASSERT_TRUE(released) << released.error().chain();
    EXPECT_TRUE(waited) << "the runs were let go ahead of the queued judgement write";

    const auto database = workflow::workflow_database_path();
    ASSERT_TRUE(database) << database.error().chain();
    auto store =
        workflow::store::open_workflow_store(*database, workflow::store::current_host_epoch());
    ASSERT_TRUE(store) << store.error().chain();
    auto value = workflow::store::load_session_run(*store, "r1", "s1", false);
    ASSERT_TRUE(value) << value.error().chain();
    EXPECT_EQ((*value)["status"], "needs_reconciliation");
  }
}

}  // namespace
}  // namespace quorvel::app
