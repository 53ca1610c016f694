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

TEST(PullRequestsThroughDispatch, ABranchsPullRequestIsOpenedReadAndMerged) {
  testing::TempDir bin;
  fs::create_symlink(testing::source_dir() / "tests/fakes/gh/gh", bin.path() / "gh");
  const std::string path = bin.path().string() + ":" + std::getenv("PATH");
  setenv("PATH", path.c_str(), 1);
  setenv("FAKE_GH_STATE", (bin.path() / "state.json").c_str(), 1);
  setenv("FAKE_GH_LOG", (bin.path() / "gh.log").c_str(), 1);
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
  testing::git(repo, {"init", "-q", "-b", "feature"});
  testing::git(repo, {"remote", "add", "origin", "https://github.com/o/r.git"});
  auto& app = *f.app;
  const json where{{"cwd", repo.string()}};

  answer({{"pr create", "https://github.com/o/r/pull/7\n"}});
  json create = where;
  create["title"] = "Add the feature";
  auto created = app.invoke_sync("create_pr", create);
  ASSERT_TRUE(created.ok) << created.text;
  EXPECT_EQ(json::parse(created.text), "https://github.com/o/r/pull/7\n");

  const json pr = {
      {"number", 7u},
      {"state", "OPEN"},
      {"title", "Add the feature"},
      {"headRefOid", std::string(40, 'c')},
      {"mergeable", "MERGEABLE"},
      {"commits",
       {{"nodes",
         {{{"commit",
            {{"statusCheckRollup",
              {{"state", "PENDING"},
               {"contexts",
                {{"nodes",
                  {{{"__typename", "CheckRun"}, {"name", "ci"}, {"status", "QUEUED"}}}}}}}}}}}}}}}};
  answer({{"api graphql",
           json{{"data", {{"repository", {{"pullRequests", {{"nodes", {pr}}}}}}}}}.dump()}});
  json branch = where;
  branch["branch"] = "feature";
  auto rows = app.invoke_sync("prs_for_branch", branch);
  ASSERT_TRUE(rows.ok) << rows.text;
  const json row = json::parse(rows.text).at(0);
  EXPECT_EQ(row["checksState"], "RUNNING");
  EXPECT_EQ(row["checks"][0]["state"], "pending");

  answer({{"pr view", R"({"state":"MERGED"})"}}, {{"pr merge", "the merge timed out\n"}});
  json merge = where;
  merge["number"] = 7u;
  merge["method"] = "squash";
  merge["headOid"] = row["headRefOid"];
  auto merged = app.invoke_sync("merge_pr", merge);
  EXPECT_TRUE(merged.ok) << merged.text;

  answer({{"api graphql", R"({"errors":[{"message":"Bad credentials"}]})"}});
  auto refused = app.invoke_sync("pr_marks", where);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, R"({"kind":"other","detail":"Bad credentials"})");
}

}  // namespace
}  // namespace quorvel::app
