// The model preflight against a scripted executor: lending in a sandbox,
// the catalogue's refusals, the independent judge, reviewers and thinking
// levels, and what reaches the log when a loan fails.
#include "workflow/stages/preflight.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "testing/temp_dir.h"

namespace quorvel::workflow::stages {
namespace {

using Json = nlohmann::json;

Seat seat(std::string provider, std::string model, std::optional<Effort> thinking = std::nullopt) {
  Seat s;
  s.provider = std::move(provider);
  s.model = std::move(model);
  s.thinking = thinking;
  return s;
}

WorkflowSpec spec_on(const Seat& writer, const Seat& judge) {
  WorkflowSpec spec;
  spec.name = "build";
  spec.root = writer;
  spec.plan = writer;
  spec.worker = writer;
  spec.retry = writer;
  spec.judge = judge;
  return spec;
}

class FakeExecutor : public PreflightServices {
 public:
  Json models = Json::array();
  std::map<std::string, Error> lend_errors;
  std::vector<std::string> calls;
  std::vector<CatalogueRow> rows;
  std::optional<Error> catalogue_error;

  void offer(const std::string& provider, const std::string& id) {
    models.push_back({{"provider", provider}, {"id", id}});
  }

  Result<Json> rpc_call(std::string_view method, const Json& params) override {
    calls.push_back(std::string(method) + (params.is_null() ? "" : " " + params.dump()));
    if (method == "get_available_models") {
      if (catalogue_error) return std::unexpected(*catalogue_error);
      return Json{{"models", models}};
    }
    return Json(nullptr);
  }
  Result<Json> lend_sign_in(std::string_view provider) override {
    if (auto error = lend_errors.find(std::string(provider)); error != lend_errors.end()) {
      return std::unexpected(error->second);
    }
    return Json{{"credential", "lent"}, {"expires", 1}, {"provider", provider}};
  }
  SignInFailureKind sign_in_failure_kind(const Error& error) override {
    if (error.text().find("missing") != std::string::npos) return SignInFailureKind::missing;
    if (error.text().find("expired") != std::string::npos) return SignInFailureKind::expired;
    return SignInFailureKind::unreachable;
  }
  std::string refreshed_provider_label(std::string_view provider) override {
    return provider == "openai" ? "OpenAI" : std::string(provider);
  }
  std::string provider_display_name(std::string_view provider) override {
    return provider == "anthropic" ? "Anthropic" : std::string(provider);
  }
  std::vector<CatalogueRow> model_catalogue() override { return rows; }
};

TEST(Preflight, RefusalsEndWithNoStepStarted) {
  const WorkflowSpec spec = spec_on(seat("openai", "gpt-a"), seat("anthropic", "judge-b"));
  auto none = preflight_workflow_models(nullptr, spec, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Cannot validate workflow models without a running executor");

  FakeExecutor failing;
  failing.catalogue_error = Error::message("pipe closed");
  auto unreachable = preflight_workflow_models(&failing, spec, false);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().chain(),
            "Could not check workflow models; no new workflow step was started: pipe closed");

  FakeExecutor missing;
  missing.offer("openai", "gpt-a");
  missing.offer("openai", "gpt-other");
  auto unavailable = preflight_workflow_models(&missing, spec, false);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().text(),
            "Workflow cannot run: these assigned models are unavailable in this task: judge: "
            "anthropic/judge-b (sign "
            "in to Anthropic). Sign in to the provider in quorvel Settings or choose available "
            "models in the workflow "
            "settings. Then start a new task to refresh its model access. No new workflow step was "
            "started.");

