// The workspace transfer against real repositories: what of a project goes
// into a sandbox's file tree, nested repositories, the limits, the files of
// one commit, and the check every tree passes.
#include "sandbox/workspace/workspace_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/hash.h"
#include "land_fixture.h"
#include "sandbox/workspace/transfer_limits.h"
#include "sandbox/workspace/workspace_git.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::TempDir;
using testing::chomp;
using testing::git_in;
using testing::init_repository;
using testing::put_file;

// Fixture tests build a real repository in a temporary directory, alter its index or working tree
// with git_in and put_file, then compare the collected paths or the exact error text. collect()
// reads the working tree, collect_commit_files reads one commit, and validate_transfer_files gets
// hand-built trees with no repository behind them. The path lists follow the tree's iteration
// order, so an expected list must be written in that order. Limits are tested in pairs, a tree
// exactly at the limit and one just past it.
std::vector<std::string> keys(const FileTree& tree) {
  std::vector<std::string> found;
  for (const auto& [path, file] : tree) found.push_back(path);
  return found;
}

// Answers a marker text instead of throwing, so a missing path or bad encoding shows up in the
// failed comparison.
std::string decoded(const FileTree& tree, const std::string& path) {
  auto it = tree.find(path);
  if (it == tree.end()) return "<missing>";
  return hash::base64_decode(it->second.data).value_or("<not base64>");
}

class WorkspaceFiles : public ::testing::Test {
 protected:
  // canonical() needs an existing path, so it resolves the temporary directory first and "project"
  // is appended before init_repository creates it. With links above the project resolved, paths in
  // error texts can be compared as plain strings.
  void SetUp() override {
    testing::use_private_user_home();
    root_ = fs::canonical(dir_.path()) / "project";
    init_repository(root_, {{"README.md", "read me"}, {".gitignore", "*.log\n"}});
  }

  Result<FileTree> collect() { return collect_workspace_files(root_); }

  TempDir dir_;
  fs::path root_;
};

TEST_F(WorkspaceFiles, TakesTrackedAndKeptUntrackedFilesButNoIgnoredLinkedDeletedOrCredentialOnes) {
  put_file(root_ / "src/main.c", "int main;");
  put_file(root_ / "run.sh", "#!/bin/sh\n");
  // run.sh is left out of the add below, so its executable flag can only come from the file on
  // disk, not from the index.
  fs::permissions(root_ / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  put_file(root_ / "gone.txt", "soon deleted");
  fs::create_symlink("README.md", root_ / "tracked-link");
  git_in(root_, {"add", "src/main.c", "gone.txt", "tracked-link"});
  git_in(root_, {"commit", "-q", "-m", "more"});
  // Removed from disk only: the index still names gone.txt, so the collector has to cope with a
  // listed file that does not exist.
  fs::remove(root_ / "gone.txt");
  put_file(root_ / "notes/new.txt", "untracked");
  put_file(root_ / "debug.log", "ignored by the project");
  put_file(root_ / "token.secret", "ignored by the user's global file");
  // The project's .gitignore matches only *.log, so it is not what keeps this file and the next
  // three out.
  put_file(root_ / ".env", "KEY=1");
  put_file(root_ / "config/.env.local", "KEY=2");
  put_file(root_ / "keys/id_rsa", "private");
  put_file(root_ / "home/.ssh/known_hosts", "hosts");

  auto tree = collect();
  ASSERT_TRUE(tree.has_value()) << tree.error().chain();
  EXPECT_EQ(keys(*tree), (std::vector<std::string>{".gitignore", "README.md", "notes/new.txt",
                                                   "run.sh", "src/main.c"}));
  EXPECT_EQ(decoded(*tree, "src/main.c"), "int main;");
  EXPECT_TRUE(tree->at("run.sh").executable);
  EXPECT_FALSE(tree->at("README.md").executable);
}

TEST_F(WorkspaceFiles, NestedRepositoriesAreListedUnderTheirFolder) {
  // A gitlink the index records, checked out, and an untracked clone.
  init_repository(root_ / "lib", {{"lib.c", "lib"}, {".env", "nested credential"}});
  const std::string lib_head = chomp(git_in(root_ / "lib", {"rev-parse", "HEAD"}));
  // Writes the gitlink straight into the index, with no .gitmodules file. The recorded id is the
  // commit that lib really has checked out.
  git_in(root_, {"update-index", "--add", "--cacheinfo", "160000," + lib_head + ",lib"});
  init_repository(root_ / "vendor/clone", {{"x.txt", "x"}});
  // A repository inside an untracked clone: git does not list files across a repository boundary,
  // so the collector must descend twice to reach deep.txt.
  init_repository(root_ / "vendor/clone/inner", {{"deep.txt", "deep"}});

  auto tree = collect();
  ASSERT_TRUE(tree.has_value()) << tree.error().chain();
  // lib/.env is missing although the nested repository holds it, so the credential rule applies
  // below the top level too.
  EXPECT_EQ(keys(*tree),
            (std::vector<std::string>{".gitignore", "README.md", "lib/lib.c",
                                      "vendor/clone/inner/deep.txt", "vendor/clone/x.txt"}));
  EXPECT_EQ(decoded(*tree, "vendor/clone/inner/deep.txt"), "deep");
}

TEST_F(WorkspaceFiles, ARegisteredNestedRepositoryThatIsMissingOrEmptyIsRefused) {
  const std::string some_commit = chomp(git_in(root_, {"rev-parse", "HEAD"}));
  // The project's own HEAD serves as the recorded id, and no folder is created at modules/absent.
  git_in(root_,
         {"update-index", "--add", "--cacheinfo", "160000," + some_commit + ",modules/absent"});
  const std::string expected = nested_not_checked_out_text("modules/absent");
  auto missing = collect();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), expected);

  // An empty folder is what git leaves for a submodule that was not initialised. It must give the
  // same refusal, not a tree that silently lacks the module.
  fs::create_directories(root_ / "modules/absent");
  auto empty = collect();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), expected);
}

