/*
 * Checks how the registry is loaded from and saved to its JSON file, and how workspace names are
 * validated. Loading reads the file, or starts from the built-in workspace when there is none, and
 * then adds an owner entry for known projects that have none. Most tests write raw text, load it,
 * and compare either the resulting records or the text that saving produces. A file that cannot be
 * understood must produce an error and keep its bytes, since saving defaults over it would lose
 * the user's workspaces.
 */
#include "projects/workspaces/workspace_registry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "workspace_fixture.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;
using RegistryTest = WorkspaceTest;

// The exact saved text: key order, two-space indentation, nulls written out and no final newline.
// A change to the format shows up here.
constexpr std::string_view kDefaultFile = R"({
  "workspaces": [
    {
      "id": "personal",
      "name": "Personal",
      "archived": false,
      "github": null,
      "corpus": null,
      "nimbra": null,
      "nimbraStanding": null,
      "nimbraEnded": null,
      "sharedCorpus": false,
      "revision": 0
    }
  ],
  "owners": {}
})";

TEST_F(RegistryTest, MissingFileLoadsTheBuiltInWorkspaceWithEveryKnownProjectAsPersonal) {
  // Given in reverse order; the owners map sorts its keys. Known projects come from this list and
  // from the project paths of the session rows.
  projects_ = {"/repos/b", "/repos/a"};
  add_session("s1", "/wt/1", "/repos/c");
  // A session with an empty project path still produces an entry, under the empty key.
  add_session("s2", "/wt/2", "");
  auto registry = load_workspace_registry(env_);
  ASSERT_TRUE(registry) << registry.error().text();
  ASSERT_EQ(registry->workspaces.size(), 1u);
  EXPECT_EQ(registry->workspaces[0], personal_workspace());
  const std::map<std::string, std::string> expected = {{"", "personal"},
                                                       {"/repos/a", "personal"},
                                                       {"/repos/b", "personal"},
                                                       {"/repos/c", "personal"}};
  EXPECT_EQ(registry->owners, expected);
  // Loading creates no file; that is left to an explicit save.
  EXPECT_FALSE(fs::exists(registry_path()));

  ASSERT_TRUE(save_workspace_registry(registry_path(), default_workspace_registry()));
  EXPECT_EQ(registry_text(), kDefaultFile);
}

TEST_F(RegistryTest, StoredOwnersAreKeptAndOnlyUnnamedPathsBecomePersonal) {
  // A path listed twice keeps its last owner, w2, whereas a repeated field inside a workspace
  // record is an error. Owners are not checked against the workspace list, which is empty here.
  write_registry(R"({"workspaces":[],"owners":{"/repos/a":"w1","/repos/a":"w2"}})");
  projects_ = {"/repos/a", "/repos/b"};
  auto registry = load_workspace_registry(env_);
  ASSERT_TRUE(registry) << registry.error().text();
  // A stored file without the built-in record loads without it.
  EXPECT_TRUE(registry->workspaces.empty());
  EXPECT_EQ(registry->owners.at("/repos/a"), "w2");
  EXPECT_EQ(registry->owners.at("/repos/b"), "personal");
}

