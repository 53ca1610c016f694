#include "git/snapshots.h"

#include <fcntl.h>
#include <git2.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "../git_fixture.h"
#include "base/app_data_dir.h"
#include "base/file_memo.h"
#include "git/trees.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::write_file;
using testing::git;

// A case that readies the checkout, then changes it.
struct ReadiedChange {
  const char* name;
  std::function<void(const fs::path&)> ready;
  std::function<void(const fs::path&)> change;
  // Set for the case, as a shell or a tool may have set them.
  std::vector<std::pair<std::string, std::string>> environment = {};
  // Where the library looks for the system's configuration and attributes
  // files during the case, when not where it looks by default.
  std::optional<fs::path> library_system_folder = std::nullopt;
};

// The library's system search path set for a scope, then put back.
class LibrarySystemFolder {
 public:
  explicit LibrarySystemFolder(const std::optional<fs::path>& folder) {
    if (!folder) return;
    git_libgit2_init();
    git_buf before{};
    git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, &before);
    before_ = before.ptr ? before.ptr : "";
    git_buf_dispose(&before);
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, folder->c_str());
    set_ = true;
  }
  ~LibrarySystemFolder() {
    if (!set_) return;
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, before_.c_str());
    git_libgit2_shutdown();
  }
  LibrarySystemFolder(const LibrarySystemFolder&) = delete;
  LibrarySystemFolder& operator=(const LibrarySystemFolder&) = delete;

 private:
  std::string before_;
  bool set_ = false;
};

class SnapshotsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::init_repository(repo_); }
  std::string snapshot() {
    auto id = snapshot_working_tree(repo_);
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  // The repository made again: "a.txt" committed, "sub/s.txt" beside it,
  // "*.log" ignored.
  void fresh_repository() {
    fs::remove_all(repo_);
    testing::init_repository(repo_);
    write_file(repo_ / ".git" / "info" / "exclude", "*.log\n");
    fs::create_directories(repo_ / "sub");
    write_file(repo_ / "sub" / "s.txt", "s\n");
  }
  // The tree git's own way writes: the user's index copied with its time
  // (by which git tells the entries to look at again), "git add -A" and
  // "git write-tree" over the copy.
  std::string plain() {
    const fs::path index = temp_.path() / "plain-index";
    fs::remove(index);
    if (fs::exists(repo_ / ".git" / "index")) {
      fs::copy_file(repo_ / ".git" / "index", index);
      struct stat users {};
      EXPECT_EQ(::stat((repo_ / ".git" / "index").c_str(), &users), 0);
      const timespec times[2] = {users.st_mtim, users.st_mtim};
      EXPECT_EQ(::utimensat(AT_FDCWD, index.c_str(), times, 0), 0);
    }
    const quorvel::testing::GitOptions options{.env = {{"GIT_INDEX_FILE", index.string()}}};
    git(repo_, {"add", "-A"}, options);
    return quorvel::testing::git_line(repo_, {"write-tree"}, options);
  }
  // The names a tree holds, one per line.
  std::string names(const std::string& tree) {
    return git(repo_, {"ls-tree", "-r", "--name-only", tree});
  }

  quorvel::testing::TempDir temp_;
  fs::path repo_ = temp_.path() / "repo";
};

TEST_F(SnapshotsTest, RecordsTheWorkingTreeWithoutTouchingTheUsersIndex) {
  write_file(repo_ / ".gitignore", "*.log\n");
  write_file(repo_ / "a.txt", "unstaged edit\n");
  write_file(repo_ / "new file.txt", "untracked\n");
  write_file(repo_ / "debug.log", "ignored\n");
  git(repo_, {"add", ".gitignore"});
  const std::string index_before = read_file(repo_ / ".git" / "index");

  const std::string first = snapshot();
  EXPECT_EQ(names(first), ".gitignore\na.txt\nnew file.txt\n");
  EXPECT_EQ(git(repo_, {"show", first + ":a.txt"}), "unstaged edit\n");
  EXPECT_EQ(read_file(repo_ / ".git" / "index"), index_before);

  // Ignored files and staging leave the id alone; a new untracked file does not.
  write_file(repo_ / "more.log", "ignored\n");
  git(repo_, {"add", "a.txt"});
  EXPECT_EQ(snapshot(), first);
  write_file(repo_ / "b.txt", "b\n");
  EXPECT_NE(snapshot(), first);
}

TEST_F(SnapshotsTest, ARepositoryThatNeverWroteAnIndexStartsEmpty) {
  const fs::path fresh = temp_.path() / "fresh";
  fs::create_directories(fresh);
  git(fresh, {"init", "-q"});
  write_file(fresh / "only.txt", "x\n");
  auto id = snapshot_working_tree(fresh);
  ASSERT_TRUE(id);
  EXPECT_EQ(git(fresh, {"ls-tree", "--name-only", *id}), "only.txt\n");
  EXPECT_FALSE(fs::exists(fresh / ".git" / "index"));
}

TEST_F(SnapshotsTest, ConcurrentSnapshotsOfOneRepositoryTakeTurns) {
  write_file(repo_ / "c.txt", "c\n");
  std::vector<std::future<std::optional<std::string>>> runs;
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [this] { return snapshot_working_tree(repo_); }));
  std::optional<std::string> first;
  for (auto& run : runs) {
    auto id = run.get();
    ASSERT_TRUE(id);
    if (!first) first = id;
    EXPECT_EQ(id, first);
  }
}