TEST_F(WorkspaceFiles, AFolderReplacedByALinkSinceGitListedItIsRefused) {
  put_file(root_ / "docs/guide.md", "guide");
  git_in(root_, {"add", "docs/guide.md"});
  put_file(dir_ / "elsewhere/guide.md", "outside the project");
  fs::remove_all(root_ / "docs");
  // The index still names docs/guide.md, and a file of that name can be reached through the link.
  // Simply opening the path would read content from outside the project. The refusal names the
  // linked folder, not the file below it.
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "docs");

  auto tree = collect();
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().text(), "refusing a link at " + (root_ / "docs").string());
}

TEST_F(WorkspaceFiles, AFolderThatIsNoRepositoryNeedsAGitProject) {
  // The folder lies beside the project, not in it, so git's upward search does not come upon the
  // project's repository.
  fs::create_directories(dir_ / "plain");
  put_file(dir_ / "plain/file.txt", "x");
  auto tree = collect_workspace_files(fs::canonical(dir_ / "plain"));
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().text(), kSandboxNeedsGitProject);
  // The outer text is the fixed message for the user, and git's own failure stays attached as its
  // cause.
  ASSERT_NE(tree.error().cause(), nullptr);
  EXPECT_TRUE(tree.error().cause()->text().starts_with("workspace Git failed: "))
      << tree.error().chain();
}

