#include "sandbox/land/start_commit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/log.h"
#include "land_fixture.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::TempDir;
using testing::chomp;
using testing::git_in;
using testing::put_file;
using testing::tree_listing;

constexpr std::string_view kSandboxId = "0b7c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";

std::string show(const fs::path& repo, const std::string& object) {
  return git_in(repo, {"show", object});
}

StartCommits start(const fs::path& repo, std::optional<std::string> kept = std::nullopt) {
  auto made = make_start_commit(repo, kSandboxId, kept);
  EXPECT_TRUE(made) << (made ? "" : made.error().chain());
  EXPECT_TRUE(made && *made);
  return made && *made ? **made : StartCommits{};
}

class StartCommitTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_private_user_home(); }
  TempDir temp;
  fs::path repo = temp / "project";
};

// The working tree as it is, minus ignored and credential-named files, on no
// history; the local start puts the committed credentials back on HEAD.
TEST_F(StartCommitTest, TakesTheWorkingTreeWithoutHistoryOrCredentialsAndKeepsThemLocally) {
  testing::init_repository(repo, {{"a.txt", "a\n"},
                                  {"b.txt", "b\n"},
                                  {"gone.txt", "gone\n"},
                                  {".gitignore", "build/\n"},
                                  {".env", "HEAD_ENV\n"},
                                  {"config/.aws/credentials", "HEAD_AWS\n"},
                                  {"deploy/server.key", "HEAD_KEY\n"}});
  put_file(repo / "a.txt", "a changed, unstaged\n");
  put_file(repo / "b.txt", "b staged\n");
  git_in(repo, {"add", "b.txt"});
  put_file(repo / "b.txt", "b staged, then changed again\n");
  fs::remove(repo / "gone.txt");
  put_file(repo / "new/untracked.txt", "new\n");
  put_file(repo / "build/out.o", "ignored by the project\n");
  put_file(repo / "notes.secret", "ignored by the user's global rules\n");
  put_file(repo / ".env", "WORKING_ENV\n");
  put_file(repo / "keys/id_rsa", "only in the working tree\n");
  put_file(repo / "run.sh", "#!/bin/sh\n");
  ::chmod((repo / "run.sh").c_str(), 0755);
  fs::create_symlink("a.txt", repo / "link");
  fs::create_directories(repo / "empty/folder");
  ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0600), 0);
  // Reflogs of references outside refs/heads are kept only when asked.
  git_in(repo, {"config", "core.logAllRefUpdates", "always"});

  const auto commits = start(repo);
  EXPECT_EQ(tree_listing(repo, commits.start),
            "100644 .gitignore\n100644 a.txt\n100644 b.txt\n120000 link\n"
            "100644 new/untracked.txt\n100755 run.sh\n");
  EXPECT_EQ(show(repo, commits.start + ":a.txt"), "a changed, unstaged\n");
  EXPECT_EQ(show(repo, commits.start + ":b.txt"), "b staged, then changed again\n");
  EXPECT_EQ(show(repo, commits.start + ":link"), "a.txt");
  EXPECT_EQ(git_in(repo, {"log", "--format=%P|%an|%B", "-1", commits.start}),
            "|Global User|quorvel start: " + std::string(kSandboxId) +
                "\n\nThe project as the task found it, without its history and without any file "
                "named like a credential.\n");

  EXPECT_EQ(tree_listing(repo, commits.local_start),
            "100644 .env\n100644 .gitignore\n100644 a.txt\n100644 b.txt\n"
            "100644 config/.aws/credentials\n100644 deploy/server.key\n120000 link\n"
            "100644 new/untracked.txt\n100755 run.sh\n");
  EXPECT_EQ(show(repo, commits.local_start + ":.env"), "HEAD_ENV\n");
  EXPECT_EQ(show(repo, commits.local_start + ":deploy/server.key"), "HEAD_KEY\n");
  EXPECT_EQ(chomp(git_in(repo, {"log", "--format=%P", "-1", commits.local_start})),
            testing::rev_parse(repo, "HEAD"));
  EXPECT_EQ(chomp(git_in(repo, {"log", "--format=%B", "-1", commits.local_start})),
            "quorvel start: " + std::string(kSandboxId) + "\n\nThe project as the task found it.");

  EXPECT_EQ(testing::rev_parse(repo, "refs/quorvel/start/" + std::string(kSandboxId)),
            commits.start);
  EXPECT_EQ(testing::rev_parse(repo, "refs/quorvel/local-start/" + commits.start),
            commits.local_start);
  EXPECT_EQ(chomp(git_in(repo, {"reflog", "-1", "--format=%gs",
                                "refs/quorvel/start/" + std::string(kSandboxId)})),
            "quorvel cloud start");
  EXPECT_EQ(chomp(git_in(repo, {"reflog", "-1", "--format=%gs",
                                "refs/quorvel/local-start/" + commits.start})),
            "quorvel local start");
  // The user's checkout is untouched.
  EXPECT_EQ(git_in(repo, {"status", "--porcelain", "--", "b.txt"}), "MM b.txt\n");
}

