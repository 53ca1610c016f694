/*
 * Checks the two guards that landing rests on: git commands cut off from hooks, outside
 * configuration and inherited variables, and paths that must stay below a root folder. For git, a
 * repository is rigged with programs that leave mark files, a plain commit proves that they fire,
 * and the isolated commit must then leave no mark. For paths, links are planted inside a temporary
 * root, and both the joined path and the opened folder or file must refuse them with an error
 * naming the link. The environment tests change this process's own variables, so they do so
 * through a scoped setter.
 */
#include "sandbox/land/inside_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "git/runner.h"
#include "land_fixture.h"
#include "platform/process/run.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::TempDir;
using testing::chomp;
using testing::git_in;
using testing::put_file;
using testing::write_executable;

// Sets a variable of this process for one scope.
class ScopedVariable {
 public:
  // The value replaces any the variable already has.
  ScopedVariable(std::string name, const std::string& value) : name_(std::move(name)) {
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  // The variable is unset, not put back to an earlier value, so this suits names that the rest of
  // the process does not rely on.
  ~ScopedVariable() { ::unsetenv(name_.c_str()); }
  // A copy would unset the variable when it died, while the original was still in scope.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
};

// Options with "-c" belong to git itself and must stand before the subcommand, so the isolation
// goes first, then the identity, then args. The identity is needed because the isolated command
// reads no global configuration to take one from. If the process cannot be run, the test is marked
// failed and an empty output comes back, so callers can go on reading it.
process::Output run_isolated(const fs::path& dir, const std::vector<std::string>& args) {
  process::Command command("/usr/bin/git");
  isolated_git_command(command);
  command.args({"-c", "user.name=Isolated", "-c", "user.email=isolated@example.invalid"});
  command.args(args);
  command.current_dir(dir);
  auto output = process::run(std::move(command));
  EXPECT_TRUE(output.has_value());
  return output ? *output : process::Output{};
}

// The repository's hook, file-system monitor and signing program each leave
// a mark when they run; the global and system configurations name a user.
struct HostileRepository {
  explicit HostileRepository(const fs::path& root) : repo(root / "repo"), marks(root / "marks") {
    // The folder has to exist before any script runs, since touch does not create parent folders.
    fs::create_directories(marks);
    git_in(root, {"init", "-q", "-b", "main", repo.string()});
    write_executable(repo / ".git/hooks/pre-commit",
                     "#!/bin/sh\ntouch '" + (marks / "hook").string() + "'\nexit 1\n");
    write_executable(root / "fsmonitor",
                     "#!/bin/sh\ntouch '" + (marks / "fsmonitor").string() + "'\nexit 1\n");
    write_executable(root / "gpg", "#!/bin/sh\ntouch '" + (marks / "gpg").string() + "'\nexit 1\n");
    // These three go into the repository's own configuration, which pointing the global and system
    // files at /dev/null does not switch off; only the "-c" overrides do.
    git_in(repo, {"config", "core.fsmonitor", (root / "fsmonitor").string()});
    git_in(repo, {"config", "commit.gpgsign", "true"});
    git_in(repo, {"config", "gpg.program", (root / "gpg").string()});
    put_file(root / "system.gitconfig", "[user]\n\tname = System User\n");
    put_file(repo / "a.txt", "a\n");
    // Matches "*.secret" in the global ignore file, so "add -A" must leave it out.
    put_file(repo / "keys.secret", "hidden\n");
  }
  bool marked(const std::string& name) const { return fs::exists(marks / name); }
  fs::path repo;
  fs::path marks;
};

TEST(IsolatedGitCommand, ACommitRunsNoHookMonitorOrSigningAndReadsNoOutsideConfiguration) {
  testing::use_private_user_home();
  TempDir temp;
  HostileRepository hostile(temp.path());
  // The same commit without isolation runs the hook, which refuses it.
  git_in(hostile.repo, {"add", "a.txt"});
  // This control run shows that the traps work; without it, missing marks later on would prove
  // nothing. There is no check for a gpg mark because the pre-commit hook stops the commit before
  // signing starts.
  process::Command plain("/usr/bin/git");
  plain.current_dir(hostile.repo).args({"commit", "-q", "-m", "plain"});
  auto refused = process::run(std::move(plain));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success());
  EXPECT_TRUE(hostile.marked("hook"));
  EXPECT_TRUE(hostile.marked("fsmonitor"));
  // Cleared so that any mark found from here on comes from an isolated run.
  fs::remove_all(hostile.marks);
  fs::create_directories(hostile.marks);

