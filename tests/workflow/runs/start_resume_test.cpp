// "start", "resume" and "probe" through the request handler on a real store
// file and a real git checkout, with the gate script; the agent's model
// catalogue and the session's events are fakes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "../summaries/git_fixture.h"
#include "testing/temp_dir.h"
#include "workflow/records/sample_run.h"
#include "workflow/runs/host_operations.h"
#include "workflow/runs/new_run.h"
#include "workflow/runs/resume_answers.h"
#include "workflow/runs/start_input.h"
#include "workflow/store/lookups.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow {
namespace {
namespace fs = std::filesystem;
using testing_support::commit_all;
using testing_support::init_repository;

// An agent whose catalogue offers every seat model of the sample spec.
class Catalogue final : public stages::PreflightServices {
 public:
  bool fail_catalogue = false;
  Result<nlohmann::json> rpc_call(std::string_view, const nlohmann::json&) override {
    if (fail_catalogue) return fail("pi connection closed");
    return nlohmann::json{{"models", {{{"provider", "p"}, {"id", "m"}}}}};
  }
  Result<nlohmann::json> lend_sign_in(std::string_view) override { return fail("no"); }
  stages::SignInFailureKind sign_in_failure_kind(const Error&) override {
    return stages::SignInFailureKind::missing;
  }
  std::string refreshed_provider_label(std::string_view p) override { return std::string(p); }
  std::string provider_display_name(std::string_view p) override { return std::string(p); }
  std::vector<stages::CatalogueRow> model_catalogue() override { return {}; }
};

events::AgentEvent said(std::string text, std::string ts = "2030-01-01T00:00:00Z") {
  events::AgentEvent event;
  event.ts = std::move(ts);
  event.payload = events::payload::UserMessage{.text = std::move(text)};
  return event;
}

class StartResume : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path checkout_ = dir_ / "checkout";
  std::shared_ptr<Catalogue> catalogue_ = std::make_shared<Catalogue>();
  std::vector<events::AgentEvent> events_;
  std::vector<Json> asked_;  // what the classifier was given
  GoalReading reading_;
  std::function<void()> while_reading_;  // runs while the start inspects its goal

  void SetUp() override {
    init_repository(checkout_);
    testing::write_file(checkout_ / "a.txt", "one\n");
    commit_all(checkout_, "first");
  }

  WorkflowRequestContext context(std::string session = "s1") {
    WorkflowRequestContext context;
    context.database_path = dir_ / "runtime.sqlite";
    context.session_id = std::move(session);
    context.working_directory = checkout_.string();
    context.executor = ExecutorView{nullptr, nullptr, catalogue_};
    context.workflows = {sample_spec("default")};
    return context;
  }

  HostWorkflowOperations operations() {
    HostServices services = default_host_services();
    services.session_events =
        [this](const std::string&) -> Result<std::vector<events::AgentEvent>> { return events_; };
    services.session_title = [](const std::string& id) -> std::optional<std::string> {
      if (id == "s1") return std::string("Release prep");
      return std::nullopt;
    };
    services.check_switches = [] { return std::pair(true, true); };
    services.read_goal = [this](const RoutedRequest&, const std::string&, const Json& state) {
      asked_.push_back(state);
      if (while_reading_) while_reading_();
      return reading_;
    };
    return HostWorkflowOperations(std::move(services));
  }

  Result<Reply> send(const WorkflowRequestContext& context, Json payload) {
    payload["quorvel"] = "workflow";
    payload["v"] = 1;
    auto ops = operations();
    return handle_workflow_request(context, payload, ops);
  }
  Result<Reply> start(Json input, std::string driver = "d1", std::string session = "s1") {
    return send(context(session),
                {{"op", "start"}, {"driver", driver}, {"start", std::move(input)}});
  }

  std::int64_t runs() {
    auto store = store::open_workflow_store(dir_ / "runtime.sqlite", store::current_host_epoch());
    auto query = store->connection.prepare("SELECT COUNT(*) FROM runs");
    (void)query->step();
    return query->column_int(0);
  }
  WorkflowRun stored(const std::string& id, const std::string& session = "s1") {
    auto store = store::open_workflow_store(dir_ / "runtime.sqlite", store::current_host_epoch());
    auto value = store::load_session_run(*store, id, session, true);
    EXPECT_TRUE(value) << (value ? "" : value.error().chain());
    return *decode_workflow_run(*value);
  }
};

