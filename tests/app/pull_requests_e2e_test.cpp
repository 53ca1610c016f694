// A branch's pull request through the application's dispatch, with the
// fake gh on the search path: opened, read back with its checks, merged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/dispatched_app.h"
#include "testing/git_repo.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fake gh first on the search path, its state and log in `bin`.
void use_fake_gh(const fs::path& bin) {
  // create_symlink throws when the name is taken, so each call needs a folder of its own that
  // already exists.
  fs::create_symlink(testing::source_dir() / "tests/fakes/gh/gh", bin / "gh");
  // The old search path stays behind the fake's folder, so git is still found.
  const std::string path = bin.string() + ":" + std::getenv("PATH");
  // These settings last for the process. A later call puts its folder ahead of the earlier one and
  // points state and log at its own files.
  setenv("PATH", path.c_str(), 1);
  setenv("FAKE_GH_STATE", (bin / "state.json").c_str(), 1);
  setenv("FAKE_GH_LOG", (bin / "gh.log").c_str(), 1);
}

TEST(PullRequestsThroughDispatch, ABranchsPullRequestIsOpenedReadAndMerged) {
  testing::TempDir bin;
  use_fake_gh(bin.path());
  // Rewrites the whole state file, so answers and failures from the previous step are gone unless
  // passed again. outputs is taken by value because the "repo view" answer is added to it each
  // time.
  const auto answer = [&](json outputs, const json& failures = json::object()) {
    outputs["repo view"] = "o/r\n";
    testing::write_file(bin.path() / "state.json",
                        json{{"hosts", {{"github.com", {{"login", "octo"}, {"token", "gho_1"}}}}},
                             {"can_see", {"gho_1"}},
                             {"outputs", outputs},
                             {"failures", failures}}
                            .dump());
  };
  testing::DispatchedApp f(json::array());
  const fs::path repo = f.dir.path() / "project-repo";
  fs::create_directories(repo);
  // The repository has no commit. Its origin address and the "repo view" answer agree on o/r.
  testing::git(repo, {"init", "-q", "-b", "feature"});
  testing::git(repo, {"remote", "add", "origin", "https://github.com/o/r.git"});
  auto& app = *f.app;
  const json where{{"cwd", repo.string()}};

  answer({{"pr create", "https://github.com/o/r/pull/7\n"}});
  json create = where;
  create["title"] = "Add the feature";
  auto created = app.invoke_sync("create_pr", create);
  ASSERT_TRUE(created.ok) << created.text;
  // What gh printed comes back as a JSON string with its newline kept.
  EXPECT_EQ(json::parse(created.text), "https://github.com/o/r/pull/7\n");

  // One pull request in the nested shape of a GraphQL reply. It leaves out fields such as isDraft,
  // baseRefName and additions, which the row must carry all the same, and includes
  // authorAssociation, which must not come through.
  const json pr = {
      {"number", 7u},
      {"state", "OPEN"},
      {"title", "Add the feature"},
      {"headRefOid", std::string(40, 'c')},
      {"mergeable", "MERGEABLE"},
      {"comments",
       {{"nodes",
         {{{"author", {{"login", "bo"}, {"avatarUrl", nullptr}}},
           {"authorAssociation", "OWNER"},
           {"body", "Looks right."},
           {"createdAt", "2026-12-27T09:00:00Z"},
           {"url", "https://github.com/o/r/pull/7#c1"}}}}}},
      {"commits",
       {{"nodes",
         {{{"commit",
            {{"statusCheckRollup",
              {{"state", "PENDING"},
               {"contexts",
                {{"nodes",
                  {{{"__typename", "CheckRun"}, {"name", "ci"}, {"status", "QUEUED"}}}}}}}}}}}}}}}};
  // Outputs are plain text, so the reply is dumped to a string. The braces around pr make the list
  // of nodes with one entry.
  answer({{"api graphql",
           json{{"data", {{"repository", {{"pullRequests", {{"nodes", {pr}}}}}}}}}.dump()}});
  json branch = where;
  branch["branch"] = "feature";
  auto rows = app.invoke_sync("prs_for_branch", branch);
  ASSERT_TRUE(rows.ok) << rows.text;
  const json row = json::parse(rows.text).at(0);
  // The overall PENDING turns into "RUNNING", while the single check's QUEUED turns into
  // lower-case "pending".
  EXPECT_EQ(row["checksState"], "RUNNING");
  EXPECT_EQ(row["checks"][0]["state"], "pending");
  // The rows carry their own keys, in order, and nothing of GitHub's beyond them.
  const auto keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
  };
  // Parsed a second time because json sorts an object's keys by name; only ordered_json keeps the
  // order of the text.
  const auto ordered = nlohmann::ordered_json::parse(rows.text).at(0);
  // The list is compared whole, so a new, dropped or moved key fails the test until it is updated
  // here.
  EXPECT_EQ(keys(ordered), (std::vector<std::string>{"number",
                                                     "title",
                                                     "url",
                                                     "state",
                                                     "isDraft",
                                                     "author",
                                                     "baseRefName",
                                                     "headRefName",
                                                     "headRefOid",
                                                     "headRefExists",
                                                     "isCrossRepository",
                                                     "mergeable",
                                                     "mergeStateStatus",
                                                     "reviewDecision",
                                                     "checks",
                                                     "checksState",
                                                     "checksTotal",
                                                     "comments",
                                                     "additions",
                                                     "deletions",
                                                     "changedFiles",
                                                     "updatedAt"}));
  ASSERT_EQ(ordered["comments"].size(), 1u);
  EXPECT_EQ(keys(ordered["comments"][0]),
            (std::vector<std::string>{"author", "avatar", "body", "createdAt", "url", "kind",
                                      "path", "resolved", "replies"}));

  // gh reports a failed merge, yet the pull request then reads as MERGED, and that state decides:
  // the command succeeds.
  answer({{"pr view", R"({"state":"MERGED"})"}}, {{"pr merge", "the merge timed out\n"}});
  json merge = where;
  merge["number"] = 7u;
  merge["method"] = "squash";
  merge["headOid"] = row["headRefOid"];
  auto merged = app.invoke_sync("merge_pr", merge);
  EXPECT_TRUE(merged.ok) << merged.text;

  // No failure is set, so gh itself succeeds and the error sits only in the reply's body. The
  // command must still fail, passing on the message as detail.
  answer({{"api graphql", R"({"errors":[{"message":"Bad credentials"}]})"}});
  auto refused = app.invoke_sync("pr_marks", where);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, R"({"kind":"other","detail":"Bad credentials"})");
}

