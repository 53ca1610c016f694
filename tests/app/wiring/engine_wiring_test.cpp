// The providers that count as signed in for the workflow roster: what the
// account sign-in list and the custom providers say.
#include "app/engine_wiring.h"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

login::ProviderAuthView sign_in(std::string id, bool configured, std::optional<std::string> credential) {
  login::ProviderAuthView view;
  view.id = std::move(id);
  view.name = view.id;
  view.configured = configured;
  view.credential = std::move(credential);
  return view;
}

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
  const Case cases[] = {
      {"no sign-in list read yet", std::nullopt, std::nullopt},
      {"an empty list", login::ProviderAuthList{}, Names{"mine"}},
      {"configured providers, an expired one among them",
       login::ProviderAuthList{sign_in("openai", true, "api_key"), sign_in("anthropic", true, "oauth"),
                               sign_in("xai", false, std::nullopt)},
       Names{"openai", "anthropic", "mine"}},
  };
  for (auto c : cases) {
    if (c.sign_ins && c.sign_ins->size() > 1) (*c.sign_ins)[1].expired = true;
    EXPECT_EQ(signed_in_providers(c.sign_ins, providers), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace quorvel::app