TEST_F(StartResume, AStartStoresItsRunOnceAndAnswersWithTheFirstTicket) {
  events_ = {
      said("please fix the parser, my key is sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789")};
  auto reply = start({{"goal", "Fix the parser"}});
  ASSERT_TRUE(reply) << reply.error().chain();
  EXPECT_EQ((*reply)["status"], "running");
  EXPECT_EQ((*reply)["ticket"]["stage"], "plan");
  const std::string id = (*reply)["runId"];
  const WorkflowRun run = stored(id);
  EXPECT_EQ(run.driver, "d1");
  EXPECT_EQ(run.attempts.size(), 1u);
  EXPECT_TRUE(run.project_checks);
  EXPECT_TRUE(run.route_decision.ends_with(kClassifierOffClause)) << run.route_decision;
  ASSERT_EQ(run.user_turns.size(), 1u);
  // The classifier never sees the credential; the run keeps the user's words.
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0]["goal"], "Fix the parser");
  const std::string turn = asked_[0]["user_turns"][0];
  EXPECT_EQ(turn.find("sk-ant-api03"), std::string::npos) << turn;
  EXPECT_NE(turn.find("please fix the parser"), std::string::npos);

  // The same driver again: the same run, nothing stored.
  auto again = start({{"goal", "Something else"}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["runId"], id);
  EXPECT_EQ(runs(), 1);

  // Another task on the same checkout is told who holds it.
  auto held = start({{"goal", "Fix it too"}}, "d2", "s2");
  ASSERT_FALSE(held);
  EXPECT_EQ(
      held.error().text(),
      "This checkout is reserved by the workflow \xE2\x80\x9C" + run.title +
          "\xE2\x80\x9D (default) in the task \xE2\x80\x9CRelease prep\xE2\x80\x9D, which is "
          "still running; last active moments ago. Open that task's runs in Workflows and finish "
          "or cancel the run, then send this request again.");
  EXPECT_EQ(runs(), 1);
  {
    // A holder whose title and workflow are no text still gets the sentence.
    auto store = store::open_workflow_store(dir_ / "runtime.sqlite", store::current_host_epoch());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->connection.execute(
        "UPDATE runs SET state=json_set(state,'$.title',5,'$.workflow',json('null'),'$.status',"
        "json('[]'))"));
  }
  auto untitled = start({{"goal", "Fix it too"}}, "d2", "s2");
  ASSERT_FALSE(untitled);
  EXPECT_TRUE(
      untitled.error().text().starts_with("This checkout is reserved by workflow " + id +
                                          " in the task \xE2\x80\x9CRelease prep\xE2\x80\x9D, "
                                          "which is still running"))
      << untitled.error().text();
  {
    auto store = store::open_workflow_store(dir_ / "runtime.sqlite", store::current_host_epoch());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->connection.execute("UPDATE runs SET state=json_set(state,'$.title','" +
                                          run.title +
                                          "','$.workflow','default','$.status','running')"));
  }

  // "probe" fingerprints the checkout, and the fingerprint follows its files.
  auto probe = [&] { return send(context(), {{"op", "probe"}, {"driver", "d1"}, {"runId", id}}); };
  auto before = probe();
  ASSERT_TRUE(before) << before.error().chain();
  ASSERT_TRUE((*before)["hash"].is_string());
  testing::write_file(checkout_ / "a.txt", "two\n");
  EXPECT_NE((*probe())["hash"], (*before)["hash"]);
}