  WorkflowSpec other = spec;
  other.judge = seat("openai", "judge-c");
  auto not_offered = preflight_workflow_models(&missing, other, true);
  ASSERT_FALSE(not_offered);
  EXPECT_NE(not_offered.error().text().find(
                "unavailable in this sandbox: judge: openai/judge-c (openai does not "
                "offer it here)"),
            std::string::npos);
  EXPECT_NE(not_offered.error().text().find("Then stop and restart the sandbox"),
            std::string::npos);
}

TEST(Preflight, LendingInASandbox) {
  WorkflowSpec spec = spec_on(seat("openai", "gpt-a"), seat("anthropic", "judge-b"));
  spec.reviewers = {seat("openai", "gpt-a"), seat("anthropic", "judge-b")};
  FakeExecutor executor;
  executor.offer("openai", "gpt-a");
  executor.offer("anthropic", "judge-b");
  auto adjusted = preflight_workflow_models(&executor, spec, true);
  ASSERT_TRUE(adjusted) << adjusted.error().chain();
  EXPECT_EQ(executor.calls[0],
            R"(lend {"lease":{"credential":"lent","expires":1,"provider":"openai"}})");
  EXPECT_EQ(executor.calls[1],
            R"(lend {"lease":{"credential":"lent","expires":1,"provider":"anthropic"}})");
  EXPECT_EQ(executor.calls[2], "get_available_models");
  EXPECT_TRUE(adjusted->reviewers.empty());

  FakeExecutor local;
  local.models = executor.models;
  auto kept = preflight_workflow_models(&local, spec, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(local.calls, std::vector<std::string>{"get_available_models"});
  EXPECT_EQ(kept->reviewers.size(), 2u);

  // Each refusal names the page where sign-ins are.
  const std::pair<const char*, const char*> refusals[] = {
      {"sign-in missing",
       "OpenAI is not signed in on this computer. Sign in to OpenAI in quorvel Settings "
       "\xE2\x86\x92 Model providers, then retry the workflow. No new workflow step was "
       "started."},
      {"sign-in expired",
       "Your OpenAI sign-in on this computer has expired. Sign in again in quorvel Settings "
       "\xE2\x86\x92 Model providers, then retry the workflow. No new workflow step was "
       "started."},
      {"connection reset",
       "quorvel could not lend your OpenAI sign-in to this cloud task. Retry the workflow; if it "
       "fails again, check OpenAI in quorvel Settings \xE2\x86\x92 Model providers. No new "
       "workflow step was started."},
  };
  for (const auto& [failure, sentence] : refusals) {
    FakeExecutor lending;
    lending.models = executor.models;
    lending.lend_errors.emplace("openai", Error::message(failure));
    auto refused = preflight_workflow_models(&lending, spec, true);
    ASSERT_FALSE(refused) << failure;
    EXPECT_EQ(refused.error().text(), sentence);
  }
}

TEST(Preflight, ALoanErrorCarryingTheLeaseReachesTheLogRedacted) {
  quorvel::testing::TempDir logs;
  ASSERT_TRUE(log::init_logging(logs.path()));
  const std::string secret = "sk-ant-" + std::string(40, 'Q');
  WorkflowSpec spec = spec_on(seat("anthropic", "m"), seat("openai", "j"));
  FakeExecutor executor;
  executor.lend_errors.emplace(
      "anthropic",
      Error::with_cause("Anthropic could not be lent to the cloud task",
                        Error::message("bad lease {\"credential\":\"" + secret + "\"}")));
  ASSERT_FALSE(preflight_workflow_models(&executor, spec, true));
  log::flush();
  const std::string text = quorvel::testing::read_file(log::log_file_path());
  log::shutdown();
  EXPECT_NE(text.find("[workflow] preflight could not lend anthropic (Unreachable): Anthropic "
                      "could not be lent"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("QQQQ"), std::string::npos) << text;
}

TEST(Preflight, IncludedModelStandsInForMissingSignIns) {
  WorkflowSpec spec = spec_on(seat("openai", "gpt-a"), seat("openai", "gpt-a"));
  spec.root = seat("zuf", "house");
  spec.plan.fast = true;
  FakeExecutor executor;
  executor.offer("zuf", "house");
  executor.lend_errors.emplace("openai", Error::message("missing sign-in"));
  auto adjusted = preflight_workflow_models(&executor, spec, true);
  ASSERT_TRUE(adjusted) << adjusted.error().chain();
  EXPECT_EQ(adjusted->plan.provider, "zuf");
  EXPECT_FALSE(adjusted->plan.fast);
  EXPECT_EQ(adjusted->worker.model, "house");
  // No candidate is offered: the included model judges.
  EXPECT_EQ(adjusted->judge.provider, "zuf");
  EXPECT_FALSE(adjusted->second_judge);
}

TEST(Preflight, JudgeIndependentOfTheWriters) {
  WorkflowSpec spec = spec_on(seat("openai", "gpt-a"), seat("openai", "gpt-a", Effort::kHigh));
  spec.plan = seat("openai", "gpt-6.1-sol");
  FakeExecutor executor;
  for (const char* model : {"gpt-a", "gpt-6.1-sol", "gpt-6-sol"}) executor.offer("openai", model);
  executor.offer("anthropic", "claude-sonnet-5-5");
  auto adjusted = preflight_workflow_models(&executor, spec, false);
  ASSERT_TRUE(adjusted) << adjusted.error().chain();
  // The first candidate is the plan's model, so the second one judges.
  EXPECT_EQ(adjusted->judge.model, "claude-sonnet-5-5");
  EXPECT_EQ(adjusted->judge.thinking, Effort::kHigh);
  ASSERT_TRUE(adjusted->second_judge);
  EXPECT_EQ(adjusted->second_judge->model, "gpt-6-sol");
  EXPECT_EQ(judge_twin_writer(spec), "worker");
  EXPECT_FALSE(judge_twin_writer(*adjusted));

  WorkflowSpec triage = spec_on(seat("zuf", "house"), seat("zuf", "house"));
  triage.name = "triage";
  triage.second_judge = seat("zuf", "other");
  EXPECT_TRUE(is_builtin_triage_workflow(triage));
  EXPECT_FALSE(judge_twin_writer(triage));
  FakeExecutor house;
  house.offer("zuf", "house");
  house.offer("zuf", "other");
  auto kept = preflight_workflow_models(&house, triage, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->judge.model, "house");
  EXPECT_FALSE(kept->second_judge);
}

TEST(Preflight, ReviewersAndThinkingLevels) {
  WorkflowSpec spec = spec_on(seat("openai", "gpt-a", Effort::kXhigh),
                              seat("anthropic", "judge-b", Effort::kUltra));
  spec.reviewers = {seat("openai", "gpt-a"), seat("x", "gone"), seat("y", "gone")};
  FakeExecutor executor;
  executor.offer("openai", "gpt-a");
  executor.offer("anthropic", "judge-b");
  executor.rows = {{"openai/gpt-a", {Effort::kLow, Effort::kMedium}},
                   {"anthropic/judge-b", {Effort::kLow, Effort::kHigh}}};
  auto adjusted = preflight_workflow_models(&executor, spec, false);
  ASSERT_TRUE(adjusted) << adjusted.error().chain();
  EXPECT_TRUE(adjusted->reviewers.empty());  // one left is no panel
  EXPECT_EQ(adjusted->worker.thinking, Effort::kMedium);
  EXPECT_EQ(adjusted->judge.thinking, Effort::kHigh);  // ultra goes to the highest offered

  struct Case {
    Effort asked;
    std::vector<Effort> offered;
    std::optional<Effort> chosen;
  };
  const std::vector<Case> cases{
      {Effort::kXhigh, {Effort::kLow, Effort::kMedium}, Effort::kMedium},
      {Effort::kLow, {Effort::kHigh, Effort::kMax}, Effort::kHigh},
      {Effort::kMax, {Effort::kLow}, Effort::kLow},
      {Effort::kMedium, {Effort::kLow, Effort::kHigh}, Effort::kHigh},
      {Effort::kUltra, {Effort::kHigh, Effort::kUltra}, Effort::kUltra},
      {Effort::kUltra, {Effort::kLow, Effort::kMedium}, Effort::kMedium},
      {Effort::kHigh, {Effort::kUltra}, std::nullopt},
      {Effort::kHigh, {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(clamp_thinking(c.asked, c.offered), c.chosen);
}

TEST(Preflight, PanelBranchesBesideTheirSeats) {
  WorkflowBranch first;
  first.id = "b1";
  first.status = "queued";
  WorkflowBranch second = first;
  second.id = "b2";
  Seat fast = seat("openai", "fast-model");
  fast.fast = true;
  const FastTierOf tier = [](const std::string& provider, const std::string&,
                             bool on) -> std::optional<Json> {
    if (!on) return std::nullopt;
    return Json{{"field", "service_tier"}, {"value", provider}};
  };
  const auto panel = panel_branch_json({first, second}, {fast}, tier);
  ASSERT_EQ(panel.size(), 1u);  // stops when the seats run out
  EXPECT_EQ(panel[0].begin().key(), "id");
  EXPECT_EQ(panel[0]["fastTier"]["value"], "openai");
  EXPECT_TRUE(panel_branch_json({first}, {seat("a", "m")}, tier)[0]["fastTier"].is_null());
}

TEST(Preflight, SpecProvidersInSeatOrder) {
  WorkflowSpec spec = spec_on(seat("b", "m"), seat("a", "m"));
  spec.root = seat("c", "m");
  spec.critic = seat("d", "m");
  spec.reviewers = {seat("r", "m")};
  spec.second_judge = seat("s", "m");
  EXPECT_EQ(spec_providers(spec), (std::vector<std::string>{"c", "b", "d", "a"}));
}

}  // namespace
}  // namespace quorvel::workflow::stages
