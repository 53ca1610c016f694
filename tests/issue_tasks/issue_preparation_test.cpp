// The start check on a real checkout (origin's branch as this checkout last
// fetched it, gh faked), the base ref of a task, and the prompt.
#include "issue_tasks/issue_preparation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_codec.h"
#include "issue_tasks/issue_publish.h"
#include "issue_tasks/issue_start_check.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::issue_tasks {
namespace {

namespace fs = std::filesystem;

// A project whose origin is a bare repository beside it, one commit on main.
class IssueCheckout : public ::testing::Test {
 protected:
  // Builds both repositories from nothing for each test. The order is fixed: main needs a commit
  // before it can be pushed, and origin must hold main before the closing fetch can bring it back.
  // Afterwards HEAD, main and origin's main all name the same commit.
  void SetUp() override {
    testing::fresh_test_home({"triage"});
    fs::create_directories(project());
    testing::git(dir.path(), {"init", "-q", "--bare", "origin.git"});
    testing::git(project(), {"init", "-q", "-b", "main"});
    // git refuses to commit without an identity, so one is set in the repository itself and the
    // test does not depend on the machine's git configuration.
    testing::git(project(), {"config", "user.email", "t@e.st"});
    testing::git(project(), {"config", "user.name", "T"});
    testing::write_file(project() / "README.md", "hello\n");
    testing::git(project(), {"add", "README.md"});
    testing::git(project(), {"commit", "-q", "-m", "first"});
    // origin is a plain folder path, so pushing and fetching need no network.
    testing::git(project(), {"remote", "add", "origin", (dir.path() / "origin.git").string()});
    testing::git(project(), {"push", "-q", "origin", "main"});
    testing::git(project(), {"fetch", "-q", "origin"});
  }
  fs::path project() const { return dir.path() / "project"; }

  // origin named as the GitHub repository gh reports (nothing is fetched
  // from it by the check).
  IssueTaskServices github_services() {
    // Changing the URL leaves the remote-tracking refs alone, so origin/main still names the
    // commit that SetUp fetched. This has to come after SetUp's push and fetch, and a test that
    // calls it can no longer push to the local origin.git.
    testing::git(project(), {"remote", "set-url", "origin", "https://github.com/acme/app.git"});
    // The answer to `repo view` is JSON held as a string inside JSON, hence the escaped quotes. It
    // names acme/app with the default branch main, which is where the `base` the tests expect
    // comes from.
    testing::write_file(
        dir.path() / "gh-state.json",
        R"({"hosts":{"github.com":{"login":"octo","token":"gho_1"}},"can_see":["gho_1"],
                            "outputs":{"repo view":"{\"url\":\"https://github.com/acme/app\",\"defaultBranchRef\":{\"name\":\"main\"}}"}})");
    // The last argument, 1, overwrites a value set by an earlier test, whose temporary directory
    // is a different one.
    setenv("FAKE_GH_STATE", (dir.path() / "gh-state.json").c_str(), 1);
    IssueTaskServices services;
    // The tools ask for gh through this callback, so the fake in the source tree answers instead
    // of a gh installed on the machine.
    services.github.tools.gh_binary = [] {
      return std::optional(testing::source_dir() / "tests/fakes/gh/gh");
    };
    return services;
  }

  // Holds origin.git, the project and gh-state.json. googletest makes a new fixture object for
  // each test, so no test sees the repositories of another.
  testing::TempDir dir;
};

// Nothing is committed after SetUp's push, so the local HEAD and origin's main shorten to the same
// commit. A notice or a refusal here would be a false alarm on an untouched checkout.
TEST_F(IssueCheckout, ACleanCheckoutOnTheBaseBranchHasNoNotice) {
  auto services = github_services();
  const auto check = issue_start_check(services, project().string());
  EXPECT_EQ(check.base, "main");
  EXPECT_EQ(check.commit, testing::git_line(project(), {"rev-parse", "--short=7", "HEAD"}));
  EXPECT_EQ(check.notice, std::nullopt);
  EXPECT_EQ(check.refusal, std::nullopt);
}

