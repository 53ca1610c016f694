/*
 * Checks how the model list is put together, from the workspace gateway up to the finished rows
 * and their JSON. The tests follow the stages: building a gateway provider from a workspace,
 * choosing the workspace, merging the gateway with the user's providers, joining custom and
 * catalogue rows, and filtering them. The ListModels tests then run the whole path through
 * list_models. FakeWorld answers for the outside services, and its fields and counters show what
 * was read.
 */
#include "settings/model_lists.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "model_fixtures.h"
#include "settings/session_model.h"

namespace quorvel::settings {
namespace {

using testing::catalogue_row;
using testing::FakeWorld;
using testing::ids;
using testing::model;
using testing::provider;
using Ids = std::vector<std::string>;

// The key is stored with white space around it and must come out trimmed, unlike the key of a
// custom provider, which is passed on as stored.
TEST(WorkspaceGateway, BuiltFromConnectionAndTrimmedKey) {
  FakeWorld world;
  world.add_workspace("team", "  sk-team \n");
  auto gateway = workspace_gateway_provider("team", world.sources());
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->api, ProviderApi::kOpenaiCompletions);
  EXPECT_EQ(gateway->base_url, "https://team.example/api/v1/models");
  EXPECT_EQ(gateway->api_key, "sk-team");
  EXPECT_TRUE(gateway->enabled);
  // The gateway carries a single built-in model, whose values are spelled out here so that a
  // change to any of them is noticed.
  ASSERT_EQ(gateway->models.size(), 1u);
  const ProviderModel& m = gateway->models[0];
  EXPECT_EQ(m.id, "deepseek-v4.1-flash");
  EXPECT_EQ(m.name, "DeepSeek V4.1 Flash");
  EXPECT_EQ(m.context_window, 1048576u);
  EXPECT_EQ(m.max_tokens, 32768u);
  EXPECT_EQ(m.efforts, (std::vector<Effort>{Effort::kLow, Effort::kHigh, Effort::kMax}));
  EXPECT_EQ(m.default_effort, Effort::kHigh);
  EXPECT_EQ(m.adaptive_thinking, std::nullopt);
  EXPECT_TRUE(m.accepts_images);
  EXPECT_EQ(m.reasoning_replay, true);
}

// Each id fails at a different step: "spaces" has a key that trims to nothing, "nokey" has none
// stored, "plainhttp" has its URL refused, "unconnected" has no connection, and "gone" is not in
// the registry. All end as no gateway and not as an error.
TEST(WorkspaceGateway, NoneWhenAnythingItNeedsIsMissing) {
  FakeWorld world;
  world.add_workspace("spaces", "   ");
  world.add_workspace("nokey", std::nullopt);
  world.add_workspace("plainhttp", "sk", false, "http://team.example");
  world.registry.push_back({"unconnected", false, std::nullopt});
  for (const char* id : {"spaces", "nokey", "plainhttp", "unconnected", "gone"}) {
    EXPECT_EQ(workspace_gateway_provider(id, world.sources()), std::nullopt) << id;
  }
  world.add_workspace("fine", "sk");
  // Default sources hold no functions to call. The result must be none, since calling an empty
  // std::function would throw.
  EXPECT_EQ(workspace_gateway_provider("fine", ModelSources{}), std::nullopt);
}

// Walks the registry until a workspace gives a gateway. Archived ones are passed over before their
// key is read, which is why the first entry does not add to the count.
TEST(WorkspaceDefaultModels, WithoutProjectFirstUsableUnarchivedWorkspaceInRegistryOrder) {
  FakeWorld world;
  world.add_workspace("archived", "sk-archived", /*archived=*/true);
  world.add_workspace("keyless", std::nullopt);
  world.add_workspace("second", "sk-second");
  world.add_workspace("third", "sk-third");
  auto gateway = workspace_default_models(std::nullopt, world.sources());
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->api_key, "sk-second");
  EXPECT_EQ(world.credential_reads.load(), 2);  // keyless and second: the rest are not examined
}

// The project settles the workspace, and there is no falling back: "first" has a key and comes
// earlier in the registry, but is not used in either case.
TEST(WorkspaceDefaultModels, WithProjectTheOwningWorkspaceOnly) {
  FakeWorld world;
  world.add_workspace("first", "sk-first");
  world.add_workspace("owner", "sk-owner");
  world.add_workspace("personal", std::nullopt);
  world.project_owner["/repo/a"] = "owner";
  EXPECT_EQ(workspace_default_models("/repo/a", world.sources())->api_key, "sk-owner");
  // Owned by the keyless personal workspace: no gateway, even though another has one.
  EXPECT_EQ(workspace_default_models("/repo/b", world.sources()), std::nullopt);
}

