// Reading the issue reference a user types against the checkout's own
// repository, and the git runner's names and limits.
#include "issue_tasks/issue_references.h"

#include <gtest/gtest.h>

#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace quorvel::issue_tasks {
namespace {

const CheckoutRepo kAcme{{"github.com", "acme", "app"}, "main"};

TEST(IssueReferences, ReferencesReadAsIssuesOfTheProjectsOwnRepository) {
  for (const auto* text :
       {"#12", "12", "  #12  ", "+12", "Acme/App#12", "Acme/App/#12", "github.com/acme/app#12",
        "https://github.com/acme/app/issues/12", "https://github.com/Acme/App/issues/12/",
        "https://github.com/acme/app/issues/12?x=1#c"}) {
    auto parsed = parse_issue_reference(text, kAcme);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().text();
    EXPECT_EQ(parsed->number, 12u) << text;
    EXPECT_EQ(parsed->repo, kAcme.repo) << text;
  }
}

TEST(IssueReferences, EachFaultGetsItsSentence) {
  const std::string help(kReferenceHelp);
  const std::string url_shape =
      "A GitHub issue URL looks like https://github.com/owner/repo/issues/123. " + help;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", help},
      {"#", "`` is not an issue number. " + help},
      {"-3", "`-3` is not an issue number. " + help},
      {"18446744073709551616", "`18446744073709551616` is not an issue number. " + help},
      {"#0", "There is no issue 0. " + help},
      {"a/b/c/d#1", help},
      {"/#1", help},
      {"other/app#3",
       "That issue is in other/app, and this project is acme/app: an issue task opens its pull "
       "request in "
       "the project's "
       "own repository."},
      {"https://github.com/acme/app/pull/3", url_shape},
      {"http://github.com/acme/app/issues/3", url_shape},
      {"https://github.com:8443/acme/app/issues/3", url_shape},
      {"https://me@github.com/acme/app/issues/3", url_shape},
  };
  for (const auto& [text, sentence] : cases) {
    auto parsed = parse_issue_reference(text, kAcme);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text(), sentence) << text;
  }
  EXPECT_EQ(*parse_issue_number("007"), 7u);
}

TEST(IssueReferences, GitRunsAreNamedByTheirVerb) {
  testing::TempDir dir;
  auto failed = run_git_timed(dir.path().string(), {"--no-optional-locks", "status"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("git status: ")) << failed.error().text();
  testing::git(dir.path(), {"init", "-q"});
  auto missing = github_repo_for_checkout(dir.path().string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().text(),
      "This checkout has no origin remote. An issue task pushes its pull request to origin, so add "
      "the GitHub "
      "repository as origin first.");
}

}  // namespace
}  // namespace quorvel::issue_tasks
