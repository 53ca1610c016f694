/*
 * Checks how many lines a sandbox added and removed, which is worked out in two ways. Two file
 * trees held in memory are compared with git inside a workspace repository, with moved files
 * paired up. For a cloud sandbox the count comes from its branch in the project, measured from the
 * recorded start commit. The last test stores state records and lets the lookup choose between the
 * two by backend.
 */
#include "session/sandbox/view/change_counts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/hash.h"
#include "git/runner.h"
#include "sandbox/cloud/review/cloud_checkpoint.h"
#include "sandbox/store/working_state.h"
#include "sandbox/workspace/transfer_limits.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "view_fixture.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;

// Tree entries hold their contents as base64, so the plain text has to be encoded here.
File file(std::string_view bytes, bool executable = false) {
  return File{hash::base64_encode(bytes), executable};
}

// Gives the tests an empty initialised repository, which comparing unequal trees needs.
class ChangeCountsTest : public SessionsFixture {
 protected:
  void SetUp() override {
    SessionsFixture::SetUp();
    workspace_ = dir_.path() / "workspace";
    fs::create_directories(workspace_);
    ASSERT_TRUE(git::run_git_checked(workspace_, {"init", "-q"}));
  }
  testing::TempDir dir_;
  fs::path workspace_;
};

TEST_F(ChangeCountsTest, LinesAreCountedBetweenTheTreesWithMovesPairedUp) {
  // Six lines in all, 3 + 2 + 1, which is why removing everything counts as {0, 6}.
  const FileTree base = {{"a.txt", file("one\ntwo\nthree\n")},
                         {"run.sh", file("#!/bin/sh\necho hi\n")},
                         {"dir/keep.txt", file("kept\n")}};
  // Counts are added first, then removed. In the mixed row a.txt gives one of each, new.txt adds
  // two and the missing dir/keep.txt removes one, hence {3, 2}. A mode change alone has no lines
  // to count.
  struct Case {
    const char* name;
    FileTree current;
    ChangeCounts counts;
  } cases[] = {
      {"moved without change",
       {{"b.txt", file("one\ntwo\nthree\n")},
        {"run.sh", file("#!/bin/sh\necho hi\n")},
        {"dir/keep.txt", file("kept\n")}},
       {0, 0}},
      {"made executable",
       {{"a.txt", file("one\ntwo\nthree\n")},
        {"run.sh", file("#!/bin/sh\necho hi\n", true)},
        {"dir/keep.txt", file("kept\n")}},
       {0, 0}},
      {"one line changed, one file added, one removed",
       {{"a.txt", file("one\n2\nthree\n")},
        {"run.sh", file("#!/bin/sh\necho hi\n")},
        {"new.txt", file("x\ny\n")}},
       {3, 2}},
      {"everything removed", {}, {0, 6}},
  };
  for (const auto& c : cases) {
    auto counts = count_tree_changes(workspace_, base, c.current);
    ASSERT_TRUE(counts) << c.name << ": " << counts.error().text();
    EXPECT_EQ(*counts, c.counts) << c.name;
  }
  // The user's settings play no part.
  testing::write_file(workspace_ / ".git" / "config", "[diff]\n\trenames = false\n");
  // If the repository's rename setting were honoured, the move would count as three lines added
  // and three removed.
  EXPECT_EQ(*count_tree_changes(workspace_, base, cases[0].current), (ChangeCounts{0, 0}));
}

TEST_F(ChangeCountsTest, EqualTreesOpenNothingAndBadTreesFailWithTheLimitsMessage) {
  const FileTree tree = {{"a.txt", file("a\n")}};
  // The directory does not exist, so success shows that equal trees are answered without opening a
  // repository.
  auto equal = count_tree_changes(dir_.path() / "missing", tree, tree);
  ASSERT_TRUE(equal);
  EXPECT_EQ(*equal, (ChangeCounts{0, 0}));

  // A path that climbs out of the workspace is refused, with the same text the transfer check
  // gives for that tree.
  const FileTree unsafe = {{"../escape.txt", file("a\n")}};
  auto refused = count_tree_changes(workspace_, tree, unsafe);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), validate_transfer_files(unsafe).error().text());

  // Here the trees differ, so the missing repository does matter and the call fails.
  auto no_repository = count_tree_changes(dir_.path() / "missing", tree, {});
  EXPECT_FALSE(no_repository);
}

// A cloud sandbox is counted on the sandbox branch its checkpoints brought
// into the project, from the task's start; the retired backend on its files.
TEST_F(ChangeCountsTest, ACloudSandboxAnswersItsBranchCountsAndAnOldOneItsFiles) {
  const fs::path project = dir_.path() / "project";
  testing::init_git_repository(project);
  // Taken before any task work is committed, so it marks the point the branch is measured from.
  const std::string start = testing::git_line(project, {"rev-parse", "HEAD"});

  const std::string cloud = uuid_v4();
  State state;
  state.id = cloud;
  state.name = "quorvel-" + cloud;
  state.source = project.string();
  state.template_name = "cloudflare";
  state.backend = SandboxBackend::kCloud;
  state.created = true;
  // These two trees differ by one line each way. Counting them would give {1, 1}, which tells an
  // answer from the files apart from one from the branch.
  state.baseline = {{"a.txt", file("a\n")}};
  state.current = {{"a.txt", file("b\n")}};
  fs::create_directories(*sandbox_dir(cloud));
  ASSERT_TRUE(checkpoint_sandbox(state));
  const auto services = cloud::with_cloud_checkpoints(no_cloud_client(), nullptr);
  // Before the task's start is recorded there is nothing to count.
  EXPECT_EQ(*sandbox_change_counts(cloud, *services), (ChangeCounts{0, 0}));

  testing::git(project, {"checkout", "-q", "-b", sandbox_branch_name(cloud)});
  testing::write_file(project / "a.txt", "b\n");
  testing::write_file(project / "b.txt", "x\ny\n");
  testing::git(project, {"add", "-A"});
  testing::git(project, {"commit", "-q", "-m", "task work"});
  // Back on main, the checked-out files no longer show the task's work, so the count has to come
  // from the branch itself.
  testing::git(project, {"checkout", "-q", "main"});
  state.start_commit = start;
  // The lookup is given just an id, so the start commit must be stored before it can be used.
  ASSERT_TRUE(checkpoint_sandbox(state));
  auto counts = sandbox_change_counts(cloud, *services);
  ASSERT_TRUE(counts) << counts.error().chain();
  // a.txt accounts for one added and the one removed line, b.txt for two added.
  EXPECT_EQ(*counts, (ChangeCounts{3, 1}));
  EXPECT_EQ(sandbox_change_counts(cloud, *no_cloud_client()).error().text(), kNoCloudSandboxClient);

  const std::string old = uuid_v4();
  state.id = old;
  state.name = "quorvel-" + old;
  // The start commit is still set in the reused state, but this backend ignores it and compares
  // baseline with current.
  state.backend = SandboxBackend::kRetired;
  const fs::path dir = *sandbox_dir(old);
  fs::create_directories(dir / "workspace");
  ASSERT_TRUE(git::run_git_checked(dir / "workspace", {"init", "-q"}));
  ASSERT_TRUE(checkpoint_sandbox(state));
  EXPECT_EQ(*sandbox_change_counts(old, *services), (ChangeCounts{1, 1}));

  // An id with no record is a failure, not a count of zero.
  EXPECT_FALSE(sandbox_change_counts(uuid_v4(), *services));
  EXPECT_EQ(change_counts_json({3, 4}).dump(), R"({"added":3,"removed":4})");
}

}  // namespace
}  // namespace quorvel::sandbox
