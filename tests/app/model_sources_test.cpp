// A workspace connected to the team service lists its gateway model, read
// from the real registry and credentials files of a data directory.
#include "app/model_sources.h"

#include <gtest/gtest.h>

#include "projects/workspaces/workspace_storage.h"
#include "testing/temp_dir.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOld = "0b6f7c1e-8d2a-4f5b-9c3d-1a2b3c4d5e6f";
constexpr const char* kPlain = "1c7a8d2f-9e3b-4a6c-8d4e-2b3c4d5e6f70";
constexpr const char* kTeam = "2d8b9e3a-af4c-4b7d-9e5f-3c4d5e6f7081";
constexpr const char* kSolo = "3e9cae4b-b05d-4c8e-af60-4d5e6f708192";

// Holds one data directory per test. home_ is declared before env_, so the folder outlives the
// environment that points into it.
class ModelSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session supplier hands out an empty set of rows, so no test here depends on stored
    // sessions.
    env_ = projects::workspace_env_in(home_.path(), []() -> Result<store::SharedSessionRows> {
      return std::make_shared<const store::SessionRows>();
    });
  }

  // Starts from the default registry instead of the saved one, so a second call would replace the
  // workspaces of the first. The given order is kept, after whatever the default registry already
  // holds.
  void save_workspaces(std::vector<projects::Workspace> workspaces) {
    projects::WorkspaceRegistry registry = projects::default_workspace_registry();
    for (auto& workspace : workspaces) registry.workspaces.push_back(std::move(workspace));
    ASSERT_TRUE(projects::save_workspace_registry(*projects::workspaces_json_path(env_), registry));
  }

  static projects::Workspace connected(std::string id, std::string base_url,
                                       bool archived = false) {
    projects::Workspace workspace;
    workspace.id = std::move(id);
    // Copied from the field because id has been moved from by now.
    workspace.name = workspace.id;
    workspace.archived = archived;
    workspace.nimbra.emplace();
    workspace.nimbra->base_url = base_url;
    // store_key() ends its entry name in the same "c1"; the two must change together.
    workspace.nimbra->corpus_id = "c1";
    return workspace;
  }

  void store_key(const std::string& workspace_id, const std::string& base_url, std::string key) {
    auto path = projects::credentials_path(env_, workspace_id);
    ASSERT_TRUE(path) << path.error().chain();
    ASSERT_TRUE(projects::write_workspace_credentials(
        *path, {{"nimbra@" + base_url + "/c1", std::move(key)}}));
  }

  testing::TempDir home_;
  projects::WorkspaceEnv env_;
};

TEST_F(ModelSourcesTest, AConnectedWorkspaceWithAKeyListsTheGatewayModel) {
  // All three get a key below, so a missing key can't be what rules out the first two.
  save_workspaces({connected(kOld, "https://old.example", /*archived=*/true),
                   connected(kPlain, "http://remote.example"),
                   connected(kTeam, "https://Team.Example/api/")});
  store_key(kOld, "https://old.example", "k-old");
  store_key(kPlain, "http://remote.example", "k-plain");
  store_key(kTeam, "https://Team.Example/api/", "  k-team  ");
  const auto sources = model_sources_from_workspaces(env_);

  // The archived one is skipped and the one over plain http to another
  // machine yields nothing: the first usable one is "team".
  auto gateway = settings::workspace_default_models(std::nullopt, sources);
  ASSERT_TRUE(gateway);
  // The host is lowercased, and "/api/" gains "v1/models" without a doubled slash. The key loses
  // the spaces it was stored with.
  EXPECT_EQ(gateway->base_url, "https://team.example/api/v1/models");
  EXPECT_EQ(gateway->api_key, "k-team");

  auto rows = settings::list_models(std::string("pi"), std::nullopt, std::string(kTeam), sources);
  auto listed =
      std::find_if(rows.begin(), rows.end(), [](const auto& row) { return row.provider == "zuf"; });
  ASSERT_NE(listed, rows.end());
  EXPECT_EQ(listed->id, "zuf/deepseek-v4.1-flash");
  // Asking for the plain http workspace by its own id must not bring the gateway back, even though
  // its key is stored.
  auto plain = settings::list_models(std::string("pi"), std::nullopt, std::string(kPlain), sources);
  EXPECT_TRUE(std::none_of(plain.begin(), plain.end(),
                           [](const auto& row) { return row.provider == "zuf"; }));
}

TEST_F(ModelSourcesTest, NoKeyOrNoConnectionGivesNoGateway) {
  projects::Workspace unconnected;
  unconnected.id = kSolo;
  unconnected.name = "solo";
  save_workspaces({connected(kTeam, "https://team.example"), unconnected});
  // Three spaces are a stored entry but trim to nothing, which has to count as no key.
  store_key(kTeam, "https://team.example", "   ");
  const auto sources = model_sources_from_workspaces(env_);
  EXPECT_FALSE(settings::workspace_gateway_provider(kTeam, sources));
  EXPECT_FALSE(settings::workspace_gateway_provider(kSolo, sources));
  EXPECT_FALSE(settings::workspace_gateway_provider("missing", sources));
}

}  // namespace
}  // namespace quorvel::app
