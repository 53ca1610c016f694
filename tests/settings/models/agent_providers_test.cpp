/*
 * Checks how stored custom providers turn into the JSON definitions handed to the agent, into the
 * file that carries them, and into model rows. The definition tests send a ProvidersMap through
 * providers_for_pi and provider_definitions_text and parse the result, so they judge the written
 * text and not the structs in between. The row tests read custom_provider_models and
 * custom_provider_rows directly, and the last test ties their ids to migrate_model_ref. Each test
 * builds its own map, so none depends on another having run.
 */
#include "settings/agent_providers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model_fixtures.h"
#include "settings/test_home.h"
#include "testing/temp_dir.h"

namespace quorvel::settings {
namespace {

using testing::model;
using testing::provider;
using Json = nlohmann::ordered_json;

// Json is an ordered_json, so objects keep the order in which their keys were written. Malformed
// text makes parse throw, which gtest reports as a failure of the calling test.
Json definitions_json(const ProvidersMap& providers) {
  return Json::parse(provider_definitions_text(providers_for_pi(providers)));
}

// A provider is usable when it is enabled and its key is present and not empty. The key is tested
// and passed on without trimming.
TEST(ProvidersForPi, OnlyUsableProvidersInNameOrderWithKeysUnchanged) {
  ProvidersMap providers{
      {"zeta", provider("  spaced key ", {model("z1")})},
      {"alpha", provider("sk-alpha", {model("a1"), model("a2")})},
      {"blank", provider("   ", {model("b1")})},  // white space counts as a key
      {"empty", provider("", {model("e1")})},
      {"absent", provider(std::nullopt, {model("n1")})},
      {"off", provider("sk-off", {model("o1")}, /*enabled=*/false)},
  };
  Json defs = definitions_json(providers);
  // Of the six entries, "empty" and "absent" fail on the key and "off" on the enabled flag, which
  // leaves three. The assertion stops the test before the indexes below can go past the end.
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0]["name"], "alpha");
  EXPECT_EQ(defs[1]["name"], "blank");
  EXPECT_EQ(defs[2]["name"], "zeta");
  EXPECT_EQ(defs[2]["apiKey"], "  spaced key ");
  EXPECT_EQ(defs[0]["api"], "openai-completions");
  EXPECT_EQ(defs[0]["baseUrl"], "https://llm.example/v1");
  ASSERT_EQ(defs[0]["models"].size(), 2u);
  EXPECT_EQ(defs[0]["models"][1]["id"], "a2");

  EXPECT_TRUE(providers_for_pi({}).empty());
  // A map that holds nothing usable still gives a valid JSON array, so a reader of the text needs
  // no special case for it.
  EXPECT_EQ(provider_definitions_text(providers_for_pi({{"off", providers.at("off")}})), "[]");
}

