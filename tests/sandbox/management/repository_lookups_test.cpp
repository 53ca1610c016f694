#include "sandbox/management/repository_lookups.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "../../testing/temp_dir.h"
#include "sandbox/management/github_origin.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kNoBranchTail =
    ", so a task has no branch to start from. Push one and make it the default on GitHub first.";

TEST(OriginRemote, ClonesOfEveryFormReadAsRepositoriesAndOthersDoNot) {
  const struct {
    const char* url;
    std::optional<GitHubRepo> repo;
  } cases[] = {
      {"git@github.com:Acme/App.git/", GitHubRepo{"github.com", "acme", "app"}},
      {"  https://github.com/acme/app.git\n", GitHubRepo{"github.com", "acme", "app"}},
      {"https://user:secret@GitHub.com/acme/app", GitHubRepo{"github.com", "acme", "app"}},
      {"ssh://git@ghe.example.com:2222/team/tool", GitHubRepo{"ghe.example.com", "team", "tool"}},
      {"http://github.com/a_b/c-d.e", GitHubRepo{"github.com", "a_b", "c-d.e"}},
      {"git@github.com:/srv/repo.git", std::nullopt},  // a local path after the colon
      {"file:///srv/acme/app.git", std::nullopt},
      {"git@localhost:acme/app", std::nullopt},  // a host without a dot
      {"https://github.com/../app", std::nullopt},
      {"https://github.com/acme/my app", std::nullopt},
      {"https://github.com/acme/app/tree", std::nullopt},
      {"https://github.com/acme", std::nullopt},
      {"https://github.com/acme/.git", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_origin_remote(c.url), c.repo) << c.url;
}

TEST(OriginRemote, OnlyAGithubReadableOriginIsAccepted) {
  EXPECT_TRUE(require_github_origin("git@github.com:acme/app.git"));
  // Which server it is does not matter, only the form.
  EXPECT_TRUE(require_github_origin("https://git.example.org/acme/app"));
  auto refused = require_github_origin("https://git.example.org/app\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            "origin is https://git.example.org/app, which Quorvel cannot read as a GitHub "
            "repository. Tasks push their work to origin, so it must be one (an https or ssh "
            "clone URL).");
}

TEST(DefaultBranch, TheAnswersNameIsTrimmedAndEveryOtherShapeIsRefused) {
  EXPECT_EQ(
      default_branch_from_json(Json::parse(R"({"defaultBranchRef":{"name":"  main \n"}})"), "a/b")
          .value_or(""),
      "main");
  for (const char* answer : {R"({"defaultBranchRef":null})", R"({"defaultBranchRef":{"name":" "}})",
                             R"({"defaultBranchRef":{"name":7}})", R"({"defaultBranchRef":"main"})",
                             R"(["main"])", R"({})"}) {
    auto refused = default_branch_from_json(Json::parse(answer), "acme/app");
    ASSERT_FALSE(refused) << answer;
    EXPECT_EQ(refused.error().chain(),
              "GitHub names no default branch for acme/app" + std::string(kNoBranchTail))
        << answer;
  }
}

// A project folder and the fake `gh` of tests/fakes/gh answering "repo view".
class GithubDefaultBranch : public ::testing::Test {
 protected:
  GithubDefaultBranch() {
    fs::create_directories(project_);
    env_.data_dir = [this]() -> Result<fs::path> { return data_.path(); };
    env_.project_paths = [this]() -> Result<std::vector<std::string>> {
      return {{project_.string()}};
    };
    env_.session_rows = []() -> Result<store::SharedSessionRows> {
      return std::make_shared<const store::SessionRows>();
    };
    tools_.gh_binary = [] {
      return std::optional(quorvel::testing::source_dir() / "tests/fakes/gh/gh");
    };
    ::setenv("FAKE_GH_STATE", (data_ / "gh.json").c_str(), 1);
    ::setenv("FAKE_GH_LOG", (data_ / "gh.log").c_str(), 1);
  }
  ~GithubDefaultBranch() override {
    ::unsetenv("FAKE_GH_STATE");
    ::unsetenv("FAKE_GH_LOG");
  }
  // `gh repo view` prints `answer`; `visible` false makes it fail as GitHub does.
  Result<std::string> branch_for(const std::string& answer, bool visible = true) {
    const Json state{{"hosts", {{"github.com", {{"login", "octo"}, {"token", "gho_1"}}}}},
                     {"can_see", visible ? Json::array({"gho_1"}) : Json::array()},
                     {"outputs", {{"repo view", answer}}}};
    quorvel::testing::write_file(data_ / "gh.json", state.dump());
    return github_default_branch(project_.string(), env_, tools_);
  }

  quorvel::testing::TempDir data_;
  fs::path project_ = data_ / "project";
  projects::WorkspaceEnv env_;
  projects::GithubTools tools_;
};

TEST_F(GithubDefaultBranch, AsksGhForTheRepositoryAndNamesItWhenThereIsNoBranch) {
  EXPECT_EQ(branch_for(R"({"nameWithOwner":"acme/app","defaultBranchRef":{"name":" main "}})"
                       "\n")
                .value_or(""),
            "main");
  std::ifstream log(data_ / "gh.log");
  std::string line;
  std::getline(log, line);
  EXPECT_EQ(Json::parse(line)["args"],
            Json({"repo", "view", "--json", "nameWithOwner,defaultBranchRef"}));

  const struct {
    std::string answer;
    std::string label;
  } refusals[] = {
      {R"({"nameWithOwner":"acme/app","defaultBranchRef":null})", "acme/app"},
      {R"({"defaultBranchRef":null})", "this repository"},
      {R"({"nameWithOwner":7})", "this repository"},
      {R"("acme/app")", "this repository"},
  };
  for (const auto& c : refusals) {
    auto refused = branch_for(c.answer);
    ASSERT_FALSE(refused) << c.answer;
    EXPECT_EQ(refused.error().chain(),
              "GitHub names no default branch for " + c.label + std::string(kNoBranchTail));
  }
}

TEST_F(GithubDefaultBranch, FailuresOfGhReachTheCallerUnchanged) {
  auto hidden = branch_for("{}", false);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().text(),
            "GraphQL: Could not resolve to a Repository with the name 'o/n'. (repository)");

  auto garbled = branch_for("not json");
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().text().find("GitHub names"), std::string::npos)
      << garbled.error().text();

  tools_.gh_binary = [] { return std::optional<fs::path>(); };
  auto missing = branch_for("{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), projects::kGithubCliNotFound);
}

}  // namespace
}  // namespace quorvel::sandbox
