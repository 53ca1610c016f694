/*
 * Runs project status and setup against real git work trees in a temporary folder, then asks git
 * itself what the folder holds. The first test covers the two input cleaners alone; the fixture
 * tests go through project_git_status, initialize_git_project and run_setup_git. The refusals of
 * initialize_git_project are compared word for word, so a change of wording in the library shows
 * up here.
 */
#include "git/project_status.h"

#include <gtest/gtest.h>

#include <string>

#include "../git_fixture.h"
#include "base/text.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using testing::git;

// Git ends its answer with a newline, which would spoil a comparison with a bare name. The result
// is a string of its own, so it outlives the temporary that git() returned.
std::string trimmed_git(const fs::path& dir, const std::vector<std::string>& args) {
  return std::string(text::trim(git(dir, args)));
}

TEST(InitialCommitInputs, MessageAndAuthorRules) {
  EXPECT_EQ(initial_commit_message("  hello \n"), "hello");
  // The limit applies after trimming: 4098 bytes go in, 4096 remain and pass, while 4097 without
  // padding are refused.
  EXPECT_TRUE(initial_commit_message(" " + std::string(4096, 'm') + "\n"));
  EXPECT_FALSE(initial_commit_message(std::string(4097, 'm')));
  EXPECT_FALSE(initial_commit_message(" \n\t"));
  // The explicit length keeps the NUL byte; as a plain literal the string would end at "a" and be
  // a valid message.
  EXPECT_FALSE(initial_commit_message(std::string("a\0b", 3)));

  EXPECT_EQ(author_field("  Ada Lovelace "), "Ada Lovelace");
  EXPECT_EQ(author_field("not-an-email"), "not-an-email");  // the form is not examined
  // Git stores an author as name <email> on a single header line, so angle brackets, line breaks
  // and NUL cannot be part of either field.
  for (const std::string& bad : std::vector<std::string>{"", "  ", "Ada <x>", "a>b", "Ada\nB",
                                                         "Ada\rB", std::string("A\0B", 3)}) {
    EXPECT_FALSE(author_field(bad)) << bad;
  }
}

class ProjectStatusTest : public ::testing::Test {
 protected:
  quorvel::testing::TempDir temp_;
  // Names the folder without creating it, so a test chooses whether it begins as a plain folder or
  // as a repository.
  fs::path root() const { return temp_.path() / "project"; }
  // Needs a HEAD that already has a commit, because std::stoi throws on text without a number.
  int commit_count(const fs::path& dir) {
    return std::stoi(trimmed_git(dir, {"rev-list", "--count", "HEAD"}));
  }
};

TEST_F(ProjectStatusTest, StatusReadsWorkTreeAndTrimmedIdentity) {
  testing::init_repository(root());
  git(root(), {"config", "user.name", "  Ada  "});
  git(root(), {"config", "user.email", "ada@example.invalid"});
  fs::create_directories(root() / "sub");
  // Asked from a subfolder, so the answer depends on finding the work tree above it.
  auto status = project_git_status(root() / "sub");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, (GitProjectStatus{true, "Ada", "ada@example.invalid"}));

  fs::create_directories(temp_.path() / "plain");
  auto outside = project_git_status(temp_.path() / "plain");
  ASSERT_TRUE(outside);
  EXPECT_FALSE(outside->repository);
  // The 21 characters end with the quote that opens the next key. That fixes "repository" as the
  // first key and leaves out the identity, which this test does not set for the plain folder.
  EXPECT_EQ(to_json(*outside).dump().substr(0, 21), R"({"repository":false,")");
}

TEST_F(ProjectStatusTest, UnavailableGitIsReportedBeforeAnyOtherRun) {
  const fs::path log = temp_.path() / "runs.log";
  testing::FakeGit fake(temp_.path(), "echo \"$*\" >> '" + log.string() + "'\nexit 1\n");
  auto status = project_git_status(temp_.path());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Git is unavailable. Install git and try again.");
  // The script logs one line per run, so a single line proves that the failed version check ended
  // the call.
  EXPECT_EQ(quorvel::testing::read_file(log), "--version\n");
}

TEST_F(ProjectStatusTest, PlainFolderGetsRepositoryAndEmptyCommit) {
  fs::create_directories(root());
  quorvel::testing::write_file(root() / "existing.txt", "keep out\n");
  auto status = initialize_git_project(root().string(), "  Start here \n", " Ada ", "ada@x");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->repository);
  EXPECT_EQ(commit_count(root()), 1);
  EXPECT_EQ(git(root(), {"ls-tree", "-r", "HEAD"}), "");  // files already there stay out
  // %B gives the message with its own newline and log adds another, hence two. Author and
  // committer are separate fields in a commit, so both are checked.
  EXPECT_EQ(git(root(), {"log", "-1", "--format=%an|%ae|%cn|%ce|%B"}),
            "Ada|ada@x|Ada|ada@x|Start here\n\n");
  EXPECT_FALSE(fs::exists(root() / ".git" / "hooks" / "pre-commit.sample"));  // no template
  // The identity was for that commit only.
  EXPECT_EQ(git(root(), {"config", "--local", "--list"}).find("user.name"), std::string::npos);
}

