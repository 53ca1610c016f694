// "providers.json": the strict and the lenient reader, the canonical writer,
// the list view's key hint, and edits of the map.
#include "settings/providers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test_home.h"
#include "testing/temp_dir.h"

namespace quorvel::settings {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::fresh_home;
using quorvel::testing::read_file;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

// Puts one text into providers.json in a folder of its own and reads it back with
// read_providers_file, which returns either the records or an error naming the fault.
// read_providers, tried further down, reads from the home folder instead and answers a damaged
// file with an empty map and a log line. Other tests pass maps built in memory to the list view
// and to apply_provider_edit. change_providers joins reading, editing and writing, and stops
// before the edit if the read fails.
Result<ProvidersFile> read_text(const std::string& text) {
  TempDir dir;
  write_file(dir / "providers.json", text);
  return read_providers_file(dir.path());
}

TEST(ProvidersFile, EmptyFormsHaveNoProviders) {
  for (const char* text : {"", " \n ", "{}", R"({"providers": {}})"}) {
    auto file = read_text(text);
    // ASSERT, not EXPECT: the next line reads through the result and needs one that holds a value.
    ASSERT_TRUE(file) << text << ": " << file.error().chain();
    EXPECT_TRUE(file->providers.empty()) << text;
  }
  // No file is written here: a missing file counts as no providers, not as an error.
  TempDir dir;
  auto missing = read_providers_file(dir.path());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->providers.empty());
}

TEST(ProvidersFile, ReadsDefaultsAndWritesTheCanonicalForm) {
  auto file = read_text(R"({"providers": {
      "b": {"api": "openai-completions", "baseUrl": "http://b", "apiKey": null,
            "shade": "dropped", "models": [{"id": "m1"}]},
      "B": {"api": "openai-responses", "baseUrl": "http://x", "enabled": true},
      "B": {"api": "anthropic-messages", "baseUrl": "http://B", "apiKey": "k", "enabled": false,
            "models": [{"id": "m2", "name": "Two", "contextWindow": 200000, "maxTokens": null,
                        "efforts": ["high", "low", "high"], "defaultEffort": "ultra",
                        "adaptiveThinking": true, "acceptsImages": false,
                        "reasoningReplay": false}]},
      "a": {"api": "openai-responses", "baseUrl": "http://a/"}}})");
  ASSERT_TRUE(file) << file.error().chain();
  const ProvidersMap& providers = file->providers;
  ASSERT_EQ(providers.size(), 3u);
  // The last record of a repeated name wins.
  EXPECT_EQ(providers.at("B").api, ProviderApi::kAnthropicMessages);
  // "b" leaves out enabled and acceptsImages, which both default to true; its null key reads as no
  // key.
  EXPECT_TRUE(providers.at("b").enabled);
  EXPECT_FALSE(providers.at("b").api_key);
  EXPECT_TRUE(providers.at("b").models.at(0).accepts_images);

  // Names come out in byte order, so "B" stands before "a" and "b". Unset optional values are
  // written as null, except adaptiveThinking and reasoningReplay, which m1 leaves out altogether.
  // Efforts keep their order and repeats, and a defaultEffort that is not among them is kept too.
  EXPECT_EQ(providers_text(*file), R"({
  "providers": {
    "B": {
      "api": "anthropic-messages",
      "baseUrl": "http://B",
      "apiKey": "k",
      "models": [
        {
          "id": "m2",
          "name": "Two",
          "contextWindow": 200000,
          "maxTokens": null,
          "efforts": [
            "high",
            "low",
            "high"
          ],
          "defaultEffort": "ultra",
          "adaptiveThinking": true,
          "acceptsImages": false,
          "reasoningReplay": false
        }
      ],
      "enabled": false
    },
    "a": {
      "api": "openai-responses",
      "baseUrl": "http://a/",
      "apiKey": null,
      "models": [],
      "enabled": true
    },
    "b": {
      "api": "openai-completions",
      "baseUrl": "http://b",
      "apiKey": null,
      "models": [
        {
          "id": "m1",
          "name": null,
          "contextWindow": null,
          "maxTokens": null,
          "efforts": [],
          "defaultEffort": null,
          "acceptsImages": true
        }
      ],
      "enabled": true
    }
  }
})");
  // The text has to read back as an equal value; a field of m2 that the writer dropped would
  // return as its default and differ.
  auto back = read_text(providers_text(*file));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *file);
}

