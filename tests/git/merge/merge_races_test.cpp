// Changes made by something else while a merge command works: a git on the
// PATH that acts at a chosen run before handing over to the real one.
#include <gtest/gtest.h>

#include "../git_fixture.h"
#include "git/merge/conflict_files.h"
#include "git/merge/merge_operations.h"
#include "merge_fixture.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::read_file;
using testing::MergeRepo;

// Runs `action` in the work tree at the `nth` run of the verb whose first
// arguments are `verb` (a shell pattern), then the real git; or exits with
// `exit_code` instead when it is set.
std::string script(const fs::path& counter, const std::string& verb, int nth,
                   const std::string& action) {
  return "case \"$*\" in " + verb + ") n=$(cat '" + counter.string() +
         "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + counter.string() +
         "'; if [ $n = " + std::to_string(nth) + " ]; then " + action +
         "; fi;; esac\nexec /usr/bin/git \"$@\"\n";
}

class MergeRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.diverge("f.txt", "base\n", "main\n", "topic\n");
    auto begun = repo_.begin();
    ASSERT_TRUE(begun.ok) << begun.text;
  }
  // The abort's path listing and every state read's probe share these words.
  static constexpr const char* kStatusRun = "status\\ --porcelain=v1\\ -z\\ --untracked-files=no*";

  quorvel::testing::TempDir temp_;
  fs::path counter_ = temp_.path() / "count";
  MergeRepo repo_;
};

TEST(MergeBeginRaceTest, ABranchMovedBeforeGitReadsItIsRefusedAndUndone) {
  quorvel::testing::TempDir temp;
  MergeRepo repo;
  repo.diverge("f.txt", "base\n", "main\n", "topic\n");
  repo.git({"checkout", "-q", "-b", "elsewhere", "topic~1"});
  repo.write("g.txt", "elsewhere\n");
  repo.commit_all("elsewhere");
  repo.git({"checkout", "-q", "main"});
  const auto head = repo.oid("HEAD");
  const auto revision = repo.revision();
  const auto confirmed = repo.oid("topic");
  // Something else moves the branch after the command checked it.
  testing::FakeGit fake(temp.path(),
                        "case \"$1\" in merge) [ \"$2\" = --abort ] || /usr/bin/git update-ref "
                        "refs/heads/topic refs/heads/elsewhere;; esac\nexec /usr/bin/git \"$@\"\n");
  auto refused = repo.call("git_merge_begin",
                           {{"revision", revision}, {"target", "topic"}, {"targetOid", confirmed}});
  EXPECT_EQ(refused.text, kIncomingBranchMoved);
  EXPECT_EQ(repo.state()["operation"], "none");
  EXPECT_EQ(repo.oid("HEAD"), head);
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

TEST_F(MergeRaceTest, AbortRefusesWhenTheTreeMovesWhileItCopies) {
  // Runs of the status listing: 1 the first state read, 2 the first listing,
  // 3 the state read after copying, 4 the second listing.
  struct Case {
    std::string action;
    bool delete_a_first;
    std::string_view reply;
  };
  const auto root = repo_.root().string();
  for (const auto& [action, delete_a_first, reply] : std::vector<Case>{
           {"printf edited > '" + root + "/f.txt'", false, kFileChangedDuringBackup},
           {"echo back > '" + root + "/a.txt'", true, kDeletedFileChangedDuringBackup},
           {"echo new > '" + root + "/a.txt'", false, kFilesChangedDuringBackup}}) {
    repo_.git({"checkout", "-m", "--", "f.txt"});
    repo_.git({"checkout", "--", "a.txt"});
    if (delete_a_first) fs::remove(repo_.root() / "a.txt");
    fs::remove(counter_);
    const auto revision = repo_.revision();
    testing::FakeGit fake(temp_.path(), script(counter_, kStatusRun, 3, action));
    auto refused = repo_.call("git_merge_abort", {{"revision", revision}});
    EXPECT_EQ(refused.text, reply) << action;
    EXPECT_TRUE(fs::exists(repo_.git_dir() / "MERGE_HEAD")) << "nothing aborted: " << action;
  }
  EXPECT_FALSE(repo_.backups().empty()) << "copies made before a refusal are kept";
}

TEST_F(MergeRaceTest, ResolveKeepsTheIndexWhenStagingFailsOrTheFileMoves) {
  const auto index = read_file(repo_.git_dir() / "index");
  const auto conflicted = repo_.read("f.txt");
  auto save = [&](const std::string& result) {
    return repo_.call("git_merge_resolve", {{"revision", repo_.revision()},
                                            {"path", "f.txt"},
                                            {"fingerprint", file_fingerprint(repo_.read("f.txt"))},
                                            {"result", result}});
  };
  {
    testing::FakeGit fake(temp_.path(),
                          "case \"$1\" in add) echo 'fatal: staging broke' >&2; exit 1;; esac\n"
                          "exec /usr/bin/git \"$@\"\n");
    auto failed = save("mine\n");
    ASSERT_EQ(repo_.backups().size(), 1u);
    EXPECT_EQ(failed.text,
              "The result was saved but could not be staged: fatal: staging broke. "
              "The previous file is backed up at " +
                  repo_.backups()[0].string() + ".");
    EXPECT_EQ(read_file(repo_.backups()[0] / "contents"), conflicted);
    EXPECT_EQ(repo_.read("f.txt"), "mine\n") << "the result stays saved";
  }
  EXPECT_EQ(read_file(repo_.git_dir() / "index"), index);
  EXPECT_EQ(repo_.state()["conflicts"].size(), 1u);

  const auto path = (repo_.root() / "f.txt").string();
  testing::FakeGit fake(temp_.path(), script(counter_, "add*", 1, "echo editor > '" + path + "'"));
  EXPECT_EQ(save("final\n").text, kChangedWhileStaging);
  EXPECT_EQ(read_file(repo_.git_dir() / "index"), index);
  EXPECT_EQ(repo_.state()["conflicts"].size(), 1u);
  EXPECT_FALSE(fs::exists(repo_.git_dir() / "index.lock"));
}

}  // namespace
}  // namespace quorvel::git
