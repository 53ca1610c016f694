/*
 * Runs prepare_agent_github on workspace storage inside a temporary directory and checks what it
 * leaves on disk and in the child's environment. The stored credentials and the workspace's GitHub
 * identity go in; hosts.yml in the gh folder and the GH_ variables come out. The first test takes
 * one workspace through several launches, so its later steps rely on files the earlier ones left.
 * The second puts obstacles in the way of the folder and then of the host file.
 */
#include "harness/agent_github.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "projects/workspaces/workspace_storage.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using testing::read_file;

// Masks off the file type bits so the result compares directly with values such as 0600. A failed
// stat is reported without ending the test and yields 0 from the zeroed struct.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

class AgentGithub : public ::testing::Test {
 protected:
  AgentGithub() : workspaces_(projects::workspace_env_in(dir_.path(), nullptr)) {}

  std::filesystem::path gh_folder() {
    return *projects::workspace_storage_dir(workspaces_, "personal") / "gh";
  }

  // Must stay declared before workspaces_, whose initialiser takes this directory's path.
  testing::TempDir dir_;
  projects::WorkspaceEnv workspaces_;
};

TEST_F(AgentGithub, TheAccountsTokenGoesToAPrivateHostFileNeverToTheEnvironment) {
  auto credentials = projects::credentials_path(workspaces_, "personal");
  ASSERT_TRUE(credentials) << credentials.error().chain();
  ASSERT_TRUE(
      projects::write_workspace_credentials(*credentials, {{"github@github.com", "gho_secret"}}));
  projects::Workspace workspace{.id = "personal", .name = "Personal"};
  workspace.github = projects::GithubIdentity{"github.com", "octo", std::nullopt};

  auto env = process::Environment::empty();
  // Planted so that removing or overwriting a variable can be told from never having had it.
  env.set("GH_TOKEN", "inherited").set("GITHUB_TOKEN", "inherited").set("GH_HOST", "other.example");
  ASSERT_TRUE(prepare_agent_github(env, workspaces_, workspace));
  auto hosts = gh_folder() / "hosts.yml";
  // Compared byte for byte. The content is JSON, which a YAML reader accepts too.
  EXPECT_EQ(read_file(hosts),
            "{\n  \"github.com\": {\n    \"git_protocol\": \"https\",\n    \"oauth_token\": "
            "\"gho_secret\",\n"
            "    \"user\": \"octo\"\n  }\n}");
  EXPECT_EQ(mode_of(hosts), 0600u);
  EXPECT_EQ(mode_of(gh_folder()), 0700u);
  EXPECT_FALSE(env.get("GH_TOKEN"));
  EXPECT_FALSE(env.get("GITHUB_TOKEN"));
  EXPECT_EQ(env.get("GH_HOST"), "github.com");
  EXPECT_EQ(env.get("GH_CONFIG_DIR"), gh_folder().string());
  EXPECT_EQ(env.get("GH_PROMPT_DISABLED"), "1");

  // Modes loosened by hand are put back on the next launch.
  ::chmod(hosts.c_str(), 0644);
  ::chmod(gh_folder().c_str(), 0755);
  ASSERT_TRUE(prepare_agent_github(env, workspaces_, workspace));
  EXPECT_EQ(mode_of(hosts), 0600u);
  EXPECT_EQ(mode_of(gh_folder()), 0700u);

  // The account without its stored token: an empty host file and no GH_HOST.
  ASSERT_TRUE(projects::write_workspace_credentials(*credentials, {}));
  // A new environment, because env already holds the GH_HOST of the earlier launches.
  auto without_token = process::Environment::empty();
  ASSERT_TRUE(prepare_agent_github(without_token, workspaces_, workspace));
  EXPECT_EQ(read_file(hosts), "{}");
  EXPECT_FALSE(without_token.get("GH_HOST"));

  // The account gone from the personal workspace: its host file goes too, nothing else is touched.
  workspace.github.reset();
  auto untouched = process::Environment::empty();
  untouched.set("GH_TOKEN", "the user's own");
  ASSERT_TRUE(prepare_agent_github(untouched, workspaces_, workspace));
  EXPECT_FALSE(std::filesystem::exists(hosts));
  EXPECT_EQ(untouched.get("GH_TOKEN"), "the user's own");
  EXPECT_FALSE(untouched.get("GH_CONFIG_DIR"));
}

// A step that fails ends the launch with the system's own words and
// nothing around them; no temporary file is left beside the host file.
TEST_F(AgentGithub, AFailedStepIsTheSystemsOwnError) {
  projects::Workspace workspace{.id = "personal", .name = "Personal"};
  workspace.github = projects::GithubIdentity{"github.com", "octo", std::nullopt};
  const auto folder = gh_folder();
  std::filesystem::create_directories(folder.parent_path());
  testing::write_file(folder, "a file where the folder belongs");
  auto env = process::Environment::empty();
  auto blocked = prepare_agent_github(env, workspaces_, workspace);
  ASSERT_FALSE(blocked);
  // The text depends on the call that meets the file: creating a directory over it gives error 17,
  // going through it as a directory gives error 20.
  const auto said = blocked.error().chain();
  EXPECT_TRUE(said == "File exists (os error 17)" || said == "Not a directory (os error 20)")
      << said;

  std::filesystem::remove(folder);
  // The folder itself is fine now, but a directory stands where the host file belongs. Its child
  // keeps it from being empty, so it can't be removed or replaced as an empty directory could.
  std::filesystem::create_directories(folder / "hosts.yml" / "inside");
  auto unplaced = prepare_agent_github(env, workspaces_, workspace);
  ASSERT_FALSE(unplaced);
  EXPECT_EQ(unplaced.error().chain(), "Is a directory (os error 21)");
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++entries;
  }
  // The one entry is the hosts.yml directory made above.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace quorvel::harness
