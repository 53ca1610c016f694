// A get_context call completed from the session's live checkout: the task
// from the title, stale-tolerant freshness, and the files the branch changed
// named by the repository as the agent spelled it.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process/run.h"
#include "team/corpus.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace quorvel::team {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

void git(const fs::path& dir, const std::vector<std::string>& args) {
  quorvel::testing::git(dir, args);
}

// Every test gets a real repository of its own. The branch feature starts at the commit that
// origin/main names, then a.txt is edited, new.txt is added and keep.txt stays as it was.
class ContextArguments : public ::testing::Test {
 protected:
  ContextArguments() {
    repo_ = dir_.path() / "repo";
    fs::create_directories(repo_);
    git(repo_, {"init", "-q", "-b", "main"});
    quorvel::testing::write_file(repo_ / "a.txt", "one\n");
    quorvel::testing::write_file(repo_ / "keep.txt", "same\n");
    git(repo_, {"add", "."});
    git(repo_, {"commit", "-q", "-m", "start"});
    git(repo_, {"remote", "add", "origin", "git@github.com:acme/api.git"});
    // The remote is never fetched, so the remote-tracking ref is written by hand. It gives the
    // branch a base to be compared with.
    git(repo_, {"update-ref", "refs/remotes/origin/main", "HEAD"});
    git(repo_, {"checkout", "-q", "-b", "feature"});
    quorvel::testing::write_file(repo_ / "a.txt", "two\n");
    quorvel::testing::write_file(repo_ / "new.txt", "added\n");
    // new.txt is staged but not committed, while the edit to a.txt is not even staged. The first
    // test expects a.txt alone in the list.
    git(repo_, {"add", "new.txt"});
    context_.env = projects::workspace_env_in(dir_.path() / "data", [] {
      return Result<store::SharedSessionRows>(std::make_shared<const store::SessionRows>());
    });
    row_.session_id = "s1";
    row_.cwd = repo_.string();
    row_.project_path = repo_.string();
    // The blanks around the title show that it is trimmed before it becomes the task.
    row_.title = "  Fix login  ";
  }

  quorvel::testing::TempDir dir_;
  fs::path repo_;
  TeamContext context_;
  store::SessionIndexItem row_{};
};

TEST_F(ContextArguments, TheChangedFilesAreNamedAsTheAgentSpelledTheRepository) {
  // A task of blanks counts as missing. Of the two repositories only ACME/Api matches the origin
  // acme/api, whatever its case, and the answer repeats that spelling.
  Json arguments{{"task", "  "}, {"repositories", {"acme/web", "ACME/Api"}}};
  complete_context_arguments(context_, arguments, row_, "personal");
  EXPECT_EQ(arguments["task"], "Fix login");
  EXPECT_EQ(arguments["freshness"], "allow_stale");
  EXPECT_EQ(arguments["changedPaths"],
            Json::array({Json{{"path", "a.txt"}, {"repository", "ACME/Api"}}}));
}

TEST_F(ContextArguments, TheAgentsOwnChoicesStayAndNothingIsAddedWithoutAMatch) {
  // An empty changedPaths is a choice too: it must stay empty although a.txt has changed.
  Json own{{"task", "Ship it"}, {"freshness", "require_current"}, {"changedPaths", Json::array()}};
  complete_context_arguments(context_, own, row_, "personal");
  EXPECT_EQ(own, Json({{"task", "Ship it"},
                       {"freshness", "require_current"},
                       {"changedPaths", Json::array()}}));

  Json other{{"repositories", {"acme/web"}}};
  complete_context_arguments(context_, other, row_, "personal");
  EXPECT_FALSE(other.contains("changedPaths"));

  // Without a filter the index is asked, and a workspace without one lists nothing.
  Json unfiltered = Json::object();
  complete_context_arguments(context_, unfiltered, row_, "personal");
  EXPECT_FALSE(unfiltered.contains("changedPaths"));

  // The filter below matches the origin and the checkout is unchanged, so only the harness can
  // account for the missing list.
  row_.harness = events::HarnessKind::pi_sandbox();
  Json sandboxed{{"repositories", {"acme/api"}}};
  complete_context_arguments(context_, sandboxed, row_, "personal");
  EXPECT_FALSE(sandboxed.contains("changedPaths"));
}

}  // namespace
}  // namespace quorvel::team
