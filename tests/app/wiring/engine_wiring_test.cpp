// The providers that count as signed in for the workflow roster: what the
// account sign-in list and the custom providers say.
#include "app/engine_wiring.h"

#include <gtest/gtest.h>

#include "app/sign_in_use.h"

namespace quorvel::app {
namespace {

// The name is copied from `view.id`, not from `id`, because `id` has been moved from by then.
// `expired` is left at its default, so a case that needs an expired sign-in sets it afterwards.
login::ProviderAuthView sign_in(std::string id, bool configured,
                                std::optional<std::string> credential) {
  login::ProviderAuthView view;
  view.id = std::move(id);
  view.name = view.id;
  view.configured = configured;
  view.credential = std::move(credential);
  return view;
}

// A missing key and an empty key stay distinct here: `std::nullopt` and `""` each get their own
// provider in the test, and neither counts as usable.
settings::Provider custom(bool enabled, std::optional<std::string> key) {
  settings::Provider provider;
  provider.enabled = enabled;
  provider.api_key = std::move(key);
  return provider;
}

TEST(SignedInProviders, TheConfiguredSignInsAndUsableCustomProvidersCount) {
  const settings::ProvidersMap providers{{"mine", custom(true, "k")},
                                         {"off", custom(false, "k")},
                                         {"keyless", custom(true, std::nullopt)},
                                         {"blank", custom(true, "")}};
  using Names = std::set<std::string>;
  struct Case {
    const char* what;
    std::optional<login::ProviderAuthList> sign_ins;
    std::optional<Names> expected;
  };
  // No list and an empty list differ. Without a list the answer is `std::nullopt`, even though
  // "mine" is usable; with an empty list it is the set holding "mine".
  const Case cases[] = {
      {"no sign-in list read yet", std::nullopt, std::nullopt},
      {"an empty list", login::ProviderAuthList{}, Names{"mine"}},
      {"configured providers, an expired one among them",
       login::ProviderAuthList{sign_in("openai", true, "api_key"),
                               sign_in("anthropic", true, "oauth"),
                               sign_in("xai", false, std::nullopt)},
       Names{"openai", "anthropic", "mine"}},
  };
  // Each case is taken by value because the loop changes it and the array is const.
  for (auto c : cases) {
    // The size check keeps index 1 in range. It marks "anthropic" in the three-entry list as
    // expired, and the expected set still holds it: `configured` decides, not `expired`.
    if (c.sign_ins && c.sign_ins->size() > 1) (*c.sign_ins)[1].expired = true;
    EXPECT_EQ(signed_in_providers(c.sign_ins, providers), c.expected) << c.what;
  }
}

// Splits at the first slash, so "anthropic/opus" gives provider "anthropic" and model "opus".
// Without a slash `find` returns `npos`, and `npos + 1` wraps to 0, so both fields would hold the
// whole key.
workflow::Seat seat(const std::string& key) {
  workflow::Seat seat;
  seat.provider = key.substr(0, key.find('/'));
  seat.model = key.substr(key.find('/') + 1);
  return seat;
}

workflow::engine::WorkflowRosterEntry workflow_on(std::string name, std::string root,
                                                  std::string worker, bool enabled = true) {
  workflow::engine::WorkflowRosterEntry entry;
  entry.spec.name = std::move(name);
  entry.spec.root = seat(root);
  // The plan seat repeats the root, so a workflow here names at most two providers: the root's,
  // then the worker's.
  entry.spec.plan = entry.spec.root;
  entry.spec.worker = seat(worker);
  entry.enabled = enabled;
  return entry;
}

TEST(SignInProvidersInUse, TheModelThenTheSeatsOfTheWorkflowsTheSessionUses) {
  const std::vector<workflow::engine::WorkflowRosterEntry> roster = {
      workflow_on("ship", "anthropic/opus", "openai-codex/gpt"),
      workflow_on("off", "xai/grok", "meta/muse", false),
      workflow_on("review", "google/gemini", "openai/gpt"),
  };
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    std::optional<std::string> model;
    Names active;
    Names expected;
  };
  // The lists are compared as vectors, so order and repeats matter. In the last case the model
  // gives "anthropic", "ship" adds "openai" (from "openai-codex"), and the live "review" adds
  // "google"; its "openai" worker is already listed. An empty model string adds no name, just like
  // a missing one.
  const Case cases[] = {
      {"no model, no runs", std::nullopt, {}, {}},
      {"a model alone, its alias applied", "google-antigravity/gemini", {}, {"google"}},
      {"the enabled workflow on the model, seats once each",
       "anthropic/opus",
       {},
       {"anthropic", "openai"}},
      {"a disabled workflow on the model does not count", "xai/grok", {}, {"xai"}},
      {"a live run of a disabled workflow counts", "", {"off"}, {"xai", "meta"}},
      {"the model, then the run's workflow",
       "anthropic/opus",
       {"review"},
       {"anthropic", "openai", "google"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(providers_in_use(c.model, roster, c.active), c.expected) << c.what;
}

}  // namespace
}  // namespace quorvel::app
