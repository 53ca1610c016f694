/*
 * Checks the small helpers the cloud code uses to talk to git, plus the text form of a file
 * manifest. revision_tree has three outcomes: a tree id, success holding nothing when the revision
 * names nothing, and an error when git cannot read the repository. run_git_labeled puts the
 * caller's label before git's complaint. The git tests share a fixture with a one-commit
 * repository on main and a private user home, set before git first runs.
 */
#include "sandbox/cloud/cloud_git.h"

#include <gtest/gtest.h>

#include <string>

#include "land_fixture.h"
#include "sandbox/cloud/file_manifest.h"
#include "sandbox/cloud/review_revision.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox::cloud {
namespace {

namespace fs = std::filesystem;
using namespace quorvel::sandbox::testing;

TEST(FileManifest, WritesEntriesInPathOrderWithDataBeforeTheExecutableBit) {
  FileMap map;
  map["bin/run"] = {"aGk=", true};
  map["a.txt"] = {"", false};
  map["caf\xc3\xa9"] = {"", false};
  EXPECT_EQ(serialize_file_manifest(map),
            "{\"a.txt\":{\"data\":\"\",\"executable\":false},"
            "\"bin/run\":{\"data\":\"aGk=\",\"executable\":true},"
            "\"caf\xc3\xa9\":{\"data\":\"\",\"executable\":false}}");
  EXPECT_EQ(serialize_file_manifest({}), "{}");
}

class CloudGit : public ::testing::Test {
 protected:
  void SetUp() override {
    use_private_user_home();
    init_repository(repo_, {{"a.txt", "one\n"}});
  }
  quorvel::testing::TempDir dir_;
  fs::path repo_ = dir_.path() / "repo";
};

TEST_F(CloudGit, RevisionTreeNamesTheTreeNothingOrGitsComplaint) {
  EXPECT_EQ(revision_tree(repo_, "HEAD"), rev_parse(repo_, "HEAD^{tree}"));
  git_in(repo_, {"branch", "sandbox/abc"});
  // The dash is dropped from the id: "ab-c" gives the branch sandbox/abc made above.
  EXPECT_EQ(revision_tree(repo_, sandbox_branch_reference("ab-c")),
            rev_parse(repo_, "HEAD^{tree}"));
  // A revision naming nothing, also one that would read as an option.
  for (const char* missing : {"refs/heads/nothing", "0000000000000000000000000000000000000000",
                              "--output=/tmp/x", "-h"}) {
    // A missing revision is a success without a value, so callers can tell "no such branch" from
    // "git failed".
    auto tree = revision_tree(repo_, missing);
    ASSERT_TRUE(tree) << missing << ": " << tree.error().chain();
    EXPECT_FALSE(*tree) << missing;
  }
  fs::create_directories(dir_.path() / "plain");
  auto outside = revision_tree(dir_.path() / "plain", "HEAD");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(
      outside.error().text().starts_with("Could not read the saved cloud snapshot: fatal: "))
      << outside.error().text();
  EXPECT_NE(outside.error().text().find("not a git repository"), std::string::npos);
}

TEST_F(CloudGit, LabeledRunsNameTheirLabelAndGitsComplaint) {
  // The output is returned untrimmed, with git's final newline.
  EXPECT_EQ(run_git_labeled(repo_, {"rev-parse", "--abbrev-ref", "HEAD"}, "Reading"), "main\n");
  // "config --get" of a missing key fails without a word.
  auto silent = run_git_labeled(repo_, {"config", "--get", "no.such"}, "Reading the task's branch");
  ASSERT_FALSE(silent);
  // With nothing on stderr to quote, the text after the label falls back to "git refused".
  EXPECT_EQ(silent.error().text(), "Reading the task's branch: git refused");
  auto loud =
      run_git_labeled(repo_, {"rev-parse", "--verify", "nothing"}, "Reading the project's state");
  ASSERT_FALSE(loud);
  EXPECT_EQ(loud.error().text(), "Reading the project's state: fatal: Needed a single revision");
}

}  // namespace
}  // namespace quorvel::sandbox::cloud
