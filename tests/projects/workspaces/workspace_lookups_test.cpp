/*
 * Checks how paths, projects and sessions are matched to a workspace, using a registry file
 * written by hand and session rows added to the fixture. The lookups read both through env_, so
 * rewriting the file or replacing a callback in mid-test changes the next answer. A path that
 * nobody owns belongs to "personal", but a registry, index or credentials file that cannot be read
 * has to come back as an error.
 */
#include "projects/workspaces/workspace_lookups.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "projects/team/service_connection.h"
#include "workspace_fixture.h"

namespace quorvel::projects {
namespace {

using LookupTest = WorkspaceTest;

// "/a/bc" starts with the text "/a/b" but is not inside it. Doubled and trailing slashes make no
// difference, a path lies within itself, and an empty base holds just the empty path.
TEST(PathLiesWithin, ComparesWholeComponents) {
  const struct {
    std::string_view path, base;
    bool within;
  } cases[] = {
      {"/a/b/c", "/a/b", true}, {"/a/b", "/a/b", true},  {"/a/bc", "/a/b", false},
      {"/a//b/", "/a/b", true}, {"/a/b", "/a/b/", true}, {"/a", "/a/b", false},
      {"/anything", "/", true}, {"/a", "", false},       {"", "", true},
  };
  for (const auto& c : cases) {
    // The base is the first argument, the reverse of the column order in the table.
    EXPECT_EQ(paths::is_within(c.base, c.path), c.within) << c.path << " in " << c.base;
  }
}

TEST_F(LookupTest, PathsFindTheDeepestOwnerTheirWorktreeOrTheStorageFolder) {
  // The owners are nested so that the deepest match has to win: /repos/app/sub/x matches all three
  // entries and goes to "personal", while /repos/app2 matches /repos alone and goes to w1.
  write_registry(R"({"workspaces":[{"id":"personal","name":"Personal"},
    {"id":"w1","name":"One"},{"id":"w2","name":"Two"}],
    "owners":{"/repos":"w1","/repos/app":"w2","/repos/app/sub":"personal"}})");
  // The worktree is outside the owned folders. A path in it is traced through the row's project,
  // /repos/app, to w2.
  add_session("s1", "/tmp/worktrees/t1", "/repos/app");
  add_session("s2", "/repos/app", "/repos/app");  // the project itself: the owners map decides
  add_session("s3", "/tmp/worktrees/t2", "/unowned");
  // The folder is never created; the id is taken from the path itself.
  const std::string storage_w1 = (dir() / "workspaces" / "w1" / "gh").string();
  const struct {
    std::string path;
    std::string owner;
  } cases[] = {
      {"/repos/app/src", "w2"},
      {"/repos/app2", "w1"},
      {"/repos/other", "w1"},
      {"/repos/app/sub/x", "personal"},
      {"/tmp/worktrees/t1/src", "w2"},
      {"/tmp/worktrees/t2", "personal"},
      {"/tmp/worktrees/none", "personal"},
      {"/elsewhere", "personal"},
      {storage_w1, "w1"},
  };
  for (const auto& c : cases) {
    auto owner = workspace_for_path(env_, c.path);
    ASSERT_TRUE(owner) << owner.error().text();
    EXPECT_EQ(*owner, c.owner) << c.path;
  }
  // Storage folders win even over an owners entry that names another workspace.
  write_registry(R"({"workspaces":[{"id":"w1","name":"One"}],"owners":{")" + dir().string() +
                 R"(":"w9"}})");
  EXPECT_EQ(workspace_for_path(env_, storage_w1).value(), "w1");
}