TEST_F(WorkspaceFiles, TheSizeLimitsHoldAtTheirEdges) {
  const std::string eight_mib(kMaxTransferFileBytes, 'a');
  // Eight files of 8 MiB make exactly 64 MiB, which must still pass.
  for (int i = 0; i < 8; ++i) put_file(root_ / ("big/" + std::to_string(i) + ".bin"), eight_mib);
  fs::remove(root_ / "README.md");
  fs::remove(root_ / ".gitignore");
  // The two initial files leave the index as well as the disk, since their few bytes would push
  // the total over the limit.
  git_in(root_, {"rm", "-q", "--cached", "README.md", ".gitignore"});
  auto exactly = collect();
  ASSERT_TRUE(exactly.has_value()) << exactly.error().chain();
  EXPECT_EQ(exactly->size(), 8U);

  // One byte more than 64 MiB. z.txt sorts after 0.bin to 7.bin, so it is the file at which the
  // total goes over, and the message names it.
  put_file(root_ / "big/z.txt", "1");
  auto over_total = collect();
  ASSERT_FALSE(over_total.has_value());
  EXPECT_EQ(over_total.error().text(), "workspace exceeds the 64 MiB transfer limit at big/z.txt");

  // With the big files gone the total is far below 64 MiB, so the next refusal can only come from
  // the limit on a single file, exceeded by one byte.
  fs::remove_all(root_ / "big");
  put_file(root_ / "one.bin", eight_mib + "b");
  auto over_file = collect();
  ASSERT_FALSE(over_file.has_value());
  EXPECT_EQ(over_file.error().text(), "one.bin exceeds the 8 MiB transfer limit");
}

TEST_F(WorkspaceFiles, TheTenThousandthFileIsTakenAndTheNextRefused) {
  // README.md and .gitignore are two of them.
  for (int i = 0; i < 9998; ++i) put_file(root_ / ("many/" + std::to_string(i)), "");
  auto full = collect();
  ASSERT_TRUE(full.has_value()) << full.error().chain();
  EXPECT_EQ(full->size(), 10'000U);

  // File 10,001. The files are empty, so the size limits play no part.
  put_file(root_ / "many/one-more", "");
  auto over = collect();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "workspace exceeds 10000 files");
}

TEST_F(WorkspaceFiles, ACommitsFilesKeepTheirModeWithoutLinksSubmodulesOrCredentials) {
  put_file(root_ / "bin/tool", "#!/bin/sh\n");
  fs::permissions(root_ / "bin/tool", fs::perms::owner_exec, fs::perm_options::add);
  put_file(root_ / "certs/server.pem", "pem");
  fs::create_symlink("README.md", root_ / "link");
  git_in(root_, {"add", "bin/tool", "certs/server.pem", "link"});
  const std::string head = chomp(git_in(root_, {"rev-parse", "HEAD"}));
  // The id from before the coming commit is used for the gitlink, so the commit's tree contains a
  // submodule entry that must be left out.
  git_in(root_, {"update-index", "--add", "--cacheinfo", "160000," + head + ",sub"});
  git_in(root_, {"commit", "-q", "-m", "modes"});
  // Read again after the commit, because head still names the one before it.
  const std::string commit = chomp(git_in(root_, {"rev-parse", "HEAD"}));
  // Only the working copy changes. The collected README.md must still decode to "read me".
  put_file(root_ / "README.md", "changed after the commit");

  auto tree = collect_commit_files(root_, commit);
  ASSERT_TRUE(tree.has_value()) << tree.error().chain();
  EXPECT_EQ(keys(*tree), (std::vector<std::string>{".gitignore", "README.md", "bin/tool"}));
  EXPECT_TRUE(tree->at("bin/tool").executable);
  EXPECT_FALSE(tree->at("README.md").executable);
  EXPECT_EQ(decoded(*tree, "README.md"), "read me");

  EXPECT_FALSE(collect_commit_files(root_, "not-hex").has_value());
  // Well-formed as an id, but no such commit exists in the repository.
  EXPECT_FALSE(collect_commit_files(root_, std::string(40, 'e')).has_value());
  // Git run in bin would find the repository above it, yet a folder that is not the repository's
  // top is refused.
  auto no_repository = collect_commit_files(root_ / "bin", commit);
  ASSERT_FALSE(no_repository.has_value());
  EXPECT_EQ(no_repository.error().text(), kSandboxNeedsGitProject);
}

TEST_F(WorkspaceFiles, HeadCommitIdIsTheCommitOrNothing) {
  EXPECT_EQ(head_commit_id(root_), chomp(git_in(root_, {"rev-parse", "HEAD"})));
  fs::create_directories(dir_ / "unborn");
  // A repository without a first commit: HEAD names a branch that has no commit yet.
  git_in(dir_ / "unborn", {"init", "-q"});
  EXPECT_EQ(head_commit_id(dir_ / "unborn"), std::nullopt);
  EXPECT_EQ(head_commit_id(root_ / "missing"), std::nullopt);
}