TEST_F(RegistryTest, InvalidFilesFailWithTheReaderMessageAndAreLeftAlone) {
  // `names` is the part of the message that points at the fault. A key that is absent takes its
  // default, but an explicit null for revision, archived or sharedCorpus is refused. The "10
  // elements" in one message equals the number of fields in a workspace record, so adding a field
  // changes that text.
  const struct {
    std::string text;
    std::string names;
  } cases[] = {
      {"", "EOF while parsing"},
      {"{}", "missing field `workspaces`"},
      {R"({"workspaces":[]})", "missing field `owners`"},
      {R"({"workspaces":[{"id":"a","name":"x","name":"y"}],"owners":{}})",
       "duplicate field `name`"},
      {R"({"workspaces":[{"id":"a","name":"x","revision":-1}],"owners":{}})", "u64"},
      {R"({"workspaces":[{"id":"a","name":"x","revision":1.5}],"owners":{}})", "u64"},
      {R"({"workspaces":[{"id":"a","name":"x","revision":null}],"owners":{}})", "u64"},
      {R"({"workspaces":[{"id":"a","name":"x","archived":null}],"owners":{}})", "boolean"},
      {R"({"workspaces":[{"id":"a","name":"x","sharedCorpus":null}],"owners":{}})", "boolean"},
      {R"({"workspaces":[{"id":"a","name":"x","github":{"host":"h"}}],"owners":{}})",
       "missing field `login`"},
      {R"({"workspaces":[["a"]],"owners":{}})", "struct Workspace with 10 elements"},
      {R"({"workspaces":[{"id":"a","name":"x","nimbra":{"baseUrl":"https://z","corpusId":"c"}}],)"
       R"("owners":{}})",
       "missing field `organizationId`"},
      {R"({"workspaces":[{"id":"a","name":"x","nimbraEnded":"revoked"}],"owners":{}})",
       "expected struct NimbraEnded"},
      {R"({"workspaces":[],"owners":{}} x)", "trailing"},
  };
  for (const auto& c : cases) {
    write_registry(c.text);
    auto registry = load_workspace_registry(env_);
    ASSERT_FALSE(registry) << c.text;
    // The message is built from a fixed start, the reader's own text with its position, and a
    // fixed end that promises the file was kept; the last check in the loop holds the loader to
    // that promise.
    const std::string& message = registry.error().text();
    EXPECT_TRUE(message.starts_with("Could not read workspaces: ")) << message;
    EXPECT_TRUE(message.ends_with(". Your file has been preserved.")) << message;
    EXPECT_NE(message.find(c.names), std::string::npos) << c.text << " -> " << message;
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
    EXPECT_EQ(registry_text(), c.text);
  }
}

TEST_F(RegistryTest, MissingKeysTakeTheirDefaultsAndUnknownKeysVanishOnSave) {
  // This record leaves out the optional keys at several depths (archived, avatarUrl, skillPath,
  // member) and has one key that the reader does not know.
  write_registry(R"({"workspaces":[{"id":"w","name":"W","extra":1,
    "github":{"host":"github.com","login":"me"},
    "corpus":{"root":"/c","stateDir":"/s","command":"/x","args":["-v"]},
    "nimbra":{"baseUrl":"https://z","organizationId":"o","corpusId":"c1","workspaceName":"W",
      "corpusName":"C","managementUrl":"https://z/m"}}],"owners":{}})");
  auto registry = load_workspace_registry(env_);
  ASSERT_TRUE(registry) << registry.error().text();
  const Workspace& w = registry->workspaces.at(0);
  EXPECT_FALSE(w.archived);
  EXPECT_FALSE(w.shared_corpus);
  EXPECT_EQ(w.revision, 0u);
  EXPECT_EQ(w.github->avatar_url, std::nullopt);
  EXPECT_EQ(w.corpus->skill_path, std::nullopt);
  EXPECT_FALSE(w.nimbra_standing.has_value());

  ASSERT_TRUE(save_workspace_registry(registry_path(), *registry));
  const std::string saved = registry_text();
  // Unknown keys are accepted on reading but not remembered, so one load and save removes them.
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  // An optional value that was absent is written as null, and the second load below shows that
  // both forms mean the same.
  EXPECT_NE(saved.find(R"("avatarUrl": null)"), std::string::npos);
  EXPECT_NE(saved.find(R"("member": null)"), std::string::npos);
  auto again = load_workspace_registry(env_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->workspaces.at(0).nimbra, w.nimbra);
  // serialize_workspace_registry gives one line, unlike the indented text in the file.
  EXPECT_EQ(serialize_workspace_registry(*again).find('\n'), std::string::npos);
}