TEST(ProvidersFile, DamagedFilesAreReportedStrictlyAndReadAsEmptyLeniently) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"providers": {}, "providers": {}})",
       "could not parse providers.json: duplicate field `providers` at line 1 column 19"},
      {R"({"providers": {"p": {"api": "openai-chat", "baseUrl": "u"}}})",
       "could not parse providers.json: unknown variant, expected one of `anthropic-messages`, "
       "`openai-completions`, `openai-responses` at line 1 column 29"},
      {R"({"providers": {"p": {"baseUrl": "u"}}})",
       "could not parse providers.json: missing field `api` at line 1 column 21"},
      {R"({"providers": {"p": {"api": "openai-responses", "baseUrl": "u",
          "models": [{"id": "m", "contextWindow": -1}]}}})",
       "could not parse providers.json: invalid value: integer, expected u64 at line 2 column "
       "51"},
      {R"({"providers": {"p": {"api": "openai-responses", "baseUrl": "u",
          "models": [{"id": "m", "contextWindow": 1.5}]}}})",
       "could not parse providers.json: invalid type: floating point, expected u64 at line 2 "
       "column 51"},
      {R"({"providers": {"p": {"api": "openai-responses", "baseUrl": "u", "enabled": null}}})",
       "could not parse providers.json: invalid type: null, expected a boolean at line 1 column "
       "76"},
      {R"({"providers": {"p": {"api": "openai-responses", "baseUrl": "u",
          "models": [{"id": "m", "efforts": ["sk_live_7731"]}]}}})",
       // A plain word of a file that holds keys may be a piece of one: never named.
       "could not parse providers.json: unknown variant, expected one of `low`, "
       "`medium`, `high`, `xhigh`, `max`, `ultra` at line 2 column 46"},
      {"[]",
       "could not parse providers.json: invalid type: sequence, expected struct "
       "ProvidersFile at line 1 column 1"},
      {"\xFF", "could not read providers.json: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto file = read_text(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_EQ(file.error().chain(), c.error) << c.text;
  }

  // A context window may be null, which reads as unset, whereas enabled above takes no null.
  auto null_window = read_text(R"({"providers": {"p": {"api": "openai-responses", "baseUrl": "u",
      "models": [{"id": "m", "contextWindow": null}]}}})");
  ASSERT_TRUE(null_window) << null_window.error().chain();
  EXPECT_FALSE(null_window->providers.at("p").models.at(0).context_window);

  const auto& home = fresh_home();
  // The fault and the key share one record, so the checks below see whether the logged reason
  // carries the key along.
  write_file(
      home / "providers.json",
      R"({"providers": {"p": {"api": "openai-chat", "baseUrl": "u", "apiKey": "sk-hidden-77"}}})");
  EXPECT_TRUE(read_providers().empty());
  const std::string log = quorvel::testing::log_text();
  EXPECT_NE(log.find("[qib_lib::providers][WARN] [providers] could not read providers.json: "
                     "could not parse providers.json: unknown variant"),
            std::string::npos);
  EXPECT_EQ(log.find("sk-hidden-77"), std::string::npos);
}

TEST(ProvidersFile, WrittenPrivatelyInAPrivateFolder) {
  const auto& home = fresh_home();
  ProvidersFile file;
  file.providers["p"] = Provider{ProviderApi::kOpenaiResponses, "http://p", "sk-1", {}, true};
  ASSERT_TRUE(write_providers(home, file));
  // Octal modes: the owner may read and write the file and use the folder, while group and others
  // get nothing.
  EXPECT_EQ(quorvel::testing::file_mode(home / "providers.json"), 0600u);
  EXPECT_EQ(quorvel::testing::file_mode(home), 0700u);
  EXPECT_EQ(read_providers(), file.providers);
  EXPECT_EQ(read_file(home / "providers.json").back(), '}');
}

TEST(ProviderList, KeyHintShowsOnlyTheEndOfALongKey) {
  struct Case {
    std::optional<std::string> key;
    bool has_key;
    std::optional<std::string> hint;
  };
  // In these cases a hint needs at least 8 bytes and must not give away the whole key. It is cut
  // by characters, not bytes: "abcdefé" shows "defé", which is five bytes, while four two-byte
  // characters make 8 bytes but would be shown in full, so they get no hint. An empty key counts
  // as no key.
  const Case cases[] = {
      {"sk-abcd1234", true, "\u20261234"},
      {"sk-abcd", true, std::nullopt},   // 7 bytes
      {"abcdefgh", true, "\u2026efgh"},  // 8 bytes
      {"", false, std::nullopt},
      {std::nullopt, false, std::nullopt},
      {"abcdef\u00e9", true, "\u2026def\u00e9"},         // 8 bytes, the last character two of them
      {"\u00e9\u00e9\u00e9\u00e9", true, std::nullopt},  // 8 bytes, but only four characters
      {"\U0001F511\U0001F511", true, std::nullopt},      // 8 bytes, two characters
  };
  for (const auto& c : cases) {
    ProvidersMap providers;
    providers["p"] = Provider{ProviderApi::kOpenaiCompletions, "u", c.key, {}, true};
    auto entries = provider_list_entries(providers);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].has_key, c.has_key) << c.key.value_or("(none)");
    EXPECT_EQ(entries[0].key_hint, c.hint) << c.key.value_or("(none)");
  }
}