  ScopedVariable system("GIT_CONFIG_SYSTEM", (temp / "system.gitconfig").string());
  EXPECT_EQ(chomp(run_isolated(hostile.repo, {"config", "--get", "user.name"}).standard_output),
            "Isolated");
  auto configured =
      run_isolated(hostile.repo, {"config", "--show-origin", "--get-all", "user.name"});
  // One line for all values of user.name: had the global or system file been read, "Global User"
  // or "System User" would be listed as well.
  EXPECT_EQ(chomp(configured.standard_output), "command line:\tIsolated");

  ASSERT_TRUE(run_isolated(hostile.repo, {"add", "-A"}).success());
  auto commit = run_isolated(hostile.repo, {"commit", "-q", "-m", "isolated"});
  EXPECT_TRUE(commit.success()) << commit.standard_error;
  EXPECT_FALSE(hostile.marked("hook"));
  EXPECT_FALSE(hostile.marked("fsmonitor"));
  EXPECT_FALSE(hostile.marked("gpg"));
  // A signed commit carries a "gpgsig" header in its object, so this catches a signature however
  // it was made.
  EXPECT_EQ(git_in(hostile.repo, {"cat-file", "commit", "HEAD"}).find("gpgsig"), std::string::npos);
  // The user's global ignore file is the one piece of their setup kept.
  EXPECT_EQ(git_in(hostile.repo, {"ls-tree", "--name-only", "HEAD"}), "a.txt\n");
}

TEST(IsolatedGitCommand, InheritedGitVariablesCannotRedirectTheCommand) {
  testing::use_private_user_home();
  TempDir temp;
  git_in(temp.path(), {"init", "-q", "-b", "main", (temp / "here").string()});
  git_in(temp.path(), {"init", "-q", "-b", "main", (temp / "elsewhere").string()});
  put_file(temp / "here/a.txt", "a\n");
  // Any one of these would make git work on the other repository, or on another index, despite the
  // current folder.
  ScopedVariable dir("GIT_DIR", (temp / "elsewhere/.git").string());
  ScopedVariable work_tree("GIT_WORK_TREE", (temp / "elsewhere").string());
  ScopedVariable index("GIT_INDEX_FILE", (temp / "elsewhere/.git/other-index").string());
  // These two differ from the removed names by the missing underscore and by letter case, and both
  // must survive.
  ScopedVariable bare("GIT", "kept");
  ScopedVariable lower("git_dir", "kept too");

  process::Command command("/usr/bin/git");
  isolated_git_command(command);
  EXPECT_FALSE(command.environment().get("GIT_DIR"));
  EXPECT_FALSE(command.environment().get("GIT_WORK_TREE"));
  EXPECT_FALSE(command.environment().get("GIT_INDEX_FILE"));
  EXPECT_EQ(command.environment().get("GIT"), "kept");
  EXPECT_EQ(command.environment().get("git_dir"), "kept too");
  // Set, not just removed: with the variable absent git would go back to reading "~/.gitconfig".
  EXPECT_EQ(command.environment().get("GIT_CONFIG_GLOBAL"), "/dev/null");
  EXPECT_EQ(command.environment().get("GIT_CONFIG_SYSTEM"), "/dev/null");
  EXPECT_EQ(command.environment().get("GIT_CONFIG_NOSYSTEM"), "1");
  EXPECT_EQ(command.environment().get("GIT_ATTR_NOSYSTEM"), "1");
  // The whole list in order, so an option added to the isolation has to be added here as well. The
  // ignore file is named outright and is the one part of the user's setup let through.
  const std::vector<std::string> expected = {
      "-c", "core.hooksPath=/dev/null",
      "-c", "core.fsmonitor=false",
      "-c", "commit.gpgsign=false",
      "-c", "core.excludesFile=" + testing::global_ignore_file().string()};
  EXPECT_EQ(command.arguments(), expected);

  ASSERT_TRUE(run_isolated(temp / "here", {"add", "a.txt"}).success());
  // Git finds the repository from the current folder, not from GIT_DIR.
  EXPECT_EQ(chomp(run_isolated(temp / "here", {"rev-parse", "--absolute-git-dir"}).standard_output),
            (temp / "here/.git").string());
  // "git add" writes the index, so this file would exist if GIT_INDEX_FILE had been followed.
  EXPECT_FALSE(fs::exists(temp / "elsewhere/.git/other-index"));
}