// A later snapshot answers from what the last one left when the tree
// reported nothing since; each change below, made at once after a
// snapshot, must still reach the next one.
TEST_F(SnapshotsTest, AChangeMadeRightAfterASnapshotReachesTheNext) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::function<void(const std::string& tree)> check;
  };
  const std::vector<Case> cases = {
      {"an edit of the same size", [](const fs::path& r) { write_file(r / "a.txt", "b\n"); },
       [&](const std::string& t) {
         EXPECT_EQ(git(repo_, {"show", t + ":a.txt"}), "b\n");
       }},
      {"a file in a new folder",
       [](const fs::path& r) {
         fs::create_directories(r / "new" / "deeper");
         write_file(r / "new" / "deeper" / "n.txt", "n\n");
       },
       [&](const std::string& t) { EXPECT_EQ(names(t), "a.txt\nnew/deeper/n.txt\nsub/s.txt\n"); }},
      {"a file made executable",
       [](const fs::path& r) {
         fs::permissions(r / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
       },
       [&](const std::string& t) {
         EXPECT_TRUE(git(repo_, {"ls-tree", t, "a.txt"}).starts_with("100755"));
       }},
      {"a removed file", [](const fs::path& r) { fs::remove(r / "sub" / "s.txt"); },
       [&](const std::string& t) { EXPECT_EQ(names(t), "a.txt\n"); }},
      {"a renamed folder, then a file in it",
       [](const fs::path& r) {
         fs::rename(r / "sub", r / "moved");
         write_file(r / "moved" / "m.txt", "m\n");
       },
       [&](const std::string& t) { EXPECT_EQ(names(t), "a.txt\nmoved/m.txt\nmoved/s.txt\n"); }},
      {"an ignored file the user staged",
       [](const fs::path& r) {
         git(r, {"add", "-f", "sub/skip.log"});
       },
       [&](const std::string& t) { EXPECT_EQ(names(t), "a.txt\nsub/s.txt\nsub/skip.log\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_repository();
    write_file(repo_ / "sub" / "skip.log", "ignored\n");
    const std::string before = snapshot();
    ASSERT_EQ(snapshot(), before);  // the tree reported nothing
    c.change(repo_);
    const std::string after = snapshot();
    EXPECT_NE(after, before);
    c.check(after);
  }
}

// Between snapshots of a watched tree, files that changed are taken into
// the last tree one by one; each result must be the tree git's own way
// writes (the user's index copied, "git add -A", "git write-tree"), also
// where a change needs git's own look (folders, rule files, filters).
TEST_F(SnapshotsTest, EachChangeGivesTheTreeGitsOwnWayWrites) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"a tracked file edited", [](const fs::path& r) { write_file(r / "a.txt", "edited\n"); }},
      {"a new file", [](const fs::path& r) { write_file(r / "sub" / "new.txt", "new\n"); }},
      {"a new ignored file", [](const fs::path& r) { write_file(r / "sub" / "more.log", "x\n"); }},
      {"a tracked file that the rules ignore, edited",
       [](const fs::path& r) { write_file(r / "kept.log", "edited\n"); }},
      {"the only file of a folder removed",
       [](const fs::path& r) { fs::remove(r / "lone" / "only.txt"); }},
      {"a file removed and one made beside it",
       [](const fs::path& r) {
         fs::remove(r / "sub" / "s.txt");
         write_file(r / "sub" / "t.txt", "t\n");
       }},
      {"a file made and removed again",
       [](const fs::path& r) {
         write_file(r / "brief.txt", "b\n");
         fs::remove(r / "brief.txt");
         write_file(r / "a.txt", "after\n");
       }},
      {"a file made executable",
       [](const fs::path& r) {
         fs::permissions(r / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
       }},
      {"a link made", [](const fs::path& r) { fs::create_symlink("a.txt", r / "to-a"); }},
      {"a file replaced by a link",
       [](const fs::path& r) {
         fs::remove(r / "sub" / "s.txt");
         fs::create_symlink("../a.txt", r / "sub" / "s.txt");
       }},
      {"a new rule that ignores a tracked and an untracked file",
       [](const fs::path& r) {
         write_file(r / "u.tmp", "u\n");
         write_file(r / ".gitignore", "*.tmp\n");
       }},
      {"a file in a new folder",
       [](const fs::path& r) {
         fs::create_directories(r / "made");
         write_file(r / "made" / "m.txt", "m\n");
       }},
      {"a file that an attribute filters",
       [](const fs::path& r) {
         git(r, {"config", "filter.upper.clean", "tr a-z A-Z"});
         write_file(r / ".gitattributes", "*.up filter=upper\n");
         git(r, {"add", ".gitattributes"});
         write_file(r / "f.up", "shout\n");
         (void)snapshot_working_tree(r);
         write_file(r / "f.up", "louder\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_repository();
    fs::create_directories(repo_ / "lone");
    write_file(repo_ / "lone" / "only.txt", "o\n");
    write_file(repo_ / "kept.log", "tracked\n");
    git(repo_, {"add", "-A"});
    git(repo_, {"add", "-f", "kept.log"});
    const std::string before = snapshot();
    ASSERT_EQ(names(before), "a.txt\nkept.log\nlone/only.txt\nsub/s.txt\n");
    ASSERT_EQ(before, plain());
    c.change(repo_);
    EXPECT_EQ(snapshot(), plain());
    // And again with nothing changed since.
    EXPECT_EQ(snapshot(), plain());
  }
}

// Each case readies the checkout, takes a snapshot, makes its change and
// takes two more; every one of them must be the tree git's own way writes
// at that moment, whichever road took it: the last tree again, the last
// tree with the named files, the kept scratch index, or a fresh copy of
// the user's index.
TEST_F(SnapshotsTest, EveryRoadGivesTheTreeGitWrites) {
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  const auto commit_all = [](const fs::path& r) {
    git(r, {"add", "-A"});
    git(r, {"commit", "-q", "-m", "more"});
  };
  const auto nothing = [](const fs::path&) {};
  const auto write_deep = [](const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    write_file(file, text);
  };
  // The file's folder removed, then the file made again, each time beside
  // a file that turns into a folder or back, which only git's look reads.
  const auto remove_and_make_again = [&](const fs::path& r, const std::string& file,
                                         const std::string& text) {
    fs::remove_all(r / fs::path(file).parent_path());
    fs::remove(r / "a.txt");
    write_deep(r / "a.txt" / "inner.txt", "inner\n");
    EXPECT_EQ(snapshot_working_tree(r), plain());
    write_deep(r / file, text);
    fs::remove_all(r / "a.txt");
    write_file(r / "a.txt", "a file again\n");
  };
  const auto new_crlf_file = [](const fs::path& r) { write_file(r / "new.txt", "one\r\ntwo\r\n"); };
  const auto autocrlf_file = [&](const fs::path&) {
    write_file(outside / "crlf.config", "[core]\n\tautocrlf = true\n");
  };
  const std::string crlf_config = (outside / "crlf.config").string();
  const std::vector<ReadiedChange> cases = {
      // Configuration git takes from the environment or reads where the
      // library does not.
      {"a new CRLF file under core.autocrlf in the GIT_CONFIG_GLOBAL file",
       autocrlf_file,
       new_crlf_file,
       {{"GIT_CONFIG_GLOBAL", crlf_config}, {"GIT_CONFIG_NOSYSTEM", "1"}}},
      {"a new CRLF file under core.autocrlf in GIT_CONFIG_COUNT",
       nothing,
       new_crlf_file,
       {{"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "core.autocrlf"},
        {"GIT_CONFIG_VALUE_0", "true"}}},
      {"a new CRLF file under core.autocrlf in GIT_CONFIG_PARAMETERS",
       nothing,
       new_crlf_file,
       {{"GIT_CONFIG_PARAMETERS", "'core.autocrlf'='true'"}}},
      {"a new CRLF file under core.autocrlf included by a remote's URL",
       [&](const fs::path& r) {
         autocrlf_file(r);
         git(r, {"remote", "add", "origin", "https://example.com/project.git"});
         git(r, {"config", "includeIf.hasconfig:remote.*.url:https://example.com/**.path",
                 crlf_config});
       },
       new_crlf_file},
      {"core.autocrlf on in the user's own file and an earlier parameter, off in the last",
       [&](const fs::path&) {
         fs::create_directories(outside / "home");
         write_file(outside / "home" / ".gitconfig", "[core]\n\tautocrlf = true\n");
         write_file(outside / "plain.config", "[user]\n\tname = Plain\n");
       },
       new_crlf_file,
       {{"HOME", (outside / "home").string()},
        {"GIT_CONFIG_GLOBAL", (outside / "plain.config").string()},
        {"GIT_CONFIG_PARAMETERS", "'core.autocrlf'='true' 'core.autocrlf'='false'"}}},
      // The system's attributes, which GIT_ATTR_NOSYSTEM tells git to skip
      // and the library reads all the same.
      {"a new CRLF file with the system's attributes skipped",
       [&](const fs::path& r) {
         fs::create_directories(outside / "system");
         write_file(outside / "system" / "gitattributes", "*.txt text\n");
         write_file(r / ".gitattributes", "*.bin -text\n");
       },
       new_crlf_file,
       {{"GIT_ATTR_NOSYSTEM", "1"}},
       outside / "system"},
      // Rules that hide a file an earlier snapshot held.
      {"a .gitignore rule hides an untracked file",
       [](const fs::path& r) { write_file(r / "u.txt", "u\n"); },
       [](const fs::path& r) { write_file(r / ".gitignore", "u.txt\n"); }},
      {"an info/exclude rule hides an untracked file",
       [](const fs::path& r) { write_file(r / "u.txt", "u\n"); },
       [](const fs::path& r) { write_file(r / ".git" / "info" / "exclude", "*.log\nu.txt\n"); }},
      {"the configured excludes file gets a rule",
       [&](const fs::path& r) {
         write_file(outside / "ignore", "");
         git(r, {"config", "core.excludesFile", (outside / "ignore").string()});
         write_file(r / "u.txt", "u\n");
       },
       [&](const fs::path&) { write_file(outside / "ignore", "u.txt\n"); }},
      {"the configuration names an excludes file",
       [&](const fs::path& r) {
         write_file(outside / "ignore", "u.txt\n");
         write_file(r / "u.txt", "u\n");
       },
       [&](const fs::path& r) {
         git(r, {"config", "core.excludesFile", (outside / "ignore").string()});
       }},
      {"a rule in a new folder hides a file beside it",
       [](const fs::path& r) { write_file(r / "sub" / "u.txt", "u\n"); },
       [](const fs::path& r) {
         fs::create_directories(r / "made");
         write_file(r / "made" / "m.txt", "m\n");
         write_file(r / "sub" / ".gitignore", "u.txt\n");
       }},
      {"a .gitignore written through a link from outside hides a held file",
       [&](const fs::path& r) {
         write_file(r / "u.txt", "u\n");
         write_file(r / ".gitignore", "*.tmp\n");
         fs::remove(outside / "ignore-link");
         fs::create_hard_link(r / ".gitignore", outside / "ignore-link");
       },
       [&](const fs::path&) {
         std::ofstream(outside / "ignore-link", std::ios::trunc) << "*.tmp\nu.txt\n";
       }},
      {"info/exclude written through a link from outside hides a held file",
       [&](const fs::path& r) {
         write_file(r / "u.txt", "u\n");
         fs::remove(outside / "exclude-link");
         fs::create_hard_link(r / ".git" / "info" / "exclude", outside / "exclude-link");
       },
       [&](const fs::path&) {
         std::ofstream(outside / "exclude-link", std::ios::trunc) << "*.log\nu.txt\n";
       }},
      // Entries only the user's index knows, once the kept index dropped
      // them with their files.
      {"a forced file under an ignored folder, removed and built again",
       [&](const fs::path& r) {
         write_file(r / ".git" / "info" / "exclude", "*.log\nbuild/\n");
         write_deep(r / "build" / "out.o", "built\n");
         git(r, {"add", "-f", "build/out.o"});
         git(r, {"commit", "-q", "-m", "built"});
       },
       [&](const fs::path& r) { remove_and_make_again(r, "build/out.o", "built again\n"); }},
      {"an executable under core.filemode=false, removed and restored",
       [&](const fs::path& r) {
         git(r, {"config", "core.filemode", "false"});
         write_deep(r / "tools" / "run.sh", "#!/bin/sh\n");
         git(r, {"add", "--chmod=+x", "tools/run.sh"});
         git(r, {"commit", "-q", "-m", "tool"});
       },
       [&](const fs::path& r) {
         remove_and_make_again(r, "tools/run.sh", "#!/bin/sh\necho again\n");
       }},
      // The user's index changed: what its entries say now decides.
      {"a branch switch that edits, makes and removes files and folders",
       [&](const fs::path& r) {
         commit_all(r);
         git(r, {"switch", "-q", "-c", "other"});
         write_file(r / "a.txt", "on other\n");
         write_deep(r / "made" / "deeper" / "m.txt", "m\n");
         fs::create_symlink("../a.txt", r / "made" / "link");
         fs::remove_all(r / "sub");
         fs::create_symlink("a.txt", r / "link");
         commit_all(r);
         git(r, {"switch", "-q", "main"});
       },
       [&](const fs::path& r) {
         git(r, {"switch", "-q", "other"});
         EXPECT_EQ(snapshot_working_tree(r), plain());
         git(r, {"switch", "-q", "main"});
       }},
      {"a switched file rewritten in place later, its size and time as its entry records",
       [&](const fs::path& r) {
         commit_all(r);
         git(r, {"switch", "-q", "-c", "other"});
         write_file(r / "a.txt", "on other\n");
         commit_all(r);
         git(r, {"switch", "-q", "main"});
       },
       [&](const fs::path& r) {
         git(r, {"switch", "-q", "other"});
         // Older than the index git writes again: its entry is trusted.
         const long written = static_cast<long>(std::time(nullptr)) - 100;
         testing::set_mtime(r / "a.txt", written);
         git(r, {"update-index", "-q", "--refresh"});
         // In a later second than the index, so that git too sees the
         // rewrite by its change time (it compares whole seconds).
         const auto refreshed = std::time(nullptr);
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
         while (std::time(nullptr) <= refreshed && std::chrono::steady_clock::now() < deadline)
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         write_file(r / "a.txt", "in place\n");
         testing::set_mtime(r / "a.txt", written);
       }},
      {"an ignored file the user stops tracking",
       [&](const fs::path& r) {
         write_file(r / "kept.log", "tracked\n");
         git(r, {"add", "-f", "kept.log"});
         commit_all(r);
       },
       [](const fs::path& r) {
         git(r, {"rm", "-q", "--cached", "kept.log"});
       }},
      {"an ignored file the user stages",
       [](const fs::path& r) { write_file(r / "skip.log", "ignored\n"); },
       [](const fs::path& r) {
         git(r, {"add", "-f", "skip.log"});
       }},
      {"a skip-worktree bit set on an edited file",
       [&](const fs::path& r) {
         commit_all(r);
         write_file(r / "a.txt", "edited\n");
       },
       [](const fs::path& r) {
         git(r, {"update-index", "--skip-worktree", "a.txt"});
       }},
      {"an executable bit staged under core.filemode=false",
       [&](const fs::path& r) {
         git(r, {"config", "core.filemode", "false"});
         commit_all(r);
       },
       [](const fs::path& r) {
         git(r, {"update-index", "--chmod=+x", "a.txt"});
       }},
      {"an untracked folder made, then removed", nothing,
       [&](const fs::path& r) {
         write_deep(r / "made" / "deeper" / "m.txt", "m\n");
         write_file(r / "made" / "n.txt", "n\n");
         EXPECT_EQ(snapshot_working_tree(r), plain());
         fs::remove_all(r / "made");
       }},
      // Line endings, which git converts by what the user's index holds.
      {"a CRLF file edited under core.autocrlf",
       [&](const fs::path& r) {
         write_file(r / "crlf.txt", "one\r\ntwo\r\n");
         commit_all(r);
         git(r, {"config", "core.autocrlf", "true"});
       },
       [](const fs::path& r) { write_file(r / "crlf.txt", "one\r\ntwo\r\nthree\r\n"); }},
      {"a CRLF file edited under text=auto",
       [&](const fs::path& r) {
         write_file(r / "crlf.txt", "one\r\ntwo\r\n");
         commit_all(r);
         write_file(r / ".gitattributes", "* text=auto\n");
         commit_all(r);
       },
       [](const fs::path& r) { write_file(r / "crlf.txt", "one\r\ntwo\r\nthree\r\n"); }},
      {"a new CRLF file under text=auto",
       [&](const fs::path& r) {
         write_file(r / ".gitattributes", "* text=auto\n");
         commit_all(r);
       },
       [](const fs::path& r) { write_file(r / "new.txt", "one\r\ntwo\r\n"); }},
      {"CRLF files under text, eol and -text attributes",
       [&](const fs::path& r) {
         write_file(r / ".gitattributes", "*.t text\n*.e eol=crlf\n*.b -text\n*.a text=auto\n");
         write_file(r / "lf.a", "one\ntwo\n");
         commit_all(r);
       },
       [](const fs::path& r) {
         write_file(r / "x.t", "one\r\ntwo\r\n");
         write_file(r / "lone.t", "a\rb\r\n");
         write_file(r / "x.e", "one\r\ntwo\n");
         write_file(r / "x.b", "one\r\ntwo\r\n");
         write_file(r / "lf.a", "one\r\ntwo\r\n");
         write_file(r / "lone.a", "a\rb\r\n");
       }},
      {"files under core.autocrlf=input",
       [](const fs::path& r) {
         git(r, {"config", "core.autocrlf", "input"});
       },
       [](const fs::path& r) {
         write_file(r / "a.txt", "one\r\ntwo\r\n");
         write_file(r / "ctrl.bin", std::string("\x01\x02\x03\r\n", 5));
         write_file(r / "nul.bin", std::string("a\0b\r\n", 6));
         write_file(r / "dos.txt", "end\r\n\x1a");
       }},
      // Entries whose indexed blob git keeps.
      {"a skip-worktree file edited",
       [](const fs::path& r) {
         git(r, {"update-index", "--skip-worktree", "a.txt"});
       },
       [](const fs::path& r) { write_file(r / "a.txt", "edited\n"); }},
      {"an assume-unchanged file edited and one removed",
       [&](const fs::path& r) {
         commit_all(r);
         git(r, {"update-index", "--assume-unchanged", "a.txt", "sub/s.txt"});
       },
       [](const fs::path& r) {
         write_file(r / "a.txt", "edited\n");
         fs::remove(r / "sub" / "s.txt");
       }},
      // Index forms the in-process reading must read, or leave to git.
      {"an edit over a version 4 index",
       [&](const fs::path& r) {
         commit_all(r);
         git(r, {"update-index", "--index-version", "4"});
         git(r, {"update-index", "--skip-worktree", "sub/s.txt"});
       },
       [](const fs::path& r) {
         write_file(r / "a.txt", "edited\n");
         write_file(r / "sub" / "s.txt", "edited\n");
       }},
      {"an edit over a split index",
       [&](const fs::path& r) {
         commit_all(r);
         git(r, {"update-index", "--split-index"});
         git(r, {"update-index", "--skip-worktree", "sub/s.txt"});
       },
       [](const fs::path& r) {
         write_file(r / "a.txt", "edited\n");
         write_file(r / "sub" / "s.txt", "edited\n");
       }},
      // Writes no event tells of.
      {"a tracked file written through a link outside the tree",
       [&](const fs::path& r) {
         commit_all(r);
         fs::create_hard_link(r / "sub" / "s.txt", outside / "s-link");
       },
       [&](const fs::path&) {
         std::ofstream(outside / "s-link", std::ios::trunc) << "through the link\n";
       }},
      {"tracked files linked from outside once watched, written through the links", commit_all,
       [&](const fs::path& r) {
         fs::create_hard_link(r / "a.txt", outside / "a-late");
         fs::create_hard_link(r / "sub" / "s.txt", outside / "s-late");
         std::ofstream(outside / "a-late", std::ios::trunc) << "at once\n";
         (void)snapshot_working_tree(r);
         std::ofstream(outside / "s-late", std::ios::trunc) << "after a snapshot\n";
       }},
      {"a link made from outside, written through and removed between snapshots", commit_all,
       [&](const fs::path& r) {
         fs::create_hard_link(r / "sub" / "s.txt", outside / "s-brief");
         std::ofstream(outside / "s-brief", std::ios::trunc) << "briefly linked\n";
         fs::remove(outside / "s-brief");
       }},
      {"a file linked inside the tree, written through the other name", nothing,
       [](const fs::path& r) {
         fs::create_hard_link(r / "a.txt", r / "twin.txt");
         (void)snapshot_working_tree(r);
         std::ofstream(r / "twin.txt", std::ios::trunc) << "both names\n";
       }},
      // The ordinary changes.
      {"an edit", nothing, [](const fs::path& r) { write_file(r / "a.txt", "edited\n"); }},
      {"a removal", nothing, [](const fs::path& r) { fs::remove(r / "sub" / "s.txt"); }},
      {"a rename", nothing,
       [](const fs::path& r) { fs::rename(r / "a.txt", r / "sub" / "renamed.txt"); }},
      {"a file and a link in a new folder", nothing,
       [&](const fs::path& r) {
         write_deep(r / "made" / "deeper" / "m.txt", "m\n");
         fs::create_symlink("m.txt", r / "made" / "deeper" / "to-m");
       }},
      {"an executable bit", nothing,
       [](const fs::path& r) {
         fs::permissions(r / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
       }},
      {"an executable bit under core.filemode=false",
       [](const fs::path& r) {
         git(r, {"config", "core.filemode", "false"});
       },
       [](const fs::path& r) {
         fs::permissions(r / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
         write_file(r / "a.txt", "edited\n");
         write_file(r / "n.sh", "new\n");
         fs::permissions(r / "n.sh", fs::perms::owner_exec, fs::perm_options::add);
       }},
      {"symbolic links made and retargeted",
       [](const fs::path& r) { fs::create_symlink("a.txt", r / "link"); },
       [](const fs::path& r) {
         fs::remove(r / "link");
         fs::create_symlink("sub/s.txt", r / "link");
         fs::create_symlink("missing", r / "sub" / "dangling");
       }},
      {"names in decomposed form", nothing,
       [](const fs::path& r) {
         write_file(r / "cafe\xcc\x81.txt", "nfd\n");
         write_file(r / "sub" / "\xc3\xa9t\xc3\xa9.txt", "nfc\n");
       }},
      {"a big file", nothing,
       [](const fs::path& r) {
         write_file(r / "big.bin", std::string(6 * 1024 * 1024, 'x') + "end\n");
       }},
      {"a filtered file",
       [](const fs::path& r) {
         git(r, {"config", "filter.upper.clean", "tr a-z A-Z"});
         write_file(r / ".gitattributes", "*.up filter=upper\n");
         write_file(r / "f.up", "shout\n");
       },
       [](const fs::path& r) { write_file(r / "f.up", "louder\n"); }},
      {"a thousand files edited",
       [&](const fs::path& r) {
         for (int i = 0; i < 1000; ++i)
           write_deep(r / "many" / std::to_string(i % 10) / (std::to_string(i) + ".txt"), "m\n");
       },
       [](const fs::path& r) {
         for (int i = 0; i < 1000; ++i)
           write_file(r / "many" / std::to_string(i % 10) / (std::to_string(i) + ".txt"),
                      "edited " + std::to_string(i) + "\n");
       }},
      // A switch whose folders are read from a pack made after the last
      // snapshot read the packs that pack replaced.
      {"a branch switch after a repack replaced the packs read last",
       [&](const fs::path& r) {
         commit_all(r);
         const std::string start = quorvel::testing::git_line(r, {"branch", "--show-current"});
         git(r, {"checkout", "-q", "-b", "other"});
         write_file(r / "a.txt", "on other\n");
         write_deep(r / "sub" / "deeper" / "o.txt", "o\n");
         fs::remove(r / "sub" / "s.txt");
         commit_all(r);
         git(r, {"checkout", "-q", start});
         git(r, {"repack", "-a", "-d", "-q"});
       },
       [&](const fs::path& r) {
         write_file(r / "late.txt", "late\n");
         commit_all(r);
         git(r, {"repack", "-a", "-d", "-q"});
         git(r, {"checkout", "-q", "other"});
       }},
      // Last: a checkout with a submodule is not watched, nor is one made
      // again in its place.
      {"a submodule moved on",
       [&](const fs::path& r) {
         const fs::path source = temp_.path() / "module";
         fs::remove_all(source);
         testing::init_repository(source);
         git(r, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", source.string(),
                 "module"});
         commit_all(r);
       },
       [](const fs::path& r) {
         write_file(r / "module" / "b.txt", "b\n");
         git(r / "module", {"add", "-A"});
         git(r / "module", {"commit", "-q", "-m", "b"});
       }},
      // Every stat field git compares kept but ctime, which the repository
      // does not trust, in the moment of the index's last write: git reads
      // the file again because its entry is as new as the index.
      {"a same-size change as new as the user's index",
       [&](const fs::path& r) {
         git(r, {"config", "core.trustctime", "false"});
         write_file(r / "even.txt", "1\n");
         timespec moment{};
         ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &moment), 0);
         moment.tv_sec -= 10;
         const timespec times[2] = {moment, moment};
         ASSERT_EQ(::utimensat(AT_FDCWD, (r / "even.txt").c_str(), times, 0), 0);
         commit_all(r);
       },
       [](const fs::path& r) {
         quorvel::testing::rewrite_keeping_time(r / "even.txt", "2\n");
         struct stat file {};
         ASSERT_EQ(::stat((r / "even.txt").c_str(), &file), 0);
         const timespec times[2] = {file.st_mtim, file.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (r / ".git" / "index").c_str(), times, 0), 0);
       }},
  };
  for (const ReadiedChange& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_repository();
    const testing::ScopedVariables environment(c.environment);
    const LibrarySystemFolder library_folder(c.library_system_folder);
    c.ready(repo_);
    ASSERT_EQ(snapshot(), plain());
    ASSERT_EQ(snapshot(), plain());
    c.change(repo_);
    const std::string after = snapshot();
    // Every object of the tree is in the repository before git's way
    // writes the same ones.
    const auto read_whole = quorvel::testing::run_git_in(repo_, {"archive", after});
    EXPECT_TRUE(read_whole && read_whole->success())
        << (read_whole ? read_whole->standard_error : "");
    EXPECT_EQ(after, plain());
    EXPECT_EQ(snapshot(), plain());
  }
}

// The configuration is listed again only when a file git would read for it
// changed; files are waited for until they are old enough for the listing
// to be kept, so that the later snapshots answer from what was kept.
TEST_F(SnapshotsTest, AKeptConfigurationListingFollowsTheFilesItDependsOn) {
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "ignore", "u.txt\n");
  const std::string rules = "[core]\n\texcludesFile = " + (outside / "ignore").string() + "\n";
  const auto settle = [](const std::vector<fs::path>& files) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto now = SystemClock::instance()->wall_now();
      if (std::ranges::all_of(files, [&](const fs::path& file) {
            const auto stamp = file_stamp(file);
            return !stamp || file_settled(*stamp, now);
          }))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  const std::vector<ReadiedChange> cases = {
      {"an included file that was not there is made",
       [](const fs::path& r) {
         git(r, {"config", "include.path", "more-config"});
       },
       [&](const fs::path& r) { write_file(r / ".git" / "more-config", rules); }},
      {"a branch that a condition includes a file on is checked out",
       [&](const fs::path& r) {
         write_file(r / ".git" / "branch-config", rules);
         git(r, {"config", "includeIf.onbranch:other.path", "branch-config"});
       },
       [](const fs::path& r) {
         git(r, {"switch", "-q", "-c", "other"});
       }},
  };
  // Counts the configuration listings the snapshots ask for.
  const fs::path listings = temp_.path() / "listings.log";
  testing::FakeGit counting(temp_.path(), "[ \"$1\" = config ] && echo run >> '" +
                                              listings.string() + "'\nexec /usr/bin/git \"$@\"\n");
  for (const ReadiedChange& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_repository();
    write_file(repo_ / "u.txt", "u\n");
    c.ready(repo_);
    ASSERT_TRUE(settle({repo_ / ".git" / "config", repo_ / ".git" / "HEAD",
                        repo_ / ".git" / "branch-config", outside / "ignore"}));
    fs::remove(listings);
    ASSERT_EQ(snapshot(), plain());
    ASSERT_EQ(snapshot(), plain());
    EXPECT_EQ(read_file(listings), "run\n");
    c.change(repo_);
    EXPECT_EQ(snapshot(), plain());
    EXPECT_EQ(names(plain()), "a.txt\nsub/s.txt\n");
  }
}

// The last snapshot is handed out again only while its tree is still in
// the repository, and the kept scratch index is only trusted as this
// process left it.
TEST_F(SnapshotsTest, APrunedOrReplacedScratchStateIsTakenAgain) {
  write_file(repo_ / "u.txt", "untracked\n");
  const std::string first = snapshot();
  const auto stored = [&](const std::string& id) {
    auto run = quorvel::testing::run_git_in(repo_, {"cat-file", "-e", id});
    return run && run->success();
  };
  git(repo_, {"prune", "--expire=now"});
  ASSERT_FALSE(stored(first));
  EXPECT_EQ(snapshot(), first);
  EXPECT_TRUE(stored(first));

  // The untracked file's blob is pruned too: the kept index names it.
  write_file(repo_ / "a.txt", "edited\n");
  git(repo_, {"prune", "--expire=now"});
  const std::string edited = snapshot();
  EXPECT_EQ(names(edited), "a.txt\nu.txt\n");
  EXPECT_EQ(git(repo_, {"show", edited + ":u.txt"}), "untracked\n");

  // The index tree overwrites the scratch index with the user's index.
  ASSERT_TRUE(scratch_index_tree(repo_));
  write_file(repo_ / "b.txt", "b\n");
  EXPECT_EQ(names(snapshot()), "a.txt\nb.txt\nu.txt\n");
}

// A kept tree is looked for where it lies: as its loose file, in a pack
// once a repack moved it there, and nowhere once it is pruned.
TEST_F(SnapshotsTest, AKeptTreeIsFoundLooseOrPackedAndTakenAgainWhenGone) {
  write_file(repo_ / "u.txt", "untracked\n");
  const std::string first = snapshot();
  const fs::path loose = repo_ / ".git" / "objects" / first.substr(0, 2) / first.substr(2);
  ASSERT_TRUE(fs::exists(loose));
  EXPECT_EQ(snapshot(), first);

  git(repo_, {"pack-objects", "-q", ".git/objects/pack/pack"}, {.input = first + "\n"});
  git(repo_, {"prune-packed"});
  ASSERT_FALSE(fs::exists(loose));
  EXPECT_EQ(snapshot(), first);
  EXPECT_FALSE(fs::exists(loose));

  for (const auto& entry : fs::directory_iterator(repo_ / ".git" / "objects" / "pack"))
    fs::remove(entry.path());
  git(repo_, {"prune", "--expire=now"});
  EXPECT_EQ(snapshot(), first);
  EXPECT_EQ(git(repo_, {"cat-file", "-t", first}), "tree\n");
  EXPECT_EQ(git(repo_, {"show", first + ":u.txt"}), "untracked\n");
}

// A tree a later snapshot makes again from its files is stored already,
// unreachable and old: the snapshot moves its time on, as git's own write
// of it would, so that a collection does not drop it under the new one.
TEST_F(SnapshotsTest, ATreeMadeAgainIsKeptFreshForTheNextCollection) {
  write_file(repo_ / "u.txt", "untracked\n");
  const std::string first = snapshot();
  const fs::path loose = repo_ / ".git" / "objects" / first.substr(0, 2) / first.substr(2);
  ASSERT_TRUE(fs::exists(loose));
  const long month_ago = static_cast<long>(std::time(nullptr)) - 30 * 24 * 3600;
  testing::set_mtime(loose, month_ago);
  write_file(repo_ / "u.txt", "edited\n");
  ASSERT_NE(snapshot(), first);
  write_file(repo_ / "u.txt", "untracked\n");
  EXPECT_EQ(snapshot(), first);
  struct stat info {};
  ASSERT_EQ(::stat(loose.c_str(), &info), 0);
  EXPECT_GT(info.st_mtime, month_ago + 24 * 3600);
}

TEST_F(SnapshotsTest, TheOwnerLockIsWaitedForUntilItsLimit) {
  ASSERT_TRUE(snapshot_working_tree(repo_));  // makes the scratch folder
  const fs::path lock_path =
      fs::path(*app_data_dir()) / scratch_folder_name(fs::canonical(repo_)) / "owner.lock";
  process::UniqueFd other(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);

  // Released part-way, the lock is taken on the next look.
  ManualClock clock;
  auto released = std::async(std::launch::async, [&] { return lock_scratch_index(repo_, clock); });
  ASSERT_TRUE(clock.await_sleepers(1, std::chrono::seconds(5)));
  clock.advance(kScratchLockWait / 2);
  ASSERT_TRUE(clock.await_sleepers(1, std::chrono::seconds(5)));
  ::flock(other.get(), LOCK_UN);
  clock.advance(std::chrono::milliseconds(10));
  auto taken = released.get();
  ASSERT_TRUE(taken);

  // Held throughout (by the owner just made), it is given up at the first
  // look past the limit.
  auto given_up = std::async(std::launch::async, [&] { return lock_scratch_index(repo_, clock); });
  ASSERT_TRUE(clock.await_sleepers(1, std::chrono::seconds(5)));
  clock.advance(kScratchLockWait - std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.await_sleepers(1, std::chrono::seconds(5)));
  clock.advance(std::chrono::milliseconds(10));
  EXPECT_FALSE(given_up.get());
}

// A git that does not answer SIGTERM, holding the scratch index's lock:
// stopped at the limit, the lock it held goes with it, and the next
// snapshot is taken.
TEST_F(SnapshotsTest, AGitStoppedAtItsLimitLeavesNoScratchLock) {
  write_file(repo_ / "u.txt", "untracked\n");
  fs::path lock;
  {
    testing::FakeGit fake(temp_.path() / "fake",
                          R"(if [ "$1" != add ]; then exec /usr/bin/git "$@"; fi
exec python3 -c '
import os, signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
os.open(sys.argv[1], os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
open(sys.argv[2], "w").close()
time.sleep(60)
' "$GIT_INDEX_FILE.lock" "$GIT_INDEX_FILE.started"
)");
    auto scratch = lock_scratch_index(repo_);
    ASSERT_TRUE(scratch);
    ASSERT_TRUE(seed_scratch_index(repo_, scratch->index));
    lock = scratch->index.string() + ".lock";
    EXPECT_FALSE(run_git_with_index(repo_, scratch->index, {"add", "-A"}, std::chrono::seconds(1)));
    ASSERT_TRUE(fs::exists(scratch->index.string() + ".started"));
    fs::remove(scratch->index.string() + ".started");
  }
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(names(snapshot()), "a.txt\nu.txt\n");
}

// A scratch "index.lock" left by a run that ended (a machine stopped
// mid-run) is removed by the next snapshot; one a live process holds open
// stays, and the snapshot that met it gives nothing.
TEST_F(SnapshotsTest, AScratchLockNoLiveProcessHoldsIsRemoved) {
  write_file(repo_ / "u.txt", "untracked\n");
  const fs::path folder = fs::path(*app_data_dir()) / scratch_folder_name(fs::canonical(repo_));
  const fs::path lock = folder / "index.lock";
  fs::create_directories(folder);
  write_file(lock, "");

  // Held open by a process that goes on, as a git whose parent ended.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int held = ::open(lock.c_str(), O_RDWR);
    (void)!::write(ready[1], held >= 0 ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(answer, 'y');
  EXPECT_EQ(snapshot_working_tree(repo_), std::nullopt);
  EXPECT_TRUE(fs::exists(lock));
  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);

  EXPECT_EQ(names(snapshot()), "a.txt\nu.txt\n");
  EXPECT_FALSE(fs::exists(lock));
  // Left again once a tree was kept: the kept index's own road meets it.
  write_file(lock, "");
  write_file(repo_ / ".gitignore", "*.log\n");
  EXPECT_EQ(names(snapshot()), ".gitignore\na.txt\nu.txt\n");
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(SnapshotsTest, AReplacedCheckoutIsLookedUpAgain) {
  const std::string before = snapshot();
  fs::remove_all(repo_);
  testing::init_repository(repo_);
  write_file(repo_ / "other.txt", "o\n");
  const std::string after = snapshot();
  EXPECT_NE(after, before);
  EXPECT_EQ(names(after), "a.txt\nother.txt\n");
}

TEST_F(SnapshotsTest, IndexTreeIsWhatIsStagedAndWritesNoRepositoryIndex) {
  const ScratchTreeWriter writer = scratch_index_tree;
  EXPECT_EQ(index_tree(repo_, writer).value(), head_tree(repo_).value());
  write_file(repo_ / "a.txt", "staged\n");
  git(repo_, {"add", "a.txt"});
  write_file(repo_ / "a.txt", "not staged\n");
  const std::string index_before = read_file(repo_ / ".git" / "index");
  auto staged = index_tree(repo_, writer).value();
  ASSERT_TRUE(staged);
  EXPECT_NE(staged, head_tree(repo_).value());
  EXPECT_EQ(git(repo_, {"show", *staged + ":a.txt"}), "staged\n");
  EXPECT_EQ(read_file(repo_ / ".git" / "index"), index_before);
}

TEST_F(SnapshotsTest, OutsideARepositoryOrThroughALinkedIndexThereIsNoTree) {
  const fs::path scratch_root = fs::path(*app_data_dir()) / "scratch" / "git-index";
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  const auto before =
      fs::exists(scratch_root) ? std::distance(fs::directory_iterator(scratch_root), {}) : 0;
  EXPECT_EQ(index_tree(outside, scratch_index_tree).value(), std::nullopt);
  const auto after =
      fs::exists(scratch_root) ? std::distance(fs::directory_iterator(scratch_root), {}) : 0;
  EXPECT_EQ(after, before);

  ASSERT_TRUE(snapshot_working_tree(repo_));
  const fs::path index =
      scratch_root / scratch_folder_name(fs::canonical(repo_)).filename() / "index";
  ASSERT_TRUE(fs::exists(index));
  const fs::path target = temp_.path() / "target";
  write_file(target, "keep me\n");
  fs::remove(index);
  fs::create_symlink(target, index);
  EXPECT_EQ(snapshot_working_tree(repo_), std::nullopt);
  EXPECT_EQ(read_file(target), "keep me\n");
}

}  // namespace
}  // namespace quorvel::git