TEST_F(WorkspaceFiles, WorkspaceGitAnswersItsOutputOrItsWholeErrorText) {
  auto listed = run_workspace_git(root_, {"ls-files", "-z"});
  ASSERT_TRUE(listed.has_value()) << listed.error().chain();
  // The explicit length keeps the NUL bytes: 10 + 1 + 9 + 1 = 21. Built from the literal alone,
  // the string would end after ".gitignore".
  EXPECT_EQ(*listed, std::string(".gitignore\0README.md\0", 21));
  auto failed = run_workspace_git(root_, {"rev-parse", "--verify", "no-such-branch"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "workspace Git failed: fatal: Needed a single revision\n");
}

File text_file(std::string_view bytes) { return File{hash::base64_encode(bytes), false}; }

TEST(ValidateTransferFiles, RefusesEveryBrokenTreeWithItsReason) {
  const File eight_mib = text_file(std::string(kMaxTransferFileBytes, 'x'));
  struct Case {
    std::string name;
    FileTree tree;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"collision",
                   {{"docs", text_file("a")}, {"docs/readme.md", text_file("b")}},
                   "file/directory collision: docs/readme.md"});
  // The file a/b is two levels above a/b/c/d, so checking only the direct parent a/b/c would miss
  // it.
  cases.push_back({"deep collision",
                   {{"a/b", text_file("a")}, {"a/b/c/d", text_file("b")}},
                   "file/directory collision: a/b/c/d"});
  cases.push_back({"leaving path", {{"../x", text_file("a")}}, "unsafe workspace path: \"../x\""});
  cases.push_back(
      {"bad base64", {{"a", File{"not base64!", false}}}, "invalid workspace encoding"});
  // "YQ" lacks the "==" that would complete its group of four.
  cases.push_back({"no padding", {{"a", File{"YQ", false}}}, "invalid workspace encoding"});
  // Four characters more keep whole base64 groups, so the length is the reason for refusal, not
  // the encoding.
  cases.push_back({"text too long",
                   {{"a", File{std::string(kMaxTransferFileText + 4, 'A'), false}}},
                   "file exceeds transfer limit"});
  // The longest text allowed decodes to one byte more than 8 MiB.
  cases.push_back({"decoded too large",
                   {{"big", File{std::string(kMaxTransferFileText, 'A'), false}}},
                   "big exceeds the 8 MiB transfer limit"});
  FileTree over_total;
  for (int i = 0; i < 8; ++i) over_total.emplace("f" + std::to_string(i), eight_mib);
  over_total.emplace("g", text_file("1"));
  cases.push_back({"total", std::move(over_total), "workspace exceeds the 64 MiB transfer limit"});
  FileTree too_many;
  // The bound is inclusive, which makes 10,001 files.
  for (int i = 0; i <= 10'000; ++i) too_many.emplace("f" + std::to_string(i), text_file(""));
  cases.push_back({"count", std::move(too_many), "workspace exceeds 10000 files"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_transfer_files(c.tree);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().text(), c.message);
  }
}

TEST(ValidateTransferFiles, AcceptsTreesAtTheLimitsAndTheEmptyTree) {
  EXPECT_TRUE(validate_transfer_files({}).has_value());
  FileTree full;
  const File eight_mib = text_file(std::string(kMaxTransferFileBytes, 'x'));
  for (int i = 0; i < 8; ++i) full.emplace("dir/f" + std::to_string(i), eight_mib);
  full.emplace("dir2/sub/x", text_file(""));
  // Shares the prefix "dir" with a folder but is no parent of its files, so it must not count as a
  // collision. In byte order "-" sorts before "/", which puts it ahead of the dir/ entries.
  full.emplace("dir-x", text_file(""));
  auto checked = validate_transfer_files(full);
  EXPECT_TRUE(checked.has_value()) << checked.error().chain();
}

}  // namespace
}  // namespace quorvel::sandbox