// The gateway is added under the name "zuf" only if the user has no entry of that name; otherwise
// the user's entry stays whole, with no fields mixed in.
TEST(MergeGatewayProvider, UserDefinedZufWinsAndOrderIsByName) {
  Provider gateway = provider("sk-gateway", {model("deepseek-v4.1-flash")});
  ProvidersMap user{{"zuf", provider("sk-user", {model("mine")})}};
  EXPECT_EQ(merge_gateway_provider(user, gateway), user);
  EXPECT_EQ(merge_gateway_provider(user, std::nullopt), user);

  ProvidersMap others{{"aaa", provider("k", {})}, {"zzz", provider("k", {})}};
  auto merged = merge_gateway_provider(others, gateway);
  // Collects the names in the map's own order, which shows that "zuf" sorts in between the others
  // and is not put at the end.
  Ids names;
  for (const auto& [name, _] : merged) names.push_back(name);
  EXPECT_EQ(names, (Ids{"aaa", "zuf", "zzz"}));
  EXPECT_EQ(merged.at("zuf").api_key, "sk-gateway");
}

TEST(BuildCatalogueRows, CustomFirstThenCatalogueLessDuplicatesAndRetiredProviders) {
  Model custom = catalogue_row("openai", "gpt-5.5");
  // The label tells the custom row from the catalogue row with the same id, so the check below can
  // see which of the two was kept.
  custom.label = "custom";
  std::vector<Model> catalogue = {catalogue_row("anthropic", "claude-opus-5"),
                                  catalogue_row("openai", "gpt-5.5"),
                                  catalogue_row("google-antigravity", "gemini-3.1-pro"),
                                  catalogue_row("openai-codex", "gpt-5"),
                                  catalogue_row("openai", "gpt-5.6-terra"),
                                  catalogue_row("openai", "gpt-4o")};
  // Six catalogue rows shrink to three: one repeats the custom id, and the google-antigravity and
  // openai-codex rows belong to retired providers. With the custom row in front that makes four.
  auto rows = build_catalogue_rows({custom}, catalogue);
  EXPECT_EQ(ids(rows), (Ids{"openai/gpt-5.5", "anthropic/claude-opus-5", "openai/gpt-5.6-terra",
                            "openai/gpt-4o"}));
  EXPECT_EQ(rows[0].label, "custom");
  // The fast tier is filled in for catalogue rows only. The custom row gets none, although its
  // provider and model id are the same as those of a catalogue row that would have one.
  EXPECT_FALSE(rows[0].fast);
  ASSERT_TRUE(rows[1].fast);
  EXPECT_EQ(rows[1].fast->beta, "fast-mode-2026-02-01");
  ASSERT_TRUE(rows[2].fast);
  EXPECT_FALSE(rows[3].fast);
}

TEST(BuildModelList, HiddenDisabledAndUnlistedGatewayRowsRemoved) {
  FakeWorld world;
  world.catalogue = std::vector<Model>{
      catalogue_row("anthropic", "claude-opus-5"), catalogue_row("openai", "gpt-5.5"),
      catalogue_row("local", "catalogued"), catalogue_row("zuf", "stale-gateway-row")};
  // Hiding works on the provider name, so the catalogue's openai row goes.
  world.hidden = {"openai"};
  // Disabling "local" removes its own model and also the catalogue row under the same provider
  // name.
  ProvidersMap providers{{"local", provider("k", {model("m")}, /*enabled=*/false)},
                         {"mine", provider("k", {model("x")})}};
  // The catalogue's zuf row is missing because the map has no zuf entry yet, so there is no
  // gateway to serve it.
  EXPECT_EQ(ids(build_model_list(providers, world.sources())),
            (Ids{"mine/x", "anthropic/claude-opus-5"}));

  // With the entry present both zuf rows appear: its own model among the custom rows, and the
  // catalogue's row in the catalogue's place.
  providers["zuf"] = provider("k", {model("deepseek-v4.1-flash")});
  EXPECT_EQ(ids(build_model_list(providers, world.sources())),
            (Ids{"mine/x", "zuf/deepseek-v4.1-flash", "anthropic/claude-opus-5",
                 "zuf/stale-gateway-row"}));
}