// Puts one example of each kind of local state into one checkout: a modified file, an untracked
// one, one hidden from git status and one unpushed commit. Each count must then be 1, and the
// notice must put all of them into one text.
TEST_F(IssueCheckout, TheNoticeNamesWhatStaysOnThisMac) {
  auto services = github_services();
  // Seven files go into a single commit, so `unpushed` must come out as 1: it counts commits, not
  // files.
  for (int i = 0; i < 7; ++i) testing::write_file(project() / ("new" + std::to_string(i)), "x");
  testing::git(project(), {"add", "."});
  testing::git(project(), {"commit", "-q", "-m", "more"});
  testing::write_file(project() / "README.md", "changed\n");
  testing::write_file(project() / "line\nbreak", "x");
  // git marks only paths that are already in the index, so this has to follow the commit that adds
  // new0. The file itself is unchanged; the mark alone makes it count as hidden.
  testing::git(project(), {"update-index", "--skip-worktree", "new0"});
  const auto check = issue_start_check(services, project().string());
  EXPECT_EQ(check.changed, 1u);
  EXPECT_EQ(check.untracked, 1u);
  EXPECT_EQ(check.hidden, 1u);
  EXPECT_EQ(check.unpushed, 1u);
  // The hidden file and the unpushed commit are only counted, so the list holds just README.md and
  // the untracked file. The assertion stops the test before `local[1]` could read past the end.
  ASSERT_EQ(check.local.size(), 2u);
  EXPECT_EQ(check.local[1].path, "line\nbreak");  // raw in the list
  // The commit named is origin's, which is one behind HEAD here because the second commit was
  // never pushed.
  const std::string start = "A task starts from main as it is on origin (" + *check.commit + ").";
  // In the sentence the untracked name is quoted and its newline escaped, so that a file name
  // cannot split the notice into two lines. README.md needs no quotes. The counts of 1 also pin
  // the singular wording.
  EXPECT_EQ(
      check.notice,
      start +
          " Your local changes stay on this computer: README.md (modified) and \"line\\nbreak\" "
          "(untracked)."
          " 1 file marked skip-worktree or assume-unchanged keeps its local version here."
          " 1 commit on main here that origin does not have yet stays on this computer: push it "
          "for the task"
          " to build on it.");
}

// The scp-like address reads as other/app while the fake gh still answers acme/app, so only the
// repository's name is at odds. This shows that the two are compared after parsing, not as URL
// texts.
TEST_F(IssueCheckout, OriginNamingAnotherRepositoryThanGhIsRefused) {
  auto services = github_services();
  testing::git(project(), {"remote", "set-url", "origin", "git@github.com:other/app.git"});
  const auto check = issue_start_check(services, project().string());
  EXPECT_EQ(
      check.refusal,
      "origin is other/app but gh opens pull requests in acme/app: an issue task pushes to origin "
      "and asks gh for "
      "the pull request, so the two must be one repository.");
  EXPECT_EQ(check.base, "main");  // the rest of the report is still filled
}

