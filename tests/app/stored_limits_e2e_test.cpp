// What the commands store is held to limits, through the application's own
// dispatch: an oversized text or list is refused with its own sentence before
// anything is written, so no state file grows past what its reader accepts
// and the settings keep working after a restart. Records the settings read as
// objects are objects, and a damaged providers file is said so when listed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/dispatched_app.h"
#include "testing/file_size_limit.h"
#include "testing/test_home.h"

namespace quorvel::app {
namespace {

using json = shell::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::DispatchedApp;

struct Reply {
  bool ok = false;
  std::string text;
};

Reply call(DispatchedApp& f, std::string_view command, const json& args) {
  auto reply = f.app->invoke_sync(std::string(command), args, 60s);
  return {reply.ok, reply.text};
}

// An edit that is within the limits as it stands. A case spoils one field of it, so the sentence
// that comes back can only be about that field.
json edit(std::string name, std::string base_url = "https://models.example/v1") {
  return {
      {"name", std::move(name)}, {"api", "openai-completions"}, {"baseUrl", std::move(base_url)}};
}

fs::path data_file(std::string_view name) { return testing::test_home() / std::string(name); }

// A file that is missing or cannot be read counts as 0 bytes instead of throwing.
std::uintmax_t size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

class StoredLimits : public ::testing::Test {
 protected:
  // The process's own data directory, resolved before anything reads it.
  void SetUp() override { testing::fresh_test_home({"settings.json", "providers.json"}); }
};

TEST_F(StoredLimits, OversizedTextsAreRefusedWithTheirOwnSentenceAndNothingIsWritten) {
  DispatchedApp f(nlohmann::json::array());
  // 10 << 20 is 10,485,760 bytes, far past the limits it is used against. The other texts and
  // lists go over by little, mostly by one, to pin the exact limit.
  const std::string huge(10 << 20, 'p');
  json many_models = edit("p");
  many_models["models"] = json::array();
  // The ids run from m0 to m256, which makes 257 entries for a limit of 256. Each id is short, so
  // only the length of the list is at fault.
  for (int i = 0; i < 257; ++i) many_models["models"].push_back({{"id", "m" + std::to_string(i)}});
  json many_levels = edit("p");
  many_levels["models"] = json::array({{{"id", "m"}, {"efforts", json::array()}}});
  // Seventeen entries for a limit of 16. They are all the same level, so repeats count towards the
  // limit.
  for (int i = 0; i < 17; ++i) many_levels["models"][0]["efforts"].push_back("low");
  json long_key = edit("p");
  long_key["apiKey"] = std::string(8193, 'k');
  json long_model = edit("p");
  // A single model keeps the list itself within bounds, leaving the 257-byte id as the only thing
  // to refuse.
  long_model["models"] = json::array({{{"id", std::string(257, 'm')}}});

  struct Case {
    const char* command;
    json args;
    std::string sentence;
  };
  const Case cases[] = {
      {"hidden_providers_set",
       {{"provider", huge}, {"hidden", true}},
       "A provider name can be at most 256 bytes long."},
      {"providers_save",
       {{"edit", edit(std::string(257, 'n'))}},
       "A provider name can be at most 256 bytes long."},
      {"providers_save",
       {{"edit", edit("p", "https://h/" + std::string(2048, 'u'))}},
       "A base URL can be at most 2048 bytes long."},
      {"providers_save", {{"edit", long_key}}, "An API key can be at most 8192 bytes long."},
      {"providers_save",
       {{"edit", many_models}},
       "A provider's list of models can hold at most 256 entries."},
      {"providers_save", {{"edit", long_model}}, "A model id can be at most 256 bytes long."},
      {"providers_save",
       {{"edit", many_levels}},
       "A model's list of thinking levels can hold at most 16 entries."},
      {"set_intake_settings",
       {{"update", {{"enabled", true}, {"accountId", std::string(257, 'a')}}}},
       "An account id can be at most 256 bytes long."},
      {"set_intake_settings",
       {{"update", {{"enabled", true}, {"apiKey", huge}}}},
       "An API key can be at most 8192 bytes long."},
      {"select_transcription_device",
       {{"device", huge}},
       "A device name can be at most 1024 bytes long."},
      {"set_sandbox_settings",
       {{"sandbox", json::array({3000, 10, 30, 7, 1})}},
       "invalid args `sandbox` for command `set_sandbox_settings`: invalid length 5, expected "
       "struct SandboxSettings with 4 elements at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Reply reply = call(f, c.command, c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, c.sentence);
  }
  // After eleven refusals neither file has come into being, so the checks run before the first
  // write. This relies on SetUp's fresh home: a file left by another test would fail here.
  EXPECT_FALSE(fs::exists(data_file("settings.json")));
  EXPECT_FALSE(fs::exists(data_file("providers.json")));

  // At its limits a text is stored.
  const Reply stored =
      call(f, "hidden_providers_set", {{"provider", std::string(256, 'p')}, {"hidden", true}});
  // The limit is inclusive: 256 bytes are stored, while the 257-byte provider name above was
  // refused.
  ASSERT_TRUE(stored.ok) << stored.text;
}

// A disk that takes no more: adding a project or a workspace says what
// could not be written and why, not only which file it was.
TEST_F(StoredLimits, AFullDiskNamesItsCauseWhenAProjectOrWorkspaceIsAdded) {
  DispatchedApp f(nlohmann::json::array());
  // Kept outside the block so that the replies are judged after the size limit is lifted, and
  // reporting a failure does not run into it.
  Reply project, workspace;
  {
    // Stands in for the full disk by capping the size a file may reach. The system then reports
    // "File too large", the text looked for below, and not the message of a disk without space.
    testing::FileSizeLimit full(4);
    project = call(f, "add_project", {{"path", f.home.repo().string()}});
    workspace = call(f, "create_workspace", {{"displayName", "Side work"}});
  }
  for (const auto& [name, reply] :
       {std::pair{"add_project", project}, std::pair{"create_workspace", workspace}}) {
    ASSERT_FALSE(reply.ok) << name;
    // Both halves are required: the step that failed and the system's reason for it.
    EXPECT_NE(reply.text.find("could not stage "), std::string::npos) << name << ": " << reply.text;
    EXPECT_NE(reply.text.find("File too large"), std::string::npos)
        << name << " names the system's cause: " << reply.text;
  }
  // With room again both go through.
  EXPECT_TRUE(call(f, "add_project", {{"path", f.home.repo().string()}}).ok);
  // The same arguments succeed now, so the failed tries left nothing behind that blocks a second
  // one.
  EXPECT_TRUE(call(f, "create_workspace", {{"displayName", "Side work"}}).ok);
}

TEST_F(StoredLimits, TheHiddenProvidersListStopsAtItsLimitAndSurvivesARestart) {
  // Each app points TMPDIR into its own folder, which goes with it.
  const char* tmp = std::getenv("TMPDIR");
  // Copied into a string at once, because the pointer from getenv may go stale when the app
  // changes the variable. The value is put back before the second app starts, as the first one's
  // folder is gone by then.
  const std::string outer_tmp = tmp ? tmp : "/tmp";
  {
    DispatchedApp f(nlohmann::json::array());
    // With its number a name has at most 203 bytes, under the limit of 256, so only the count can
    // stop the list. Together the names come to more than 50,000 bytes, which makes the restart
    // below read a large settings file.
    const std::string name(200, 'x');
    // The last round, i = 255, stores the 256th entry and must still pass; the next new name is
    // the first one refused.
    for (int i = 0; i < 256; ++i) {
      const Reply reply = call(f, "hidden_providers_set",
                               {{"provider", name + std::to_string(i)}, {"hidden", true}});
      ASSERT_TRUE(reply.ok) << i << ": " << reply.text;
    }
    const auto before = size_of(data_file("settings.json"));
    const Reply full =
        call(f, "hidden_providers_set", {{"provider", "one more"}, {"hidden", true}});
    EXPECT_FALSE(full.ok);
    EXPECT_EQ(full.text, "The list of hidden providers can hold at most 256 entries.");
    // An unchanged size shows that the refused name was not written, since one more entry would
    // have made the file longer.
    EXPECT_EQ(size_of(data_file("settings.json")), before);
    // Hiding one already hidden again only moves it; removing one makes room.
    EXPECT_TRUE(call(f, "hidden_providers_set", {{"provider", name + "0"}, {"hidden", true}}).ok);
    EXPECT_TRUE(call(f, "hidden_providers_set", {{"provider", name + "1"}, {"hidden", false}}).ok);
  }
  ::setenv("TMPDIR", outer_tmp.c_str(), 1);
  // SetUp does not run again between the two apps, so this one starts from the settings the first
  // one left on disk.
  DispatchedApp restarted(nlohmann::json::array());
  const Reply listed = call(restarted, "hidden_providers_get", json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  const json hidden = json::parse(listed.text);
  // 256 stored, one moved and one removed leaves 255. Had hiding name 0 again added a second
  // entry, there would be 256.
  ASSERT_EQ(hidden.size(), 255u);
  // Name 0 was the first one hidden and is now last, so the move to the end was saved and outlived
  // the restart.
  EXPECT_EQ(hidden.back(), std::string(200, 'x') + "0");
  const Reply again =
      call(restarted, "hidden_providers_set", {{"provider", "one more"}, {"hidden", true}});
  // The removed entry left exactly one free place, and this name takes it.
  ASSERT_TRUE(again.ok) << again.text;
  // An unrelated setting can still be saved with the list full again at 256, so the list's size
  // does not lock the settings.
  EXPECT_TRUE(call(restarted, "set_keep_awake", {{"enabled", false}}).ok);
}

TEST_F(StoredLimits, ADamagedProvidersFileIsSaidSoWhenListed) {
  DispatchedApp f(nlohmann::json::array());
  // A good file is saved and listed first, so the failure further down can only come from the
  // damage.
  ASSERT_TRUE(call(f, "providers_save", {{"edit", edit("mine")}}).ok);
  const Reply listed = call(f, "providers_list", json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(json::parse(listed.text).at(0)["name"], "mine");

  const fs::path file = data_file("providers.json");
  { std::ofstream(file, std::ios::trunc) << R"({"providers": {)"; }
  // The same running app must notice the change, so the list has to come from the file and not
  // from a copy kept since the save.
  const Reply damaged = call(f, "providers_list", json::object());
  EXPECT_FALSE(damaged.ok);
  // The text written is 15 bytes long and ends right after the inner brace, hence "column 15" and
  // an object left open. The reply gives the full path, the parser's reason and what the user can
  // do.
  EXPECT_EQ(damaged.text,
            file.string() +
                " was left as it is, because it could not be read (could not parse "
                "providers.json: EOF while parsing an object at line 1 column 15). Fix or move "
                "the file, then try again.");
}

}  // namespace
}  // namespace quorvel::app