TEST_F(StartCommitTest, AnUnchangedProjectGivesTheSameCommitsAgainAndACleanOneStartsOnHead) {
  testing::init_repository(repo, {{"a.txt", "a\n"}, {".env", "SECRET\n"}});
  put_file(repo / "a.txt", "changed\n");
  const auto first = start(repo);
  const auto count = git_in(repo, {"rev-list", "--all", "--count"});
  EXPECT_EQ(start(repo), first);
  EXPECT_EQ(git_in(repo, {"rev-list", "--all", "--count"}), count);

  // Nothing uncommitted: the start tree with .env put back is HEAD's tree.
  git_in(repo, {"commit", "-q", "-am", "second"});
  const auto clean = start(repo);
  EXPECT_EQ(clean.local_start, testing::rev_parse(repo, "HEAD"));
  EXPECT_EQ(testing::rev_parse(repo, "refs/quorvel/local-start/" + clean.start), clean.local_start);
}

TEST_F(StartCommitTest, ARepositoryWithoutCommitsStartsFromTheStartCommitItself) {
  fs::create_directories(repo);
  git_in(repo, {"init", "-q", "-b", "main"});
  put_file(repo / "a.txt", "a\n");
  put_file(repo / ".npmrc", "token\n");
  const auto commits = start(repo);
  EXPECT_EQ(commits.local_start, commits.start);
  EXPECT_EQ(tree_listing(repo, commits.start), "100644 a.txt\n");
  EXPECT_EQ(testing::rev_parse(repo, "refs/quorvel/local-start/" + commits.start), commits.start);
}

TEST_F(StartCommitTest, NoRepositoryExactlyThereIsAnEmptyAnswerAndAWarning) {
  fs::create_directories(temp / "plain");
  testing::init_repository(repo, {{"src/a.txt", "a\n"}});
  ASSERT_TRUE(log::init_logging(temp / "logs"));
  for (const fs::path& folder : {temp / "plain", repo / "src", temp / "missing"}) {
    auto made = make_start_commit(folder, kSandboxId, std::nullopt);
    ASSERT_TRUE(made) << folder;
    EXPECT_FALSE(*made) << folder;
  }
  log::flush();
  const auto text = quorvel::testing::read_file(log::log_file_path());
  log::shutdown();
  EXPECT_NE(text.find("[qib_lib::sandbox::land][WARN] sandbox start: " + (repo / "src").string() +
                      " is not a git repository"),
            std::string::npos)
      << text;
  EXPECT_EQ(testing::rev_parse(repo, "refs/quorvel/start/" + std::string(kSandboxId)), "");
}

TEST_F(StartCommitTest, SubmodulesKeepTheirRecordedCommitAndLinkedFoldersAreNotFollowed) {
  testing::init_repository(repo, {{"lib/inner.txt", "inside\n"}, {"a.txt", "a\n"}});
  const std::string recorded = testing::rev_parse(repo, "HEAD");
  put_file(repo / "sub/file.txt", "inside the submodule's folder\n");
  git_in(repo, {"update-index", "--add", "--cacheinfo", "160000," + recorded + ",sub"});
  git_in(repo, {"update-index", "--add", "--cacheinfo", "160000," + recorded + ",.ssh"});
  // A tracked folder replaced by a link to a folder outside the project.
  put_file(temp / "outside/inner.txt", "outside the project\n");
  fs::remove_all(repo / "lib");
  fs::create_directory_symlink(temp / "outside", repo / "lib");

  const auto commits = start(repo);
  EXPECT_EQ(tree_listing(repo, commits.start), "100644 a.txt\n120000 lib\n160000 sub\n");
  EXPECT_EQ(chomp(git_in(repo, {"rev-parse", commits.start + ":sub"})), recorded);
  EXPECT_EQ(show(repo, commits.start + ":lib"), (temp / "outside").string());
}

TEST_F(StartCommitTest, ARelaunchStartsFromTheKeptCommitAndKeepsTheFirstLocalStart) {
  testing::init_repository(repo, {{"a.txt", "a\n"}, {".env", "SECRET\n"}});
  put_file(repo / "a.txt", "first launch\n");
  const auto first = start(repo);
  put_file(repo / "a.txt", "changed since\n");
  const auto again = start(repo, first.start);
  EXPECT_EQ(again.start, first.start);
  EXPECT_EQ(again.local_start, first.local_start);
  EXPECT_EQ(testing::rev_parse(repo, "refs/quorvel/local-start/" + first.start), first.local_start);
  EXPECT_EQ(show(repo, again.local_start + ":.env"), "SECRET\n");

  for (std::string bad : {std::string("not a commit"), std::string(40, 'f')}) {
    auto refused = make_start_commit(repo, kSandboxId, bad);
    EXPECT_FALSE(refused) << bad;
  }
}

}  // namespace
}  // namespace quorvel::sandbox
