#include "workflow/intake/classifier_config.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "testing/temp_dir.h"
#include "workflow/intake/cache_status.h"

namespace quorvel::workflow::intake {
namespace {

using settings::IntakeSettings;
using settings::Provider;
using settings::ProviderApi;

const projects::ServiceConnection kConnection{"https://service.example.com", " ws-key ", "vault-1"};

Provider provider(ProviderApi api = ProviderApi::kAnthropicMessages, bool enabled = true,
                  std::optional<std::string> key = "sk") {
  Provider p;
  p.api = api;
  p.base_url = "http://127.0.0.1:9/";
  p.api_key = std::move(key);
  p.enabled = enabled;
  return p;
}

TEST(ClassifierChoice, PicksTheRouteFromTheSettings) {
  quorvel::testing::TempDir temp;
  auto cache = std::make_shared<DecisionCacheStatus>(temp / "decision-cache");
  IntakeSettings own;
  own.api_key = " cf-token ";
  own.account_id = " acc ";
  own.base_url = "https://cf.example.com/client/v4//";

  auto chosen = choose_intake_classifier({own, {}, kConnection}, "/no/such/project", false, cache);
  ASSERT_TRUE(chosen && chosen->primary);
  EXPECT_EQ(chosen->primary->kind, PrimaryRoute::Kind::OwnToken);
  EXPECT_EQ(chosen->primary->url,
            "https://cf.example.com/client/v4/accounts/acc/ai/run/@cf/cloudflare/juvo");
  EXPECT_EQ(chosen->primary->bearer, "cf-token");
  ASSERT_TRUE(chosen->cache_binding);
  EXPECT_EQ(chosen->cache_binding->scope, "/no/such/project") << "not canonical: unchanged";

  IntakeSettings blank_account = own;
  blank_account.account_id = "  ";
  chosen = choose_intake_classifier({blank_account, {}, kConnection}, temp.path().string(), false,
                                    cache);
  ASSERT_TRUE(chosen && chosen->primary);
  EXPECT_EQ(chosen->primary->kind, PrimaryRoute::Kind::Workspace);
  EXPECT_EQ(chosen->primary->url, "https://service.example.com/v1/qaz/systemone");
  EXPECT_EQ(chosen->primary->bearer, "ws-key");
  EXPECT_EQ(chosen->primary->vault, "vault-1");

  IntakeSettings plain_http = own;
  plain_http.base_url = "http://cf.example.com/client/v4";
  EXPECT_FALSE(choose_intake_classifier({plain_http, {}, std::nullopt}, "/p", false, cache))
      << "the token never goes out in the clear";

  EXPECT_FALSE(choose_intake_classifier({std::nullopt, {}, std::nullopt}, "/p", true, cache))
      << "no section, no workspace, no fallback: no classifier";
}

TEST(ClassifierChoice, SwitchedOffLeavesOnlyTheFallbackModel) {
  quorvel::testing::TempDir temp;
  auto cache = std::make_shared<DecisionCacheStatus>(temp / "decision-cache");
  IntakeSettings off;
  off.enabled = false;
  off.api_key = "cf-token";
  off.account_id = "acc";
  off.fallback_model = "mine/model-a";
  auto chosen =
      choose_intake_classifier({off, {{"mine", provider()}}, kConnection}, "/p", true, cache);
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(chosen->primary) << "neither the own token nor the workspace route";
  EXPECT_FALSE(chosen->cache_binding);
  ASSERT_TRUE(chosen->fallback);
  EXPECT_EQ(chosen->fallback->name, "mine/model-a");
  EXPECT_FALSE(
      choose_intake_classifier({off, {{"mine", provider()}}, kConnection}, "/p", false, cache))
      << "a caller that allows no fallback gets no classifier";
  off.fallback_model.reset();
  EXPECT_FALSE(
      choose_intake_classifier({off, {{"mine", provider()}}, kConnection}, "/p", true, cache));
}

TEST(ClassifierChoice, FallbackModelNeedsAUsableProvider) {
  struct Case {
    const char* name;
    std::string setting;
    std::optional<Provider> chosen_provider;
    bool fallback;
  };
  const Case cases[] = {
      {"usable", "mine/model-a", provider(), true},
      {"completions", "mine/model-a", provider(ProviderApi::kOpenaiCompletions), true},
      {"hosted", "nimbra/model-a", provider(), false},
      {"no slash", "mine", provider(), false},
      {"no model", "mine/", provider(), false},
      {"unknown provider", "other/model-a", provider(), false},
      {"disabled", "mine/model-a", provider(ProviderApi::kAnthropicMessages, false), false},
      {"blank key", "mine/model-a", provider(ProviderApi::kAnthropicMessages, true, "  "), false},
      {"responses api", "mine/model-a", provider(ProviderApi::kOpenaiResponses), false},
  };
  for (const auto& c : cases) {
    IntakeSettings intake;
    intake.fallback_model = c.setting;
    settings::ProvidersMap providers;
    const std::string name = c.setting.substr(0, c.setting.find('/'));
    if (c.chosen_provider) providers[name == "other" ? "mine" : name] = *c.chosen_provider;
    auto chosen = choose_intake_classifier({intake, providers, std::nullopt}, "/p", true, nullptr);
    EXPECT_EQ(chosen.has_value(), c.fallback) << c.name;
    if (!chosen) continue;
    EXPECT_FALSE(chosen->primary) << c.name;
    EXPECT_FALSE(chosen->cache_binding) << "fallback answers are never cached";
    EXPECT_EQ(chosen->fallback->base_url, "http://127.0.0.1:9") << c.name;
    EXPECT_EQ(chosen->fallback->model, "model-a");
    EXPECT_EQ(chosen->fallback->name, "mine/model-a");
  }
  IntakeSettings intake;
  intake.fallback_model = "mine/model-a";
  EXPECT_FALSE(choose_intake_classifier({intake, {{"mine", provider()}}, std::nullopt}, "/p", false,
                                        nullptr))
      << "the caller did not allow the fallback";
  Provider remote = provider();
  remote.base_url = "http://chat.example.com";
  EXPECT_FALSE(
      choose_intake_classifier({intake, {{"mine", remote}}, std::nullopt}, "/p", true, nullptr))
      << "a provider key never goes out in the clear";
}

TEST(DecisionCacheState, OpensResetsRetriesAfterContentionAndRenewsEachDay) {
  quorvel::testing::TempDir temp;
  auto clock = std::make_shared<ManualClock>();
  DecisionCacheStatus status(temp / "decision-cache", clock);
  EXPECT_FALSE(status.usable_handle(0));
  EXPECT_EQ(status.snapshot().state, "starting");
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return !status.opening(); }));
  EXPECT_EQ(status.snapshot().state, "ready");
  EXPECT_TRUE(status.usable_handle(0));
  EXPECT_FALSE(status.usable_handle(1)) << "a binding of another epoch";

  // A reset drops the handle; another owner takes the folder meanwhile.
  status.stop();
  EXPECT_EQ(status.snapshot().state, "idle");
  EXPECT_EQ(status.epoch(), 1u);
  EXPECT_FALSE(status.usable_handle(0)) << "a stale binding";
  EXPECT_FALSE(status.opening()) << "a stale binding starts no open";
  auto other = DecisionCacheHandle::open(temp / "decision-cache", 1);
  ASSERT_TRUE(other);
  EXPECT_FALSE(status.usable_handle(1));
  // The open waits out its second for the lock on the status's clock.
  ASSERT_TRUE(clock->await_sleepers(1, std::chrono::seconds(5)));
  EXPECT_TRUE(status.opening());
  clock->advance(kDecisionCacheLockWait);
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return !status.opening(); }));
  const auto snapshot = status.snapshot();
  EXPECT_EQ(snapshot.state, "unavailable");
  EXPECT_EQ(snapshot.error, std::optional<std::string>(kContended));
  EXPECT_FALSE(status.usable_handle(1));
  EXPECT_FALSE(status.opening()) << "no new open before the retry time";
  other->reset();
  clock->advance(std::chrono::seconds(3));
  EXPECT_FALSE(status.usable_handle(1));
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return !status.opening(); }));
  EXPECT_EQ(status.snapshot().state, "ready");
  ASSERT_TRUE(status.usable_handle(1));

  clock->set_wall(clock->wall_now() + std::chrono::hours(24));
  EXPECT_FALSE(status.usable_handle(1)) << "yesterday's handle is dropped";
  EXPECT_EQ(status.snapshot().state, "starting");
  ASSERT_TRUE(quorvel::testing::wait_until([&] { return !status.opening(); }));
  auto today = status.usable_handle(1);
  ASSERT_TRUE(today);
  EXPECT_EQ(today->day(), utc_day(clock->wall_now()));
}

}  // namespace
}  // namespace quorvel::workflow::intake