// The stored efforts are a list in any order and may repeat; the definition is a map with a fixed
// set of levels, where an offered level carries its own name and the others are null.
TEST(ProvidersForPi, ModelDefinitionFromStoredModel) {
  struct Case {
    const char* what;
    std::vector<Effort> efforts;
    bool reasoning;
    Json levels;  // low, medium, high, xhigh, max
  };
  // A default-constructed value is JSON null, which stands in the tables below for a level the
  // model does not offer.
  const Json null;
  // Ultra has no level of its own, so a model with ultra alone counts as having no reasoning. In
  // the last case it is dropped while medium, xhigh and max stay, and reasoning is true because of
  // those three.
  const Case cases[] = {
      {"repeated out of order",
       {Effort::kHigh, Effort::kLow, Effort::kHigh},
       true,
       Json::array({"low", null, "high", null, null})},
      {"ultra alone", {Effort::kUltra}, false, Json::array({null, null, null, null, null})},
      {"none", {}, false, Json::array({null, null, null, null, null})},
      {"every one",
       {Effort::kMax, Effort::kXhigh, Effort::kMedium, Effort::kUltra},
       true,
       Json::array({null, "medium", null, "xhigh", "max"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Held by value because the parsed document is a temporary: a reference into it would dangle
    // after this statement.
    Json m = definitions_json({{"p", provider("k", {model("m", c.efforts)})}})[0]["models"][0];
    EXPECT_EQ(m["reasoning"], c.reasoning);
    const Json& map = m["thinkingLevelMap"];
    // Six is minimal plus the five levels compared below, so an added ultra key would fail here.
    ASSERT_EQ(map.size(), 6u);
    // The map is const, and reading a missing key from a const object is not allowed, so contains
    // has to come first.
    EXPECT_TRUE(map.contains("minimal") && map["minimal"].is_null());
    EXPECT_EQ(Json::array({map["low"], map["medium"], map["high"], map["xhigh"], map["max"]}),
              c.levels);
  }
}

// The bare model has only an id; the other sets each optional value to something that differs from
// the default, including values that are easily mistaken for unset.
TEST(ProvidersForPi, DefaultsApplyOnlyToUnsetValues) {
  ProviderModel bare = model("bare-id");
  ProviderModel set = model("set-id");
  set.name = "Set Model";
  // Zero is a stored value here, so it must come out as 0 and not as the default 128000.
  set.context_window = 0;
  set.max_tokens = 4096;
  set.accepts_images = false;
  set.adaptive_thinking = true;
  set.reasoning_replay = false;
  Json models = definitions_json({{"p", provider("k", {bare, set})}})[0]["models"];

  EXPECT_EQ(models[0]["name"], "bare-id");
  EXPECT_EQ(models[0]["contextWindow"], 128000);
  EXPECT_EQ(models[0]["maxTokens"], 32000);
  EXPECT_EQ(models[0]["input"], Json::array({"text", "image"}));
  // Unset stays apart from false, which the second model checks with reasoningReplay. Json here is
  // not const, so operator[] gives null for a missing key as well as for a written null.
  EXPECT_TRUE(models[0]["adaptiveThinking"].is_null());
  EXPECT_TRUE(models[0]["reasoningReplay"].is_null());

  EXPECT_EQ(models[1]["name"], "Set Model");
  EXPECT_EQ(models[1]["contextWindow"], 0);
  EXPECT_EQ(models[1]["maxTokens"], 4096);
  EXPECT_EQ(models[1]["input"], Json::array({"text"}));
  EXPECT_EQ(models[1]["adaptiveThinking"], true);
  EXPECT_EQ(models[1]["reasoningReplay"], false);
}

TEST(ProvidersForPi, ModelReadFromFileWithoutAcceptsImagesTakesPictures) {
  // The entry leaves out "enabled" as well, and the provider still appears below, so both flags
  // read as true when the file does not name them.
  auto file = json::read<ProvidersFile>(
      R"({"providers":{"p":{"api":"anthropic-messages","baseUrl":"u","apiKey":"k",)"
      R"("models":[{"id":"m"}]}}})");
  ASSERT_TRUE(file) << file.error().chain();
  Json defs = definitions_json(file->providers);
  EXPECT_EQ(defs[0]["api"], "anthropic-messages");
  EXPECT_EQ(defs[0]["models"][0]["input"], Json::array({"text", "image"}));
}

// The file holds provider keys in plain text, hence the check that only its owner may read or
// write it.
TEST(ProviderDefinitionsFile, WrittenOwnerOnlyWithTheCompactList) {
  quorvel::testing::TempDir dir;
  auto defs = providers_for_pi({{"p", provider("sk-secret", {model("m")})}});
  const auto file = dir / "providers-for-agent.json";
  ASSERT_TRUE(write_provider_definitions(file, defs));
  EXPECT_EQ(quorvel::testing::file_mode(file), 0600u);
  // Byte equality: the file has no indentation, trailing newline or other addition around the
  // text.
  EXPECT_EQ(quorvel::testing::read_file(file), provider_definitions_text(defs));

  // The parent directory does not exist and is not created, so the write must fail.
  auto refused = write_provider_definitions(dir / "missing" / "x.json", defs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "could not write the provider definitions");
  // The chain also holds the underlying causes, so this covers more than the short text above; a
  // key must not reach a message that may be shown or logged.
  EXPECT_EQ(refused.error().chain().find("sk-secret"), std::string::npos);
}

TEST(CustomProviderRows, RowsOfAModel) {
  // High, low, high, ultra should come out as low, high: sorted, without the repeat, and without
  // ultra.
  ProviderModel m = model("m-1", {Effort::kHigh, Effort::kLow, Effort::kHigh, Effort::kUltra});
  m.default_effort = Effort::kHigh;
  m.context_window = 200000;
  m.accepts_images = false;
  ProviderModel ultra = model("m-2", {Effort::kUltra});
  ultra.name = "Ultra Only";
  ultra.default_effort = Effort::kUltra;
  auto rows = custom_provider_models({{"acme", provider("k", {m, ultra})}});
  ASSERT_EQ(rows.size(), 2u);

  EXPECT_EQ(rows[0].id, "acme/m-1");
  // With no name set the label falls back to the model id; the second row has a name and shows it.
  EXPECT_EQ(rows[0].label, "m-1");
  EXPECT_EQ(rows[0].efforts, (std::vector<Effort>{Effort::kLow, Effort::kHigh}));
  EXPECT_EQ(rows[0].default_effort, Effort::kHigh);
  EXPECT_EQ(rows[0].arg, "m-1");
  EXPECT_EQ(rows[0].provider, "acme");
  EXPECT_FALSE(rows[0].accepts_images);
  EXPECT_EQ(rows[0].context_window, 200000u);
  EXPECT_FALSE(rows[0].secondary);
  EXPECT_FALSE(rows[0].fast);

  EXPECT_EQ(rows[1].label, "Ultra Only");
  EXPECT_TRUE(rows[1].efforts.empty());
  // The default effort goes together with the effort it names: ultra is not offered in the row, so
  // it cannot be the default either.
  EXPECT_EQ(rows[1].default_effort, std::nullopt);
  EXPECT_EQ(rows[1].context_window, std::nullopt);
}

// The first function lists models whatever the state of their provider, the second only those of
// enabled providers with a key. Both follow the provider names, then the stored order of the
// models.
TEST(CustomProviderRows, UnusableProvidersListedOnlyAmongAllModels) {
  ProvidersMap providers{
      {"b-off", provider("k", {model("x")}, false)},
      {"a-on", provider("k", {model("y"), model("z")})},
      {"c-nokey", provider(std::nullopt, {model("w")})},
      {"d-empty", provider("", {model("v")})},
  };
  using testing::ids;
  EXPECT_EQ(ids(custom_provider_models(providers)),
            (std::vector<std::string>{"a-on/y", "a-on/z", "b-off/x", "c-nokey/w", "d-empty/v"}));
  EXPECT_EQ(ids(custom_provider_rows(providers)), (std::vector<std::string>{"a-on/y", "a-on/z"}));
}

TEST(MigrateModelRef, RewritesOnlyRetiredReferences) {
  // The provider prefix is replaced only when the slash is there, so the bare name stays. The one
  // model id is renamed only on a full match: with "-x" after it, just the prefix changes.
  // Matching is case-sensitive, as "Unknown" shows.
  const std::pair<const char*, const char*> cases[] = {
      {"unknown", ""},
      {"google-antigravity/gemini-3.1-pro", "google/gemini-3.1-pro-preview"},
      {"google-antigravity/gemini-3-flash", "google/gemini-3-flash"},
      {"google-antigravity/", "google/"},
      {"google-antigravity", "google-antigravity"},
      {"google-antigravity/gemini-3.1-pro-x", "google/gemini-3.1-pro-x"},
      {"Unknown", "Unknown"},
      {"anthropic/claude-opus-5", "anthropic/claude-opus-5"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(migrate_model_ref(in), out) << in;

  auto rows =
      custom_provider_models({{"google-antigravity", provider("k", {model("gemini-3.1-pro")})}});
  // The row id is rewritten, but arg keeps the id as the provider stores it.
  EXPECT_EQ(rows.at(0).id, "google/gemini-3.1-pro-preview");
  EXPECT_EQ(rows.at(0).arg, "gemini-3.1-pro");
}

}  // namespace
}  // namespace quorvel::settings