TEST(ProviderList, SerialisedCompactlyWithoutTheKey) {
  ProvidersMap providers;
  ProviderModel model;
  model.id = "m";
  model.efforts = {Effort::kXhigh};
  model.reasoning_replay = true;
  // "z" goes in first, yet the list comes out ordered by name, with "a" in front.
  providers["z"] =
      Provider{ProviderApi::kOpenaiCompletions, "http://z", "sk-secret-key", {model}, false};
  providers["a"] = Provider{ProviderApi::kAnthropicMessages, "http://a", std::nullopt, {}, true};
  // The last four characters of sk-secret-key give the hint …-key. acceptsImages was not set and
  // shows its default, true; adaptiveThinking was not set either and does not appear, unlike
  // reasoningReplay.
  EXPECT_EQ(serialize_provider_list(provider_list_entries(providers)),
            R"([{"name":"a","api":"anthropic-messages","baseUrl":"http://a","hasKey":false,)"
            R"("keyHint":null,"models":[],"enabled":true},)"
            R"({"name":"z","api":"openai-completions","baseUrl":"http://z","hasKey":true,)"
            R"("keyHint":"…-key","models":[{"id":"m","name":null,"contextWindow":null,)"
            R"("maxTokens":null,"efforts":["xhigh"],"defaultEffort":null,"acceptsImages":true,)"
            R"("reasoningReplay":true}],"enabled":false}])");
}

TEST(ProviderEdits, KeyCarriesOverNameAndUrlAreTrimmedNothingElseSurvives) {
  ProvidersMap providers;
  ProviderModel old_model;
  old_model.id = "old";
  providers["p"] =
      Provider{ProviderApi::kOpenaiCompletions, "http://old", "sk-kept", {old_model}, false};

  // The edit sets neither key, models nor enabled. The key then stays, but the models become empty
  // and the provider is enabled again, since an edit replaces the rest of the record.
  ProviderEdit edit;
  edit.name = "  p \t";
  edit.api = ProviderApi::kOpenaiResponses;
  edit.base_url = " http://new/v1/// ";
  apply_provider_edit(providers, edit);
  // The name is trimmed before the lookup; otherwise the padded name would add a second entry.
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers.at("p"),
            (Provider{ProviderApi::kOpenaiResponses, "http://new/v1", "sk-kept", {}, true}));

  edit.api_key = "  sk-new ";  // stored as typed
  apply_provider_edit(providers, edit);
  EXPECT_EQ(providers.at("p").api_key, "  sk-new ");

  // An empty key removes the stored one, while an unset key, as in the first edit, keeps it.
  edit.api_key = "";
  apply_provider_edit(providers, edit);
  EXPECT_FALSE(providers.at("p").api_key);
}

TEST(ChangeProviders, RefusesADamagedFileAndReportsAFailedWrite) {
  const auto& home = fresh_home();
  const std::string damaged =
      R"({"providers": {"p": {"api": 7, "baseUrl": "u", "apiKey": "sk-x1"}}})";
  write_file(home / "providers.json", damaged);
  // Shows whether the callback ran: the file is read before it, so a failed read must return
  // without calling it.
  bool ran = false;
  auto changed = change_providers([&](ProvidersMap&) -> Result<void> {
    ran = true;
    return ok();
  });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().chain(),
            (home / "providers.json").string() +
                " was left as it is, because it could not be read (could not parse "
                "providers.json: invalid type: integer, expected enum ProviderApi at line 1 column "
                "29). Fix or move the file, then try again.");
  EXPECT_FALSE(ran);
  EXPECT_EQ(read_file(home / "providers.json"), damaged);

  // The folder "missing" is never created. Reading finds no file and gives an empty map, the
  // callback accepts it, and the write is the step that fails.
  TempDir dir;
  auto failed = change_providers_in(dir / "missing", [](ProvidersMap&) { return ok(); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "could not write providers.json");
}

}  // namespace
}  // namespace quorvel::settings