TEST_F(StartResume, StartRefusalsComeInTheirOrderAndStoreNothing) {
  auto plan_mode = context();
  plan_mode.may_write = false;
  struct Case {
    const char* name;
    WorkflowRequestContext context;
    Json input;
    std::string sentence;
  };
  const Case cases[] = {
      {"extra key", context(), {{"goal", "Fix"}, {"runId", "r"}}, std::string(kStartTakesGoal)},
      {"blank goal", context(), {{"goal", "  "}, {"x", 1}}, std::string(kStartNeedsGoal)},
      {"plan mode before the goal", plan_mode, {{"goal", " "}}, std::string(kPlanModeAnalysisOnly)},
      {"unasked analysis",
       context(),
       {{"goal", "Look"}, {"analysis", true}},
       std::string(kUnrequestedAnalysis)},
      {"goal too long",
       context(),
       {{"goal", std::string(64'001, 'g')}},
       std::string(kUnboundedGoal)},
      {"unknown workflow",
       context(),
       {{"goal", "Fix"}, {"workflow", "review"}},
       "There is no workflow named \"review\" that can start. The workflows that can start are: "
       "default. Leave workflow out to run the default workflow."},
  };
  for (const auto& c : cases) {
    auto ops = operations();
    auto refused = handle_workflow_request(
        c.context,
        {{"quorvel", "workflow"}, {"v", 1}, {"op", "start"}, {"driver", "d1"}, {"start", c.input}},
        ops);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text(), c.sentence) << c.name;
  }
  catalogue_->fail_catalogue = true;
  auto no_models = start({{"goal", "Fix"}});
  ASSERT_FALSE(no_models);
  EXPECT_EQ(no_models.error().text(), stages::kCatalogueFailed);
  EXPECT_EQ(runs(), 0);
}

TEST_F(StartResume, AScopeRetiredWhileTheStartInspectsStoresNoRun) {
  constexpr const char* kScope = "0b6f1c9e-3c1d-4c5e-9a41-2f0c8e7d6a51";
  while_reading_ = [this, kScope] {
    auto store = store::open_workflow_store(dir_ / "runtime.sqlite", store::current_host_epoch());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->connection.execute(std::string("INSERT INTO retired_scopes VALUES ('s1','") +
                                          kScope + "')"));
  };
  auto refused = send(context(), {{"op", "start"},
                                  {"driver", "d1"},
                                  {"scopeId", kScope},
                                  {"start", {{"goal", "Fix the parser"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), store::kExecutorIsRetired);
  EXPECT_EQ(runs(), 0);
  // Another executor scope of the session still starts.
  while_reading_ = nullptr;
  auto started = send(context(), {{"op", "start"},
                                  {"driver", "d2"},
                                  {"scopeId", "7d2a9f40-1b8e-4f3a-8c6d-5e4b3a2c1d09"},
                                  {"start", {{"goal", "Fix the parser"}}}});
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(runs(), 1);
}

// The agent's binding closing marks its requests stopped without any stop
// row in the store: a start that was inspecting then stores nothing.
TEST_F(StartResume, AnAgentStoppedWhileItsStartInspectsStoresNoRun) {
  auto stopped = std::make_shared<bool>(false);
  WorkflowRequestContext stopping = context();
  stopping.executor->requests_stopped = [stopped] { return *stopped; };
  while_reading_ = [stopped] { *stopped = true; };
  auto refused = send(stopping, {{"op", "start"}, {"driver", "d1"}, {"start", {{"goal", "Fix"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kRequestStopped);
  EXPECT_EQ(runs(), 0);

  *stopped = false;
  while_reading_ = nullptr;
  auto started = send(stopping, {{"op", "start"}, {"driver", "d1"}, {"start", {{"goal", "Fix"}}}});
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(runs(), 1);
}

TEST_F(StartResume, AResumeIsAnsweredByTheRunsOwnDriverAndAdoptsOnlyWhenPending) {
  auto reply = start({{"goal", "Fix the parser"}});
  ASSERT_TRUE(reply) << reply.error().chain();
  const std::string id = (*reply)["runId"];
  auto resume = [&](std::string driver, Json extra = Json::object()) {
    Json payload{{"op", "resume"}, {"driver", std::move(driver)}, {"runId", id}};
    payload.update(extra);
    return send(context(), payload);
  };
  auto own = resume("d1");
  ASSERT_TRUE(own) << own.error().chain();
  EXPECT_EQ((*own)["ticket"]["id"], (*reply)["ticket"]["id"]);

  auto foreign = resume("d2");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), kAdoptFirst);

  // A run waiting for a new executor whose last attempt ended is taken up.
  {
    auto store = store::open_workflow_store(dir_ / "runtime.sqlite", store::current_host_epoch());
    ASSERT_TRUE(store::transition_run(*store, id, "s1", [](Json& value) -> Result<void> {
      value["adoptionPending"] = true;
      value["attempts"].back()["status"] = "cancelled";
      return ok();
    }));
  }
  catalogue_->fail_catalogue = true;
  auto unchecked = resume("d2");
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().text(), stages::kCatalogueFailed);
  WorkflowRun run = stored(id);
  EXPECT_EQ(run.status, WorkflowStatus::paused);
  EXPECT_EQ(run.reason, std::optional<std::string>(std::string(stages::kCatalogueFailed)));
  EXPECT_FALSE(run.adoption_pending);

  {
    auto store = store::open_workflow_store(dir_ / "runtime.sqlite", store::current_host_epoch());
    ASSERT_TRUE(store::transition_run(*store, id, "s1", [](Json& value) -> Result<void> {
      value["adoptionPending"] = true;
      value["status"] = "running";
      value["pausedAt"] = nullptr;
      return ok();
    }));
  }
  catalogue_->fail_catalogue = false;
  auto adopted = resume("d2");
  ASSERT_TRUE(adopted) << adopted.error().chain();
  run = stored(id);
  EXPECT_EQ(run.driver, "d2");
  EXPECT_FALSE(run.adoption_pending);
  EXPECT_EQ(run.attempts.size(), 2u);
  EXPECT_EQ((*adopted)["ticket"]["id"], run.attempts.back().id);
}

TEST_F(StartResume, APauseOnTheLimitsNeedsTheUsersOwnAnswer) {
  auto reply = start({{"goal", "Fix the parser"}});
  ASSERT_TRUE(reply) << reply.error().chain();
  const std::string id = (*reply)["runId"];
  {
    auto store = store::open_workflow_store(dir_ / "runtime.sqlite", store::current_host_epoch());
    ASSERT_TRUE(store::transition_run(*store, id, "s1", [](Json& value) -> Result<void> {
      value["status"] = "paused";
      value["poolExtension"] = 100000;
      value["pausedAt"] = 1'000;
      // A read-only run whose readers spent their pool after its plan.
      value["analysis"] = true;
      value["attempts"].back()["status"] = "completed";
      value["attempts"].back()["stage"] = "analysis_plan";
      value["attempts"].back()["result"] =
          R"({"investigations":[{"title":"Parser","goal":"Read the parser"}]})";
      return ok();
    }));
  }
  const auto revision = stored(id).revision;
  auto resume = [&](Json extra) {
    Json payload{{"op", "resume"}, {"driver", "d2"}, {"runId", id}};
    payload.update(extra);
    return send(context(), payload);
  };
  EXPECT_EQ(resume(Json::object()).error().text(), kPausedForChoice);
  // Its own driver again is told the run's state, with nothing stored.
  auto own = send(context(), {{"op", "resume"}, {"driver", "d1"}, {"runId", id}});
  ASSERT_TRUE(own) << own.error().chain();
  EXPECT_EQ((*own)["status"], "paused");
  EXPECT_NE((*own)["reason"].get<std::string>().find("limitChoice"), std::string::npos);
  events_ = {said("keep going?")};
  EXPECT_EQ(resume({{"limitChoice", "extend"}, {"userChoice", "keep going"}}).error().text(),
            kChoiceNotTheAnswer);
  events_ = {said("keep going", "1970-01-01T00:00:00.500Z")};  // before the pause
  EXPECT_EQ(resume({{"limitChoice", "extend"}, {"userChoice", "keep going"}}).error().text(),
            kChoiceNotTheAnswer);
  EXPECT_EQ(stored(id).revision, revision);

  // The user's last message, written after the pause began, is that answer alone.
  const auto budget = stored(id).token_budget;
  events_ = {said("keep going?"), said("keep going", "2030-01-01T00:00:01.5Z")};
  auto extended = resume({{"limitChoice", "extend"}, {"userChoice", "keep going"}});
  ASSERT_TRUE(extended) << extended.error().chain();
  const WorkflowRun run = stored(id);
  EXPECT_EQ(run.driver, "d2");
  EXPECT_FALSE(run.pool_extension);
  EXPECT_EQ(run.token_budget, budget + 100000);
  EXPECT_EQ((*extended)["status"], "running");
  EXPECT_EQ((*extended)["ticket"]["id"], run.attempts.back().id);
}

}  // namespace
}  // namespace quorvel::workflow
