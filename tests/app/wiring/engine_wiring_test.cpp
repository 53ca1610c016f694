// The providers that count as signed in for the workflow roster: what the
// agent's catalogue, its credential file and the custom providers say.
#include "app/engine_wiring.h"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

settings::Model row(std::string provider) {
  settings::Model model;
  model.provider = provider;
  model.id = provider + "/m";
  return model;
}

settings::Provider custom(bool enabled, std::optional<std::string> key) {
  settings::Provider provider;
  provider.enabled = enabled;
  provider.api_key = std::move(key);
  return provider;
}

TEST(SignedInProviders, TheCatalogueCredentialsAndUsableCustomProvidersCount) {
  const settings::ProvidersMap providers{{"mine", custom(true, "k")},
                                         {"off", custom(false, "k")},
                                         {"keyless", custom(true, std::nullopt)},
                                         {"blank", custom(true, "")}};
  using Names = std::set<std::string>;
  struct Case {
    const char* what;
    std::vector<settings::Model> catalogue;
    std::optional<std::string> auth;
    std::optional<Names> expected;
  };
  const Case cases[] = {
      {"catalogue not read yet", {}, R"({"anthropic":{"type":"oauth"}})", std::nullopt},
      {"catalogue only, no credential file",
       {row("openai"), row("openai")},
       std::nullopt,
       Names{"openai", "mine"}},
      {"a stored credential the catalogue lacks",
       {row("openai")},
       R"({"anthropic":{"type":"oauth","access":"t"},"odd":"not a credential"})",
       Names{"openai", "anthropic", "mine"}},
      {"an unreadable credential file",
       {row("openai")},
       "{\"anthropic\":",
       Names{"openai", "mine"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signed_in_providers(c.catalogue, c.auth, providers), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace quorvel::app