TEST(ResolveInsideRoot, JoinsPlainPathsAndRefusesUnsafeOnesAndLinksOnTheWay) {
  TempDir temp;
  const fs::path root = temp / "root";
  fs::create_directories(root / "real");
  fs::create_directories(temp / "outside");
  fs::create_directory_symlink(temp / "outside", root / "a");
  fs::create_symlink(temp / "outside", root / "real/b.txt");
  fs::create_symlink("../nowhere", root / "dangling");

  // None of x, y and c.txt exists: parts that are missing are no error, and the path is simply
  // joined.
  auto fresh = resolve_inside_root(root, "x/y/c.txt");
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(*fresh, root / "x/y/c.txt");
  EXPECT_EQ(resolve_inside_root(root, "real/new.txt").value(), root / "real/new.txt");

  // The error names the first link met on the way and not the path asked for: "a/b" is refused at
  // root/a. The dangling link shows that the link itself is looked at, as its target does not
  // exist.
  const std::vector<std::pair<std::string, fs::path>> links = {
      {"a", root / "a"},
      {"a/b", root / "a"},
      {"real/b.txt", root / "real/b.txt"},
      {"real/b.txt/deeper", root / "real/b.txt"},
      {"dangling", root / "dangling"},
  };
  for (const auto& [relative, named] : links) {
    auto refused = resolve_inside_root(root, relative);
    ASSERT_FALSE(refused) << relative;
    EXPECT_EQ(refused.error().text(), "refusing a link at " + named.string()) << relative;
  }
  // Refused for their form: parent steps, an absolute path, empty parts, ".git" in any letter
  // case, a colon and the empty path. "real/../../outside" is refused even though its first part
  // is a real folder.
  for (std::string relative : {"../x", "/etc/passwd", "a//b", "a/", ".git/config", "src/.GIT/HEAD",
                               "c:x", "real/../../outside", ""}) {
    auto refused = resolve_inside_root(root, relative);
    ASSERT_FALSE(refused) << relative;
    EXPECT_TRUE(refused.error().text().starts_with("unsafe workspace path: \"")) << relative;
  }
  // A file where a folder is expected is a read error of the system, not a link.
  put_file(root / "file", "x");
  auto under_file = resolve_inside_root(root, "file/inner");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().os_error(), ENOTDIR);
}

TEST(OpenBelowRoot, ALinkAnywhereOnTheWayIsRefusedAndNothingIsMadeOutside) {
  TempDir temp;
  const fs::path root = temp.path() / "root";
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(root / "real");
  fs::create_directories(outside);
  put_file(outside / "secret.txt", "secret\n");
  put_file(root / "real/file.txt", "inside\n");
  // Planted after any earlier check: a folder and a file replaced by links.
  fs::create_directory_symlink(outside, root / "swapped");
  fs::create_symlink(outside / "secret.txt", root / "real/link.txt");

  // The last argument asks for missing folders to be made, so following the link would have
  // created "deeper" in the outside folder.
  auto made = open_folder_below_root(root, "swapped/deeper/new.txt", true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "refusing a link at " + (root / "swapped").string());
  EXPECT_FALSE(fs::exists(outside / "deeper"));

  auto read_link = open_file_below_root(root, "real/link.txt");
  ASSERT_FALSE(read_link);
  EXPECT_EQ(read_link.error().text(), "refusing a link at " + (root / "real/link.txt").string());
  EXPECT_FALSE(open_file_below_root(root, "swapped/secret.txt"));
  // Searching backwards from position 0 can match only at the very start, so 0 means that the text
  // begins with this prefix.
  EXPECT_EQ(open_file_below_root(root, "../outside/secret.txt")
                .error()
                .text()
                .rfind("unsafe workspace path", 0),
            0U);

  // The folders above the last part are made, and the last part itself comes back as a name for
  // the caller to use inside the opened folder.
  auto folder = open_folder_below_root(root, "fresh/inner/new.txt", true);
  ASSERT_TRUE(folder) << folder.error().chain();
  EXPECT_EQ(folder->name, "new.txt");
  EXPECT_TRUE(fs::is_directory(root / "fresh/inner"));
  // Without leave to create, the missing parent is the system's own "no such file" error.
  auto missing = open_folder_below_root(root, "absent/new.txt", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  EXPECT_TRUE(open_file_below_root(root, "real/file.txt"));
}

}  // namespace
}  // namespace quorvel::sandbox
