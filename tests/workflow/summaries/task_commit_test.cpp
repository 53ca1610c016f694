// Committing a task's work in a real repository: the commit's tree, parent
// and files, no reference moved, and the refusals.
#include "workflow/summaries/task_commit.h"

#include <git2.h>
#include <gtest/gtest.h>

#include <map>

#include "workflow/store/codec.h"
#include "workflow/summaries/git_fixture.h"

namespace quorvel::workflow {
namespace {
using namespace testing_support;
namespace fs = std::filesystem;

// Every reference, then HEAD's commit.
std::string refs_and_head(const fs::path& repo) {
  return git_output(repo, {"for-each-ref"}) + "\n" + git_output(repo, {"rev-parse", "HEAD"});
}

// The first line of `git count-objects -v`: the loose objects' count.
std::string loose_object_count(const fs::path& repo) {
  const std::string counts = git_output(repo, {"count-objects", "-v"});
  return counts.substr(0, counts.find('\n'));
}

// Builds a repository whose main branch stays at the start commit while a "work" branch holds one
// commit with an edit, a rename, a symbolic link and a new file. The tests commit that branch's
// work without checking it out.
class TaskCommit : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // The paths are built from dir_, so dir_ must stay declared before them.
  fs::path repo_ = dir_ / "repo";
  fs::path empty_config_ = dir_ / "no-config";
  std::string start_;

  void SetUp() override {
    // No identity from the machine's own configuration reaches the tests.
    fs::create_directories(empty_config_);
    // libgit2 must be initialised before its options can be set; TearDown makes the matching
    // shutdown call.
    git_libgit2_init();
    for (const auto level :
         {GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_SYSTEM}) {
      // Pointing each level at an empty folder leaves the repository's own configuration as the
      // source of an identity, which the anonymous case below depends on.
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, empty_config_.c_str());
    }
    init_repository(repo_);
    // Starts with CRLF line ends and is rewritten with LF on the work branch, so that the old
    // version's line ends can be checked.
    testing::write_file(repo_ / "a.txt", "x\r\ny\r\n");
    testing::write_file(repo_ / "old.txt", "moved\n");
    testing::write_file(repo_ / "keep.txt", "same\n");
    start_ = commit_all(repo_, "start");
    git_output(repo_, {"checkout", "-q", "-b", "work"});
    testing::write_file(repo_ / "a.txt", "x\ny\n");
    git_output(repo_, {"mv", "old.txt", "new.txt"});
    fs::create_symlink("keep.txt", repo_ / "link");
    testing::write_file(repo_ / "c.txt", "l1\nl2\n");
    commit_all(repo_, "work");
    // Back on main, HEAD and the working files match the start commit again, so any move of either
    // would show.
    git_output(repo_, {"checkout", "-q", "main"});
  }
  void TearDown() override { git_libgit2_shutdown(); }
};

TEST_F(TaskCommit, CommitsTheWorkTreeOnTheStartCommitWithoutMovingAnyRef) {
  const std::string refs_before = refs_and_head(repo_);
  const std::string status_before = git_output(repo_, {"status", "--porcelain"});
  auto made = commit_task_work(repo_, "work", start_, "Fix the parser\n");
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ(refs_and_head(repo_), refs_before);
  EXPECT_EQ(git_output(repo_, {"status", "--porcelain"}), status_before);
  // The ^@ suffix lists all parents, so equality with one id also proves that there is exactly
  // one.
  EXPECT_EQ(git_output(repo_, {"rev-parse", made->commit_id + "^@"}), start_);
  // Equal tree ids mean that the commit holds exactly the content of the work branch.
  EXPECT_EQ(git_output(repo_, {"rev-parse", made->commit_id + "^{tree}"}),
            git_output(repo_, {"rev-parse", "work^{tree}"}));
  EXPECT_EQ(git_output(repo_, {"log", "-1", "--format=%an/%ae/%cn/%s", made->commit_id}),
            "Tester/t@example.com/Tester/Fix the parser");

  std::map<std::string, ChangedTaskFile> files;
  // Keyed by path, so the order of the reported files does not matter. The five are a.txt, c.txt,
  // link and both sides of the rename, which counts as a deletion and an addition; the unchanged
  // keep.txt is absent.
  for (const auto& file : made->files) files[file.path] = file;
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files["old.txt"].kind, TaskFileKind::deleted);
  EXPECT_EQ(files["new.txt"].kind, TaskFileKind::file);
  EXPECT_EQ(files["link"].kind, TaskFileKind::other);
  EXPECT_FALSE(files["link"].hash);
  EXPECT_EQ(files["c.txt"].hash, file_value_hash("l1\nl2\n"));
  // The second hash is that of the same text with each LF written as CRLF, although the committed
  // file has LF.
  EXPECT_EQ(files["c.txt"].crlf_hash, file_value_hash("l1\r\nl2\r\n"));
  EXPECT_FALSE(files["c.txt"].old_used_crlf);  // added, not modified
  EXPECT_TRUE(files["a.txt"].old_used_crlf);
}

TEST_F(TaskCommit, RefusalsLeaveTheRepositoryAsItWas) {
  git_output(repo_, {"branch", "same", start_});
  git_output(repo_, {"checkout", "-q", "same"});
  // The empty commit gives this branch a new commit id but the start commit's tree, so the refusal
  // as unchanged has to come from comparing content, not ids.
  git_output(repo_, {"commit", "-q", "--allow-empty", "-m", "empty"});
  git_output(repo_, {"checkout", "-q", "main"});
  // Counted after the setup commit above, which adds an object itself; the equal count at the end
  // shows that the refusals wrote no loose object.
  const std::string objects_before = loose_object_count(repo_);
  struct Case {
    const char* branch;
    std::string_view error;
  };
  const Case cases[] = {{"missing", kTaskWorkNotFetched}, {"same", kTaskWorkUnchanged}};
  for (const auto& c : cases) {
    auto refused = commit_task_work(repo_, c.branch, start_, "m");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.error);
  }
  // The same call succeeds in the test above; without the repository's name and email it has no
  // identity to sign with.
  git_output(repo_, {"config", "--unset", "user.name"});
  git_output(repo_, {"config", "--unset", "user.email"});
  auto anonymous = commit_task_work(repo_, "work", start_, "m");
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().text(), kNoGitIdentity);
  EXPECT_EQ(loose_object_count(repo_), objects_before);
}

// The expected value hashes a record that contains the content's SHA-256, so a file's value hash
// differs from the plain digest of its bytes.
TEST(FileValueHash, IsTheHashOfTheFileRecord) {
  // {"hash":"<sha256 of empty>","kind":"file"}
  EXPECT_EQ(
      file_value_hash(""),
      store::workflow_value_hash(store::Json::parse(
          R"({"kind":"file","hash":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})")));
}

}  // namespace
}  // namespace quorvel::workflow