// A local bare repository as origin is said as such, not as the sign-in gh
// would ask for first: no gh runs for the branch's reads.
TEST(PullRequestsThroughDispatch, AnOriginThatIsALocalRepositoryIsNotGithub) {
  testing::TempDir bin;
  use_fake_gh(bin.path());
  const std::string signed_out = "To get started with GitHub CLI, please run:  gh auth login\n";
  // Both failures are bait: were gh asked, its sign-in sentence could surface in the reply in
  // place of not_github.
  testing::write_file(
      bin.path() / "state.json",
      json{{"failures", {{"repo view", signed_out}, {"api graphql", signed_out}}}}.dump());
  testing::DispatchedApp f(json::array());
  const fs::path remote = f.dir.path() / "remote.git";
  testing::git(f.dir.path(), {"init", "-q", "--bare", remote.string()});
  const fs::path repo = f.dir.path() / "project-repo";
  fs::create_directories(repo);
  testing::git(repo, {"init", "-q", "-b", "feature"});
  testing::git(repo, {"remote", "add", "origin", remote.string()});
  auto& app = *f.app;

  for (const auto& [name, args] :
       {std::pair{"prs_for_branch", json{{"cwd", repo.string()}, {"branch", "feature"}}},
        std::pair{"pr_marks", json{{"cwd", repo.string()}}}}) {
    auto refused = app.invoke_sync(name, args);
    EXPECT_FALSE(refused.ok) << name;
    EXPECT_EQ(refused.text, R"({"kind":"not_github"})") << name;
  }
  // The log path lies in this test's own fresh folder, so the file could only come from a run of
  // gh during this test.
  EXPECT_FALSE(fs::exists(bin.path() / "gh.log"));
}

}  // namespace
}  // namespace quorvel::app
