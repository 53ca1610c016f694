// The provider commands and the hidden providers through the dispatch: saving
// and removing providers, their list view without keys, refusals of damaged
// files, and the hidden list's order.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "command_harness.h"
#include "settings/app_settings.h"
#include "settings/providers.h"
#include "testing/temp_dir.h"

namespace quorvel::settings {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::write_file;

// Sends commands as JSON text through the fixture's answer() and refusal() helpers and compares
// most replies character for character, so key order and spacing count. What a command did beyond
// its reply is then read from providers.json or settings.json under home_, from the log and from
// the g_provider_changes counter. Steps within a test build on the file that earlier steps left,
// so their order matters. The key here is planted in edits and files so that its whole text can be
// searched for; a hint may show its last four characters, 7731.
constexpr const char* kSecret = "sk-live-5ecret-7731";

using ProviderCommands = CommandTest;

// The edit is pasted in as raw JSON with nothing escaped, so it has to be a complete JSON value
// already: {} gives {"edit":{}}.
std::string save_args(const std::string& edit) { return R"({"edit":)" + edit + "}"; }

TEST_F(ProviderCommands, SavedProvidersAreListedWithAHintInPlaceOfTheKey) {
  const std::string reply = answer(
      "providers_save",
      save_args(std::string(R"({"name":"  local ","api":"openai-completions",)") +
                R"("baseUrl":" http://127.0.0.1:8080/v1/// ","apiKey":")" + kSecret + R"("})"));
  // The edit names neither models nor enabled, so the empty list and true are defaults. One string
  // serves for the save reply and the later listing, which ties both to the same form.
  const std::string expected =
      R"([{"name":"local","api":"openai-completions","baseUrl":"http://127.0.0.1:8080/v1",)"
      R"("hasKey":true,"keyHint":"…7731","models":[],"enabled":true}])";
  EXPECT_EQ(reply, expected);
  EXPECT_EQ(answer("providers_list"), expected);
  // The key is in the private file and nowhere the interface can see.
  EXPECT_NE(read_file(home_ / "providers.json").find(kSecret), std::string::npos);
  EXPECT_EQ(reply.find(kSecret), std::string::npos);

  // Saved again under the trimmed name without a key: the key carries over,
  // everything else is replaced, and the list still has one entry.
  EXPECT_EQ(answer("providers_save",
                   save_args(R"({"name":"local","api":"anthropic-messages","baseUrl":"http://x",)"
                             R"("enabled":false,"models":[{"id":"m","acceptsImages":false}]})")),
            R"([{"name":"local","api":"anthropic-messages","baseUrl":"http://x","hasKey":true,)"
            R"("keyHint":"…7731","models":[{"id":"m","name":null,"contextWindow":null,)"
            R"("maxTokens":null,"efforts":[],"defaultEffort":null,"acceptsImages":false}],)"
            R"("enabled":false}])");
  // The empty key removes it.
  EXPECT_EQ(answer("providers_save", save_args(R"({"name":"local","api":"anthropic-messages",)"
                                               R"("baseUrl":"http://x","apiKey":""})")),
            R"([{"name":"local","api":"anthropic-messages","baseUrl":"http://x","hasKey":false,)"
            R"("keyHint":null,"models":[],"enabled":true}])");
  EXPECT_EQ(read_file(home_ / "providers.json").find(kSecret), std::string::npos);
  EXPECT_EQ(quorvel::testing::log_text().find(kSecret), std::string::npos);
}

// Four commands go through here: a removal from an empty list, a save, a removal of " p" that
// finds nothing and a removal of "p". The counter grows by four, so the two removals without
// effect count as well.
TEST_F(ProviderCommands, RemovingWritesTheFileEvenWhenNothingIsRemoved) {
  // The counter runs on across tests in the same process, so the test measures the difference from
  // here.
  const int changes = g_provider_changes.load();
  EXPECT_EQ(answer("providers_remove", R"({"name":"p"})"), "[]");
  EXPECT_EQ(read_file(home_ / "providers.json"), "{\n  \"providers\": {}\n}");

  answer("providers_save",
         save_args(R"({"name":"p","api":"openai-responses","baseUrl":"http://p"})"));
  // Not trimmed: " p" names no provider.
  EXPECT_EQ(
      answer("providers_remove", R"({"name":" p"})").find(R"("name":"p")") != std::string::npos,
      true);
  EXPECT_EQ(answer("providers_remove", R"({"name":"p"})"), "[]");
  EXPECT_TRUE(read_providers().empty());
  // Every change that went through tells the model catalogue.
  EXPECT_EQ(g_provider_changes.load(), changes + 4);
}

TEST_F(ProviderCommands, MalformedEditsAreArgumentErrors) {
  struct Case {
    const char* edit;
    const char* error;
  };
  // Columns count from the start of the edit's own text, not of the whole arguments. A missing
  // field is reported where its object opens, a wrong value where the value begins: after
  // {"name":"p","api": the value "gemini" starts at column 19, and the model without an id opens
  // at column 62.
  const Case cases[] = {
      {R"({"api":"openai-responses","baseUrl":"u"})",
       "invalid args `edit` for command `providers_save`: missing field `name` at line 1 column "
       "1"},
      {R"({"name":"p","baseUrl":"u"})",
       "invalid args `edit` for command `providers_save`: missing field `api` at line 1 column 1"},
      {R"({"name":"p","api":"openai-responses"})",
       "invalid args `edit` for command `providers_save`: missing field `baseUrl` at line 1 "
       "column 1"},
      {R"({"name":"p","api":"gemini","baseUrl":"u"})",
       "invalid args `edit` for command `providers_save`: unknown variant `gemini`, expected one "
       "of `anthropic-messages`, `openai-completions`, `openai-responses` at line 1 column 19"},
      {R"({"name":"p","api":"openai-responses","baseUrl":"u","enabled":null})",
       "invalid args `edit` for command `providers_save`: invalid type: null, expected a "
       "boolean at line 1 column 62"},
      {R"({"name":"p","api":"openai-responses","baseUrl":"u","models":[{"name":"m"}]})",
       "invalid args `edit` for command `providers_save`: missing field `id` at line 1 column "
       "62"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal("providers_save", save_args(c.edit)), c.error);
  EXPECT_FALSE(fs::exists(home_ / "providers.json"));
}

TEST_F(ProviderCommands, NamesAndAddressesThatWouldBreakOrLeakAreRefused) {
  struct Case {
    std::string name;
    std::string base_url;
    std::string_view error;
  };
  const Case cases[] = {
      {"   ", "https://h", kProviderNameEmpty},
      {"team/one", "https://h", kProviderNameSlash},
      {"tab\tname", "https://h", kProviderNameControl},
      {"p", "ftp://h/v1", kProviderUrlScheme},
      {"p", "h/v1", kProviderUrlScheme},
      {"p", "", kProviderUrlScheme},
      {"p", "https://user:pw@h/v1", kProviderUrlCredentials},
      {"p", "http://key@10.0.0.2:8080", kProviderUrlCredentials},
      {"p", "https:///v1", kProviderUrlHost},
      {"p", "http://:8080", kProviderUrlHost},
  };
  for (const auto& c : cases) {
    // Built as a JSON value rather than pasted text, because dump() escapes the tab in one of the
    // names. A raw tab inside a JSON string is malformed and would fail before the name was looked
    // at.
    auto edit = nlohmann::json{{"name", c.name},
                               {"api", "openai-completions"},
                               {"baseUrl", c.base_url},
                               {"apiKey", kSecret}};
    EXPECT_EQ(refusal("providers_save", save_args(edit.dump())), c.error) << c.name << c.base_url;
  }
  EXPECT_FALSE(fs::exists(home_ / "providers.json"));
  // Plain http to a machine on the local network, and an @ after the host, are fine.
  for (std::string url : {"http://192.168.1.20:11434/v1", "HTTPS://h/v1?user=a@b"}) {
    // The scheme is matched without regard to case, and the @ in ?user=a@b belongs to the query,
    // so it marks no user part.
    auto edit = nlohmann::json{{"name", "p"}, {"api", "openai-completions"}, {"baseUrl", url}};
    EXPECT_NE(answer("providers_save", save_args(edit.dump())).find(R"("name":"p")"),
              std::string::npos)
        << url;
  }
}

TEST_F(ProviderCommands, ADamagedFileIsSaidSoAndNeverOverwritten) {
  const int changes = g_provider_changes.load();
  const fs::path file = home_ / "providers.json";
  // Three braces open and two close, so the text ends inside the outermost object. It is 97
  // characters long, which is the column in the message; a key of another length would move it.
  const std::string damaged = std::string(R"({"providers": {"p": {"api": "openai-responses",)") +
                              R"( "baseUrl": "u", "apiKey": ")" + kSecret + R"("}})";
  write_file(file, damaged);
  const std::string expected =
      file.string() +
      " was left as it is, because it could not be read (could not parse providers.json: EOF "
      "while parsing an object at line 1 column 97). Fix or move the file, then try again.";
  // Listing says why, as every change does, rather than showing no providers.
  EXPECT_EQ(refusal("providers_list", "{}"), expected);
  // The edit itself is valid, so the refusal comes from the file.
  EXPECT_EQ(refusal("providers_save",
                    save_args(R"({"name":"q","api":"openai-responses","baseUrl":"http://u"})")),
            expected);
  EXPECT_EQ(refusal("providers_remove", R"({"name":"p"})"), expected);
  EXPECT_EQ(read_file(file), damaged);
  EXPECT_EQ(quorvel::testing::log_text().find(kSecret), std::string::npos);
  EXPECT_EQ(g_provider_changes.load(), changes);  // refused changes tell nobody
}

TEST_F(ProviderCommands, HiddenProvidersKeepTheirOrder) {
  // Showing a provider that was not hidden changes nothing, so no file is created.
  EXPECT_EQ(answer("hidden_providers_set", R"({"provider":"x","hidden":false})"), "[]");
  EXPECT_FALSE(fs::exists(home_ / "settings.json"));

  EXPECT_EQ(answer("hidden_providers_set", R"({"provider":"x","hidden":true})"), R"(["x"])");
  EXPECT_EQ(answer("hidden_providers_set", R"({"provider":"y","hidden":true})"), R"(["x","y"])");
  // Hiding again moves it to the end.
  EXPECT_EQ(answer("hidden_providers_set", R"({"provider":"x","hidden":true})"), R"(["y","x"])");
  EXPECT_EQ(answer("hidden_providers_get"), R"(["y","x"])");

  // Showing removes every copy, compared byte for byte.
  AppSettings copies;
  // Set up through the file, because hiding a name twice leaves one copy. Both "x" entries go,
  // while " x" with its space and "X" stay, in the order they had.
  copies.hidden_providers = {"x", "y", "x", " x", "X"};
  write_file(home_ / "settings.json", settings_text(copies));
  EXPECT_EQ(answer("hidden_providers_set", R"({"provider":"x","hidden":false})"),
            R"(["y"," x","X"])");
  EXPECT_EQ(answer("hidden_providers_get"), R"(["y"," x","X"])");
}

}  // namespace
}  // namespace quorvel::settings