TEST_F(LookupTest, ProjectOwnersAndSessionsOfAWorkspace) {
  write_registry(R"({"workspaces":[{"id":"w1","name":"One"}],"owners":{"/repos/app":"w1"}})");
  add_session("s1", "/wt/1", "/repos/app");
  add_session("s2", "/repos/free", "/repos/free");
  add_session("s3", "/repos/app", "/repos/app");
  EXPECT_EQ(workspace_id_of_project(env_, "/repos/app").value(), "w1");
  // This lookup wants the exact project path. A folder inside the project has no entry of its own
  // and so counts as Personal's, where workspace_for_path would have found a parent.
  EXPECT_EQ(workspace_id_of_project(env_, "/repos/app/src").value(), "personal");
  // Sessions are matched by their project, not their working directory, so s1 in /wt/1 is
  // included.
  EXPECT_EQ(workspace_session_ids(env_, "w1").value(), (std::vector<std::string>{"s1", "s3"}));
  EXPECT_EQ(workspace_session_ids(env_, "personal").value(), (std::vector<std::string>{"s2"}));
  // An unknown workspace id gives an empty list, not an error.
  EXPECT_TRUE(workspace_session_ids(env_, "w-none").value().empty());

  // The stored file lacks "personal": looking it up by id finds nothing.
  auto personal = find_workspace(env_, "personal");
  ASSERT_FALSE(personal);
  EXPECT_EQ(personal.error().text(), "Workspace no longer exists.");
  EXPECT_EQ(find_workspace(env_, "w1").value().name, "One");
}

TEST_F(LookupTest, LoadAndIndexErrorsAreNeverAnsweredWithPersonal) {
  // Answering "personal" for a file that cannot be read would quietly put another workspace's path
  // under the wrong owner.
  write_registry("{");
  EXPECT_FALSE(workspace_for_path(env_, "/x"));
  EXPECT_FALSE(workspace_id_of_project(env_, "/x"));
  EXPECT_FALSE(sessions_of_workspace(env_, "personal"));
  // The registry is readable again, so the failure below can come from the session index alone.
  write_registry(R"({"workspaces":[],"owners":{}})");
  env_.session_rows = []() -> Result<store::SharedSessionRows> { return fail("index broken"); };
  auto owner = workspace_for_path(env_, "/x");
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().text(), "index broken");
}

TEST_F(LookupTest, ServiceConnectionNeedsAConnectionAndItsKey) {
  constexpr std::string_view kId = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";
  write_registry(std::string(R"({"workspaces":[{"id":"personal","name":"Personal"},
    {"id":")") + std::string(kId) +
                 R"(","name":"Team","nimbra":{"baseUrl":"https://z.example/api",
    "organizationId":"o","corpusId":"c1","workspaceName":"T","corpusName":"C",
    "managementUrl":"https://z.example/m","member":null}}],
    "owners":{"/repos/team":")" +
                 std::string(kId) + R"(","/repos/mine":"personal"}})");
  // Personal has no connection record, and the team workspace has one without a key. Both are
  // ordinary empty results, not errors.
  EXPECT_EQ(project_service_connection(env_, "/repos/mine").value(), std::nullopt);
  EXPECT_EQ(project_service_connection(env_, "/repos/team").value(), std::nullopt);  // no key yet

  const auto folder = dir() / "workspaces" / std::string(kId);
  std::filesystem::create_directories(folder);
  // The two names differ only in the corpus id at the end, so the lookup must build the name from
  // the record's baseUrl and corpusId to pick key-1.
  quorvel::testing::write_file(folder / "credentials.json",
                               R"({"nimbra@https://z.example/api/c1":"key-1",)"
                               R"("nimbra@https://z.example/api/c2":"other"})");
  EXPECT_EQ(connection_key_name("https://z.example/api", "c1"), "nimbra@https://z.example/api/c1");
  const auto found = project_service_connection(env_, "/repos/team").value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->base_url, "https://z.example/api");
  EXPECT_EQ(found->key, "key-1");
  EXPECT_EQ(found->vault_id, "c1");

  quorvel::testing::write_file(folder / "credentials.json", "{broken");
  // A missing credentials file gave an empty result above; a damaged one must fail.
  EXPECT_FALSE(project_service_connection(env_, "/repos/team"));
}

}  // namespace
}  // namespace quorvel::projects