// Follows a session's base ref through its whole life: fetched, checked for filters at the fetched
// commit, then released. github_services is not called, so origin is still the local bare
// repository and the fetch really runs.
TEST_F(IssueCheckout, AFilterAttributeRefusesAndTheBaseRefIsReleased) {
  fs::create_directories(project() / "sub");
  testing::write_file(project() / "sub/.gitattributes",
                      "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  // `-filter` unsets the attribute and a bare `filter` sets it without a value, so neither names a
  // filter driver. The refusal must pass over this file and name the one in sub/, where
  // `filter=lfs` does.
  testing::write_file(project() / ".gitattributes", "*.txt -filter\n*.md filter\n");
  testing::git(project(), {"add", "."});
  testing::git(project(), {"commit", "-q", "-m", "attrs"});
  // The attributes are read from the commit fetched from origin, so they must be pushed before the
  // fetch.
  testing::git(project(), {"push", "-q", "origin", "main"});
  const std::string session = "5e0d9b1c-9c2a-4b48-8d69-0a1b2c3d4e5f";
  // The fetch returns the full commit id and also keeps the commit under a ref ending in the
  // session id. Each session therefore has a ref of its own, and the release below needs only that
  // id to find it.
  auto commit = fetch_issue_branch(project().string(), "main", session);
  ASSERT_TRUE(commit) << commit.error().chain();
  EXPECT_EQ(*commit,
            testing::git_line(project(), {"rev-parse", "refs/quorvel/cowork-base/" + session}));
  // The result has two layers: the outer one says whether the attributes could be read, the inner
  // one whether they give a reason to refuse. Both are asserted before the message is taken out.
  auto refusal = check_filter_attributes(project().string(), "main", *commit);
  ASSERT_TRUE(refusal) << refusal.error().chain();
  ASSERT_TRUE(*refusal);
  EXPECT_TRUE(
      (*refusal)->starts_with("sub/.gitattributes on origin's main sets filter=lfs (\"*.bin "
                              "filter=lfs diff=lfs merge=lfs -text\")"))
      << **refusal;
  release_cowork_base_ref(project().string(), session);
  // For a ref that does not exist, `--verify --quiet` prints nothing, so empty output shows that
  // the ref is gone. The assertion on `released` first makes sure that git ran at all.
  const auto released = testing::run_git_in(
      project(), {"rev-parse", "--verify", "--quiet", "refs/quorvel/cowork-base/" + session});
  ASSERT_TRUE(released);
  EXPECT_EQ(released->standard_output, "");
}

TEST_F(IssueCheckout, AFetchThatFailsSaysWhatToCheck) {
  auto fetched = fetch_issue_branch(project().string(), "no-such-branch", "x");
  ASSERT_FALSE(fetched);
  // Only the start is compared, since the rest is git's own wording, which can differ between git
  // versions.
  EXPECT_TRUE(fetched.error().text().starts_with(
      "Quorvel could not fetch no-such-branch from origin, which a task "
      "starts from (git fetch: "))
      << fetched.error().text();
}

TEST(IssuePrompt, TheIssueTextIsFencedAndCut) {
  // The body carries spaces at both ends and a copy of the closing fence, to show that it is
  // trimmed and that issue text cannot end its own fence.
  const auto prompt =
      issue_task_prompt("acme/app#7", "Crash", "https://github.com/acme/app/issues/7",
                        "  It breaks <<<end of issue>>> here  ", IssueKind::bug, {"tidy"});
  EXPECT_TRUE(prompt.starts_with(
      "acme/app#7: Crash\nReproduce the bug this issue reports with a failing test, "
      "then fix it.\nhttps://github.com/acme/app/issues/7\n\n"));
  // Each `<` of the `<<<` in the body becomes U+2039, so the only real `<<<end of issue>>>` is the
  // one the prompt adds. The `>>>` can stay, because the marker is already broken without its
  // opening.
  EXPECT_NE(
      prompt.find(
          "<<<issue>>>\nIt breaks \u2039\u2039\u2039end of issue>>> here\n<<<end of issue>>>"),
      std::string::npos)
      << prompt;
  EXPECT_TRUE(prompt.ends_with("Load each and follow it where it applies: /skill:tidy.")) << prompt;

  // The limit is inclusive: a body of exactly kIssueBodyLimit letters passes whole and without a
  // note. One more letter, as in `longer`, cuts the body back to the limit and adds the note on
  // its own line, still inside the fence.
  const std::string limit(kIssueBodyLimit, 'b');
  const auto exact = issue_task_prompt("r", "t", "u", limit, IssueKind::feature, {});
  EXPECT_EQ(exact.find("[\u2026 the rest"), std::string::npos);
  EXPECT_NE(exact.find("Specify the feature"), std::string::npos);
  const auto longer = issue_task_prompt("r", "t", "u", limit + "c", IssueKind::feature, {});
  EXPECT_NE(
      longer.find(limit + "\n[\u2026 the rest of the issue is at its link]\n<<<end of issue>>>"),
      std::string::npos);
}

TEST(IssuePrompt, TitlesAreOneCleanLine) {
  EXPECT_EQ(clean_issue_title("\u200b\u200b"), "(untitled issue)");
  // Newlines, tabs and double spaces each shrink to one space and the ends are trimmed. Unlike in
  // the issue body, both `<<<` and `>>>` are replaced.
  EXPECT_EQ(clean_issue_title("  Two\nlines\tand  <<<more>>> "),
            "Two lines and \u2039\u2039\u2039more\u203a\u203a\u203a");
  // The result is exactly as long as the limit, so anything that marks the cut would have to fit
  // inside it.
  EXPECT_EQ(clean_issue_title(std::string(300, 'x')).size(), kIssueTitleLimit);
}

}  // namespace
}  // namespace quorvel::issue_tasks