TEST_F(ProjectStatusTest, RepositoryWithCommitsIsLeftAlone) {
  testing::init_repository(root());
  fs::create_directories(root() / "sub");
  for (const fs::path& dir : {root(), root() / "sub"}) {
    auto status = initialize_git_project(dir.string(), "again", "Ada", "a@x");
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(status->repository);
  }
  EXPECT_EQ(commit_count(root()), 1);
}

TEST_F(ProjectStatusTest, CommitlessRootIsCompletedButNotItsSubfolder) {
  fs::create_directories(root() / "sub");
  git(root(), {"init", "-q", "-b", "trunk"});
  quorvel::testing::write_file(root() / "staged.txt", "x\n");
  git(root(), {"add", "staged.txt"});

  // This must come before the root is completed: once the repository has a commit, a subfolder is
  // accepted, as the test above shows.
  auto below = initialize_git_project((root() / "sub").string(), "first", "Ada", "a@x");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().text(),
            "This folder belongs to an existing Git project. Use its root folder.");

  auto status = initialize_git_project(root().string(), "first", "Ada", "a@x");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(trimmed_git(root(), {"rev-parse", "--abbrev-ref", "HEAD"}), "trunk");
  EXPECT_EQ(git(root(), {"ls-tree", "-r", "HEAD"}), "");  // the staged file is not included
  // The file still differs from the empty HEAD in the index, so setup neither committed nor
  // unstaged it.
  EXPECT_EQ(trimmed_git(root(), {"diff", "--cached", "--name-only"}), "staged.txt");
}

TEST_F(ProjectStatusTest, UnusableGitMetadataStopsBeforeAnyRun) {
  const std::string sentence =
      "Existing Git metadata could not be opened. Check the repository before retrying.";
  fs::create_directories(temp_.path() / "file");
  quorvel::testing::write_file(temp_.path() / "file" / ".git", "gitdir: /nowhere\n");
  fs::create_directories(temp_.path() / "link");
  // fs::exists follows links and answers false for this one, so the entry itself has to be
  // noticed.
  fs::create_symlink(temp_.path() / "missing", temp_.path() / "link" / ".git");
  for (const char* name : {"file", "link"}) {
    auto status = initialize_git_project((temp_.path() / name).string(), "m", "Ada", "a@x");
    ASSERT_FALSE(status) << name;
    EXPECT_EQ(status.error().text(), sentence) << name;
  }
  EXPECT_TRUE(fs::is_regular_file(temp_.path() / "file" / ".git"));
  EXPECT_TRUE(fs::is_symlink(temp_.path() / "link" / ".git"));
  EXPECT_FALSE(fs::exists(temp_.path() / "missing"));
}

TEST_F(ProjectStatusTest, ValidationFailuresInOrder) {
  fs::create_directories(root());
  quorvel::testing::write_file(temp_.path() / "a-file", "x");
  struct Case {
    std::string cwd, message, name, email, error;
  };
  // Each row spoils one input and keeps the others valid, so the sentence can only come from that
  // input.
  const Case cases[] = {
      {(temp_.path() / "nope").string(), "m", "A", "a", "Project folder is unavailable"},
      {"", "m", "A", "a", "Project folder is unavailable"},
      {(temp_.path() / "a-file").string(), "m", "A", "a", "Choose a project folder."},
      {root().string(), "  ", "A", "a", "Enter an initial commit message (up to 4096 bytes)."},
      {root().string(), "m", "A<", "a",
       "Enter a Git author name and email for the initial commit."},
      {root().string(), "m", "A", "a\nb",
       "Enter a Git author name and email for the initial commit."},
  };
  for (const auto& c : cases) {
    auto status = initialize_git_project(c.cwd, c.message, c.name, c.email);
    ASSERT_FALSE(status) << c.error;
    EXPECT_EQ(status.error().text(), c.error);
  }
  // Three rows name a good folder with bad text; they must be refused before git init leaves
  // anything there.
  EXPECT_FALSE(fs::exists(root() / ".git"));
}

TEST_F(ProjectStatusTest, SetupRunFailureCarriesGitsMessage) {
  fs::create_directories(root());
  // The folder is no repository, so the run fails; only the word "fatal" is sought, as the rest of
  // the wording belongs to git.
  auto failed = run_setup_git(root(), {"rev-parse", "--verify", "HEAD"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("fatal"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::git