// Compares the whole text, because key order is part of what is checked. An unset default effort
// or context window is written as null, while an unset fast tier leaves its key out.
TEST(SerializeModelRows, KeysInOrderAndFastOnlyWhenTiered) {
  Model row = catalogue_row("openai", "gpt-5.5");
  // Ultra is written as it stands: the serialiser does not filter efforts, that happens earlier
  // when custom rows are built.
  row.efforts = {Effort::kLow, Effort::kUltra};
  row.accepts_images = true;
  Model tiered = row;
  tiered.fast = fast_tier("openai", "gpt-5.5");
  tiered.default_effort = Effort::kLow;
  tiered.context_window = 400000;
  tiered.secondary = true;
  EXPECT_EQ(
      serialize_model_rows({row, tiered}),
      R"([{"id":"openai/gpt-5.5","label":"gpt-5.5","efforts":["low","ultra"],"defaultEffort":null,)"
      R"("arg":"gpt-5.5","provider":"openai","acceptsImages":true,"contextWindow":null,"secondary":false},)"
      R"({"id":"openai/gpt-5.5","label":"gpt-5.5","efforts":["low","ultra"],"defaultEffort":"low",)"
      R"("arg":"gpt-5.5","provider":"openai","acceptsImages":true,"contextWindow":400000,"secondary":true,)"
      R"("fast":{"field":"service_tier","value":"fast","multiplier":2.5,"pricedByPi":true,"unavailable":false}}])");
  EXPECT_EQ(serialize_model_rows({}), "[]");
}

// Two workspaces have keys. "first" leads the registry and so is the default, and "owner" holds
// the project, so a test can tell which rule picked the gateway.
class ListModels : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.add_workspace("first", "sk-first");
    world_.add_workspace("owner", "sk-owner", false, "https://owner.example");
    world_.project_owner["/repo"] = "owner";
    world_.custom = {{"mine", provider("k", {model("x")})}};
    world_.catalogue = std::vector<Model>{catalogue_row("anthropic", "claude-opus-5")};
  }
  // The provider name is enough to find a gateway row here, since neither the custom providers nor
  // the catalogue in this fixture use "zuf".
  static bool has_gateway_row(const std::vector<Model>& rows) {
    return std::ranges::any_of(rows, [](const Model& row) { return row.provider == "zuf"; });
  }
  FakeWorld world_;
};

// Harness names are compared exactly, including case and underscore. An empty string is an unknown
// name and not the same as passing none.
TEST_F(ListModels, KnownHarnessesAndNoHarnessListAlikeOthersListNothing) {
  const auto sources = world_.sources();
  const Ids expected{"mine/x", "zuf/deepseek-v4.1-flash", "anthropic/claude-opus-5"};
  EXPECT_EQ(ids(list_models(std::nullopt, std::nullopt, std::nullopt, sources)), expected);
  EXPECT_EQ(ids(list_models("pi", std::nullopt, std::nullopt, sources)), expected);
  EXPECT_EQ(ids(list_models("pi_sandbox", std::nullopt, std::nullopt, sources)), expected);
  for (const char* harness : {"", "Pi", "claude", "pi-sandbox"}) {
    EXPECT_TRUE(list_models(harness, std::nullopt, std::nullopt, sources).empty()) << harness;
  }
}

TEST_F(ListModels, ProjectWinsOverWorkspaceIdWhichOtherwisePicksTheGateway) {
  // The gateway row does not show which workspace it came from; the key that
  // was read for it does.
  auto key_seen = [&](const std::optional<std::string>& project,
                      const std::optional<std::string>& workspace) {
    std::string key;
    // A fresh copy for each call, so that the wrapper is not wrapped again by the next one.
    ModelSources sources = world_.sources();
    // The function is copied out before it is replaced and then captured by value; going through
    // sources instead would make the wrapper call itself.
    auto inner = sources.workspace_credentials;
    sources.workspace_credentials = [&, inner](std::string_view id, std::string_view account) {
      auto credential = inner(id, account);
      // Two layers to check: the read may have failed, or it may have succeeded without finding a
      // key. Only a real key is noted.
      if (credential && *credential) key = **credential;
      return credential;
    };
    (void)list_models(std::nullopt, project, workspace, sources);
    return key;
  };
  // Both are given and disagree, and the project's owner is the one read.
  EXPECT_EQ(key_seen("/repo", "first"), "sk-owner");
  EXPECT_EQ(key_seen(std::nullopt, "owner"), "sk-owner");
  EXPECT_EQ(key_seen(std::nullopt, std::nullopt), "sk-first");
  // An id that matches no workspace gives a list without a gateway; it does not fall back to
  // "first", although that one is usable.
  EXPECT_FALSE(
      has_gateway_row(list_models(std::nullopt, std::nullopt, "missing", world_.sources())));
}

// Losing the custom providers takes away only their own rows, and the other two sources keep their
// order.
TEST_F(ListModels, UnreadableProvidersFileStillListsGatewayAndCatalogue) {
  world_.custom.clear();  // what the lenient read gives for a broken file
  EXPECT_EQ(ids(list_models(std::nullopt, std::nullopt, std::nullopt, world_.sources())),
            (Ids{"zuf/deepseek-v4.1-flash", "anthropic/claude-opus-5"}));
}

}  // namespace
}  // namespace quorvel::settings