TEST_F(RegistryTest, TeamServiceRecordsAreWrittenInTheirOwnKeyOrderWithoutUnknownKeys) {
  // The keys come in a different order from the one expected below, so the output order must come
  // from the writer and not from the input. The unknown "zz" has to disappear.
  write_registry(R"({"workspaces":[{"id":"personal","name":"Personal",
    "nimbra":{"member":{"role":"owner","email":"a@b","name":"A"},"managementUrl":"https://z/m",
      "corpusName":"C","workspaceName":"W","corpusId":"c1","organizationId":"o","baseUrl":"https://z",
      "zz":1},
    "nimbraStanding":{"role":null,"corpusId":"c1"},
    "nimbraEnded":{"at":5,"reason":"revoked","corpusName":"C","workspaceName":"W","corpusId":"c0",
      "organizationId":"o","baseUrl":"https://z"}}],"owners":{}})");
  auto registry = load_workspace_registry(env_);
  ASSERT_TRUE(registry) << registry.error().text();
  const std::string compact = serialize_workspace_registry(*registry);
  EXPECT_NE(compact.find(R"("nimbra":{"baseUrl":"https://z","organizationId":"o","corpusId":"c1",)"
                         R"("workspaceName":"W","corpusName":"C","managementUrl":"https://z/m",)"
                         R"("member":{"name":"A","email":"a@b","role":"owner"}})"),
            std::string::npos)
      << compact;
  EXPECT_NE(compact.find(R"("nimbraStanding":{"corpusId":"c1","role":null})"), std::string::npos);
  EXPECT_NE(
      compact.find(R"("nimbraEnded":{"baseUrl":"https://z","organizationId":"o",)"
                   R"("corpusId":"c0","workspaceName":"W","corpusName":"C","reason":"revoked",)"
                   R"("at":5})"),
      std::string::npos)
      << compact;
}

TEST_F(RegistryTest, UnreadableFileFailsWithTheSystemText) {
  // A directory at this path exists but cannot be read as a file. It must not pass for a missing
  // file, which would load defaults, nor for invalid JSON.
  fs::create_directory(registry_path());
  auto registry = load_workspace_registry(env_);
  ASSERT_FALSE(registry);
  EXPECT_FALSE(registry.error().text().starts_with("Could not read workspaces"))
      << registry.error().text();
}

TEST_F(RegistryTest, FailedSaveKeepsThePreviousFileAndLeavesNoTemporary) {
  // A non-empty directory in place of the file makes the final rename fail.
  fs::create_directories(registry_path() / "blocker");
  auto saved = save_workspace_registry(registry_path(), default_workspace_registry());
  ASSERT_FALSE(saved);
  // The error names the target path, so the user can tell which file was not saved.
  EXPECT_NE(saved.error().text().find(registry_path().string()), std::string::npos)
      << saved.error().text();
  // The temporary file would lie next to the registry, so searching its folder is enough to show
  // that the failed save cleaned up.
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  EXPECT_TRUE(fs::is_directory(registry_path() / "blocker"));
}

TEST(WorkspaceName, TrimsAndCountsCharacters) {
  std::string wide;
  // Each é takes two bytes in UTF-8, so `wide` has 128 bytes but 64 characters. It is accepted,
  // and one more é makes 65 and is refused: the limit counts characters, not bytes.
  for (int i = 0; i < 64; ++i) wide += "é";
  const struct {
    std::string given;
    std::optional<std::string> stored;
  } cases[] = {
      {"  Team  ", "Team"},  {"\u3000Team\u00a0", "Team"},  // Unicode white space, not only ASCII
      {"   ", std::nullopt}, {"", std::nullopt},           {wide, wide}, {wide + "é", std::nullopt},
      {"CaSe", "CaSe"},
  };
  for (const auto& c : cases) {
    auto name = validate_workspace_name(c.given);
    // Trimming comes before counting, so a name of spaces alone is refused as empty, with the same
    // text as one that is too long. Case is stored as typed.
    if (c.stored) {
      ASSERT_TRUE(name) << c.given;
      EXPECT_EQ(*name, *c.stored);
    } else {
      ASSERT_FALSE(name) << c.given;
      EXPECT_EQ(name.error().text(), "Use a workspace name of 1–64 characters.");
    }
  }
}

}  // namespace
}  // namespace quorvel::projects