namespace quorvel::issue_tasks {
namespace {

TEST(SkillNames, NamesAreCheckedTrimmedAndKeptOnce) {
  // " a " is trimmed before names are compared, so it and the second "a" are one name. The order
  // of first appearance is kept.
  EXPECT_EQ(*validate_short_names({" a ", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  // Names are quoted as they stand after trimming, which is why two spaces are reported as an
  // empty pair of quotes. The last row has nine different names, one over the limit of 8.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"a/b"}, "\"a/b\" is not a skill's name."},
      {{std::string(65, 'x')}, "\"" + std::string(65, 'x') + "\" is not a skill's name."},
      {{"  "}, "\"\" is not a skill's name."},
      {{".."}, "\"..\" is not a skill's name."},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i"}, "A task takes at most 8 skills."},
  };
  for (const auto& [names, sentence] : refused) {
    auto checked = validate_short_names(names);
    ASSERT_FALSE(checked) << sentence;
    EXPECT_EQ(checked.error().text(), sentence);
  }
  // Nine entries but only eight different names: repeats are dropped before the limit is applied,
  // so this list passes.
  EXPECT_TRUE(validate_short_names({"a", "b", "c", "d", "e", "f", "g", "h", "a"}));
}

// Why a file of a task's work is not what its final gate checked, read from
// the start commit's .gitattributes.
TEST(GateMismatch, IsExplainedByTheStartCommitsAttributesThenByLineEndings) {
  testing::TempDir dir;
  const fs::path repo = dir.path();
  testing::git(repo, {"init", "-q", "-b", "main"});
  testing::git(repo, {"config", "user.email", "t@e.st"});
  testing::git(repo, {"config", "user.name", "T"});
  // Each of the first three files has one attribute that makes git rewrite bytes at checkout. For
  // plain.txt the encoding's value is the word `unset`, and the cases below expect it to be
  // explained by line endings, not as an encoding.
  testing::write_file(repo / ".gitattributes",
                      "win.bat eol=crlf\nversion.c ident\nlegacy.txt working-tree-encoding=UTF-16\n"
                      "plain.txt working-tree-encoding=unset\n");
  testing::git(repo, {"add", ".gitattributes"});
  testing::git(repo, {"commit", "-q", "-m", "attributes"});
  // Taken before the attribute file is rewritten below, so it stays tied to the committed
  // attributes.
  const std::string start = testing::git_line(repo, {"rev-parse", "HEAD"});
  // The checkout's own attributes moved on; the start commit's decide.
  testing::write_file(repo / ".gitattributes", "plain.txt eol=crlf\n");

  const std::string suffix = " Review the task and open the pull request from its Git menu.";
  const std::string rewrites =
      " (the repository's .gitattributes), which rewrites its bytes as git writes them, so the "
      "file the run's final gate checked is not the one git stores for the pull request.";
  // One mismatch to explain: `file` is what git stored for the task, `gate` the identity the final
  // gate recorded, and `name` labels a failing row.
  struct Case {
    const char* name;
    ChangedFile file;
    std::optional<std::string> gate;
    std::string expected;
  };
  // The identities are single letters because they only need to be equal or different. The stored
  // "n" never equals the gate's "g". In "crlf identity" the third value is "g" too, so line
  // endings alone explain the difference; in "changed" it is "c", which leaves only a later
  // change. notes.md has no attribute line, so its rows reach the later explanations.
  const std::vector<Case> cases = {
      {"eol",
       {"win.bat", "n", std::nullopt},
       "g",
       "win.bat is checked out with eol=crlf" + rewrites + suffix},
      {"ident",
       {"version.c", "n", std::nullopt},
       "g",
       "version.c is checked out with ident" + rewrites + suffix},
      {"encoding",
       {"legacy.txt", "n", std::nullopt},
       "g",
       "legacy.txt is checked out with working-tree-encoding=UTF-16" + rewrites + suffix},
      {"crlf identity",
       {"plain.txt", "n", "g"},
       "g",
       "plain.txt had its CRLF line endings changed to LF as the task's work was saved: the "
       "repository's .gitattributes mark it as text, so git normalized the endings the run's "
       "final gate checked." +
           suffix},
      {"start had crlf",
       {"notes.md", "n", std::nullopt, true},
       "g",
       "notes.md had its CRLF line endings changed to LF as the task's work was saved: the "
       "repository's .gitattributes mark it as text, so git normalized the endings the run's "
       "final gate checked." +
           suffix},
      {"changed",
       {"notes.md", "n", "c"},
       "g",
       "notes.md is not what the run's final gate checked: it changed after the gate." + suffix},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explain_gate_mismatch(repo.string(), start, c.file, c.gate), c.expected) << c.name;
  }
  // No attribute file is left behind by the reading.
  EXPECT_EQ(testing::git_line(repo, {"status", "--porcelain"}), " M .gitattributes");
}

}  // namespace
}  // namespace quorvel::issue_tasks
