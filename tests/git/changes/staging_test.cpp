/*
 * Tests staging, unstaging and committing a selection of paths, with the real git as the measure.
 * The functions work on a private copy of the index and put it in place afterwards, so many tests
 * look at what surrounds that: the shared change lock, git's own index.lock, copies left behind,
 * and writes by other programs in between. The closing test runs a table of scenes twice, once
 * through the tested functions and once through plain git commands, and demands the same outcome
 * and repository state.
 */
#include "git/staging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>

#include "../git_fixture.h"
#include "base/text.h"
#include "git/private_index.h"
#include "git/repository_root.h"
#include "platform/process/unique_fd.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::write_file;
using testing::git;

// A file with the folders above it.
void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  write_file(path, content);
}

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::init_repository(repo_);
    git(repo_, {"config", "user.name", "Test"});
    git(repo_, {"config", "user.email", "test@example.invalid"});
    guards_.change_lock = &lock_;
    guards_.ensure_no_git_operation = [this](const fs::path&) -> Result<void> {
      // The error carries an inner cause, so a test can check that only the outer sentence reaches
      // the caller.
      if (operation_)
        return fail(Error::with_cause("A Git operation is in progress.", Error::message("inner")));
      return {};
    };
  }
  std::string staged() { return git(repo_, {"diff", "--cached", "--name-status"}); }

  quorvel::testing::TempDir temp_;
  fs::path repo_ = temp_.path() / "repo";
  ChangeLock lock_;
  bool operation_ = false;
  BranchGuards guards_;
};

TEST_F(StagingTest, InvalidRequestsFailInOrderWithoutWaitingForTheLock) {
  std::lock_guard held(lock_);  // an invalid request must never wait
  const std::vector<std::string> none;
  const std::vector<std::string> empty_path = {"a.txt", ""};
  // The explicit length keeps the NUL inside the string. Without it the text would end at the NUL
  // and become the valid path "a".
  const std::vector<std::string> nul_path = {std::string("a\0b", 3)};
  struct Case {
    Result<void> result;
    std::string_view message;
  };
  // The calls run while this array is being filled, with the lock held. The order of the checks
  // shows in the first row, which has both a blank summary and no files: the summary is reported.
  const Case cases[] = {
      {commit_files(guards_, repo_, " \n\t", std::nullopt, none), kCommitNeedsSummary},
      {commit_files(guards_, repo_, "s", std::nullopt, none), kNoFilesToCommit},
      {commit_files(guards_, repo_, "s", std::nullopt, empty_path), kInvalidSelectionPath},
      {stage_paths(guards_, repo_, none), kNoFilesSelected},
      {stage_paths(guards_, repo_, nul_path), kInvalidSelectionPath},
      {unstage_paths(guards_, repo_, none), kNoFilesSelected},
      {unstage_paths(guards_, repo_, empty_path), kInvalidSelectionPath},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().text(), c.message);
  }
}

TEST_F(StagingTest, PathsAreLiteralFromAnyFolderOfTheCheckout) {
  fs::create_directories(repo_ / "sub");
  write_file(repo_ / "f*", "star\n");
  write_file(repo_ / "foo", "foo\n");
  write_file(repo_ / ":x", "colon\n");
  write_file(repo_ / "x", "x\n");
  // Paths count from the top of the checkout even when the call comes from a subfolder. Read as
  // patterns, "f*" would also take foo and ":x" would be parsed as pathspec magic, so foo and x
  // staying out shows that both were taken literally.
  ASSERT_TRUE(stage_paths(guards_, repo_ / "sub", {"f*", ":x"}));
  EXPECT_EQ(staged(), "A\t:x\nA\tf*\n");

  ASSERT_TRUE(stage_paths(guards_, repo_, {"foo"}));
  ASSERT_TRUE(unstage_paths(guards_, repo_ / "sub", {"f*"}));
  EXPECT_EQ(staged(), "A\t:x\nA\tfoo\n");
}

// A same-size change in the moment the index was written keeps every stat
// field git compares (ctime aside, which the repository does not trust):
// git looks at such an entry again because it is as new as its index, and so
// must git over a command's copy of that index.
TEST_F(StagingTest, ACopyOfTheIndexKeepsAChangeAsNewAsTheIndexInView) {
  git(repo_, {"config", "core.trustctime", "false"});
  // The moment lies seconds back, so that a copy made now is newer.
  timespec moment{};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &moment), 0);
  moment.tv_sec -= 10;
  // Access and modification time get the same value, for the file now and for the index below.
  const timespec times[2] = {moment, moment};
  put(repo_ / "keep.txt", "1\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo_ / "keep.txt").c_str(), times, 0), 0);
  git(repo_, {"add", "keep.txt"});
  git(repo_, {"commit", "-q", "-m", "keep"});
  // "1\n" and "2\n" have the same length and the file's time is kept, so size and time alone
  // cannot reveal the change.
  quorvel::testing::rewrite_keeping_time(repo_ / "keep.txt", "2\n");
  // Gives the index the same time as the file. Git distrusts an entry that is not older than its
  // index and reads the file again.
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo_ / ".git" / "index").c_str(), times, 0), 0);

  const fs::path copy = temp_.path() / "index-copy";
  // A false result means that the copy succeeded.
  ASSERT_FALSE(copy_index_file(repo_ / ".git" / "index", copy));
  const quorvel::testing::GitOptions on_copy{.env = {{"GIT_INDEX_FILE", copy.string()}}};
  // Had the copy received a newer time, git would take the entry as unchanged, skip the file, and
  // the copied index would still hold "1\n".
  git(repo_, {"add", "keep.txt"}, on_copy);
  EXPECT_EQ(git(repo_, {"show", ":keep.txt"}, on_copy), "2\n");
}

TEST_F(StagingTest, DeletionsAreStagedAndCommitted) {
  write_file(repo_ / "b.txt", "b\n");
  git(repo_, {"add", "b.txt"});
  git(repo_, {"commit", "-q", "-m", "b"});
  fs::remove(repo_ / "a.txt");
  ASSERT_TRUE(stage_paths(guards_, repo_, {"a.txt"}));
  EXPECT_EQ(staged(), "D\ta.txt\n");
  // Unstaging touches the index alone; a.txt stays deleted in the work tree, as the status at the
  // end shows.
  ASSERT_TRUE(unstage_paths(guards_, repo_, {"a.txt"}));
  EXPECT_EQ(staged(), "");

  fs::remove(repo_ / "b.txt");
  ASSERT_TRUE(commit_files(guards_, repo_, "drop b", std::nullopt, {"b.txt"}));
  EXPECT_EQ(git(repo_, {"show", "--name-status", "--format=", "HEAD"}), "D\tb.txt\n");
  // The column matters: a space followed by D is a deletion that is not staged. The commit of
  // b.txt did not sweep up the deletion of a.txt.
  EXPECT_EQ(git(repo_, {"status", "--porcelain"}), " D a.txt\n");
}

TEST_F(StagingTest, CommitTakesOnlyTheSelectionAndTrimsTheMessage) {
  write_file(repo_ / "a.txt", "changed\n");
  write_file(repo_ / "other.txt", "other\n");
  git(repo_, {"add", "other.txt"});
  // The summary is trimmed at both ends but keeps its inner line break, and a description of
  // nothing but white space is dropped.
  ASSERT_TRUE(
      commit_files(guards_, repo_, " \n Fix\nthe thing  \n", std::string(" \n\t "), {"a.txt"}));
  EXPECT_EQ(git(repo_, {"log", "-1", "--format=%B"}), "Fix\nthe thing\n\n");
  EXPECT_EQ(git(repo_, {"show", "--name-only", "--format=", "HEAD"}), "a.txt\n");
  // other.txt was staged before the commit and must still be staged after it, without having been
  // committed.
  EXPECT_EQ(staged(), "A\tother.txt\n");

  write_file(repo_ / "a.txt", "again\n");
  ASSERT_TRUE(commit_files(guards_, repo_, "Summary", std::string("  Body line\n"), {"a.txt"}));
  // Git's subject runs up to the first blank line. "Summary" standing alone before the bar shows
  // that a blank line separates it from the description.
  EXPECT_EQ(git(repo_, {"log", "-1", "--format=%s|%b"}), "Summary|Body line\n\n");
}

TEST_F(StagingTest, GuardTopLevelAndGitFailuresAreOneSentence) {
  write_file(repo_ / "new.txt", "n\n");
  operation_ = true;
  auto refused = stage_paths(guards_, repo_, {"new.txt"});
  ASSERT_FALSE(refused);
  // The guard's cause, "inner", must not appear in the text.
  EXPECT_EQ(refused.error().text(), "A Git operation is in progress.");
  EXPECT_EQ(staged(), "");
  operation_ = false;

  const fs::path plain = temp_.path() / "plain";
  fs::create_directories(plain);
  auto outside = stage_paths(guards_, plain, {"x"});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), kNotARepository);

  auto unknown = stage_paths(guards_, repo_, {"nope.txt"});
  ASSERT_FALSE(unknown);
  // The wording is git's, so the test asks just that the unknown path is named.
  EXPECT_NE(unknown.error().text().find("nope.txt"), std::string::npos) << unknown.error().text();

  // A failed commit leaves the staged selection staged.
  git(repo_, {"config", "core.hooksPath", (temp_.path() / "hooks").string()});
  fs::create_directories(temp_.path() / "hooks");
  write_file(temp_.path() / "hooks" / "pre-commit",
             "#!/bin/sh\necho refused by hook >&2\nexit 1\n");
  // Git skips a hook file that is not executable, and the commit would then succeed.
  fs::permissions(temp_.path() / "hooks" / "pre-commit", fs::perms::owner_all);
  auto hooked = commit_files(guards_, repo_, "s", std::nullopt, {"new.txt"});
  ASSERT_FALSE(hooked);
  EXPECT_EQ(hooked.error().text(), "refused by hook");
  // The selection was staged before the hook refused the commit, and that step is not undone.
  EXPECT_EQ(staged(), "A\tnew.txt\n");
}

TEST_F(StagingTest, ChangesWaitForTheChangeLockAcrossRepositories) {
  const fs::path second = temp_.path() / "second";
  testing::init_repository(second);
  write_file(second / "s.txt", "s\n");
  // The same lock guards both repositories, so holding it stops a change in the second one as
  // well.
  std::unique_lock held(lock_);
  auto pending =
      std::async(std::launch::async, [&] { return stage_paths(guards_, second, {"s.txt"}); });
  // A timeout is the wanted result: the call is still waiting. It is an EXPECT because returning
  // early would destroy the future first, whose destructor waits for the task, while this scope
  // still held the lock.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(git(second, {"diff", "--cached", "--name-only"}), "");
  held.unlock();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(pending.get());
  EXPECT_EQ(git(second, {"diff", "--cached", "--name-only"}), "s.txt\n");
}

// A clean filter that never ends holds git inside its hold of the index.
TEST_F(StagingTest, AStagingStoppedAtTheLimitIsNamedAsGitAddAndLeavesNoLock) {
  // The sleep outlasts the 30s limit by far, so the run ends by being stopped. This test therefore
  // takes at least that long.
  git(repo_, {"config", "filter.stuck.clean", "sleep 120"});
  write_file(repo_ / ".gitattributes", "*.stuck filter=stuck\n");
  write_file(repo_ / "big.stuck", "data\n");
  // .gitattributes could be staged without trouble, but it belongs to the same selection. The
  // empty staged list below shows that a stopped run leaves no part of its selection behind.
  auto stuck = stage_paths(guards_, repo_, {"big.stuck", ".gitattributes"});
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().text(), "git add did not finish within 30s");
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "index.lock"));
  EXPECT_EQ(staged(), "");
  git(repo_, {"config", "--unset", "filter.stuck.clean"});
  EXPECT_TRUE(stage_paths(guards_, repo_, {".gitattributes"}));
  EXPECT_EQ(staged(), "A\t.gitattributes\n");
}

// The names in the git folder that a command keeps its copies under.
std::vector<std::string> private_copies(const fs::path& repo) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(repo / ".git")) {
    const auto name = entry.path().filename().string();
    // Keeps what follows the prefix, so the tests compare short names such as "running".
    if (name.starts_with(kPrivateIndexPrefix))
      found.push_back(name.substr(kPrivateIndexPrefix.size()));
  }
  // Directory iteration has no fixed order.
  std::ranges::sort(found);
  return found;
}

// What processes that ended left goes before the next command; the folder of
// a command still running (another process holds it) stays until it ends.
TEST_F(StagingTest, CopiesLeftByEndedProcessesGoBeforeTheNextCommand) {
  const fs::path git_folder = repo_ / ".git";
  const auto folder = [&](const std::string& suffix) {
    return git_folder / (std::string(kPrivateIndexPrefix) + suffix);
  };
  // Leftovers come in several shapes: a folder holding a copy and a half-written lock, a plain
  // file, and that file's lock. All of them have to go.
  fs::create_directories(folder("ended"));
  write_file(folder("ended") / "index", "copy");
  write_file(folder("ended") / "index.lock", "half");
  write_file(folder("plain1"), "an earlier version's copy");
  write_file(folder("plain1.lock"), "");
  fs::create_directories(folder("running"));
  {
    process::UniqueFd held(::open(folder("running").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // flock belongs to the open file description, so this lock conflicts with one taken through
    // another open of the folder, even inside this process. That lets the test play the running
    // command.
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    write_file(repo_ / "a.txt", "changed\n");
    ASSERT_TRUE(stage_paths(guards_, repo_, {"a.txt"}));
    EXPECT_EQ(private_copies(repo_), std::vector<std::string>{"running"});
  }
  // Leaving the block closed the descriptor and so dropped the lock, which makes "running" a
  // leftover like the others for this command to remove.
  ASSERT_TRUE(commit_files(guards_, repo_, "Changed", std::nullopt, {"a.txt"}));
  EXPECT_EQ(private_copies(repo_), std::vector<std::string>{});
  EXPECT_EQ(git(repo_, {"log", "-1", "--format=%s"}), "Changed\n");
}

// The copy is put in place only over the index it was made from: a write by
// another program meanwhile is kept (the staging runs again over it), and a
// lock another program holds is waited for a moment, then left alone.
TEST_F(StagingTest, AnotherProgramsIndexWritesAreNeverOverwritten) {
  write_file(repo_ / "other.txt", "other\n");
  // The first time git add reads the file, another git stages other.txt.
  git(repo_, {"config", "filter.meanwhile.clean",
              "if [ -e ../marker ]; then rm ../marker; env -u GIT_INDEX_FILE git add other.txt; "
              "fi; cat"});
  write_file(repo_ / ".gitattributes", "*.meanwhile filter=meanwhile\n");
  git(repo_, {"add", ".gitattributes"});
  put(repo_ / "dir" / "x.meanwhile", "x\n");
  write_file(temp_.path() / "marker", "");
  ASSERT_TRUE(stage_paths(guards_, repo_, {"dir", "a.txt"}));
  EXPECT_FALSE(fs::exists(temp_.path() / "marker"));
  // Both writers' work is there: other.txt from the interfering git and x.meanwhile from the
  // staging. a.txt was selected but unchanged, so it gives no line.
  EXPECT_EQ(staged(), "A\t.gitattributes\nA\tdir/x.meanwhile\nA\tother.txt\n");

  write_file(repo_ / ".git" / "index.lock", "theirs");
  write_file(repo_ / "a.txt", "changed\n");
  // Kept as raw bytes, so even a rewrite of the index with the same entries could be noticed.
  const std::string index_before = quorvel::testing::read_file(repo_ / ".git" / "index");
  auto busy = stage_paths(guards_, repo_, {"a.txt"});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().text().starts_with(
      "Unable to create '" + (repo_ / ".git" / "index.lock").string() + "': File exists."))
      << busy.error().text();
  // A lock file that belongs to someone else is neither removed nor rewritten, and the failed call
  // clears away its own copy.
  EXPECT_EQ(quorvel::testing::read_file(repo_ / ".git" / "index.lock"), "theirs");
  EXPECT_EQ(quorvel::testing::read_file(repo_ / ".git" / "index"), index_before);
  EXPECT_EQ(private_copies(repo_), std::vector<std::string>{});
}

// What git itself gives for a selection: `git add -A -- paths`, then for a
// commit `git commit -- paths`, or `git reset -q -- paths`, the paths literal; the error is git's
// words as a checked run gives them.
enum class Act { kStage, kCommit, kUnstage };

Result<void> plain_git(const fs::path& repo, const std::vector<std::string>& paths, Act act,
                       bool commit_named_paths) {
  std::string listed;
  // The NUL after each path matches --pathspec-file-nul below, so a path may contain any other
  // character, newlines included.
  for (const auto& path : paths) listed += path + '\0';
  auto run = [&](std::vector<std::string> args, bool named = true) -> Result<void> {
    const std::string verb = args.front();
    if (named) {
      args.push_back("--pathspec-from-file=-");
      args.push_back("--pathspec-file-nul");
    }
    quorvel::testing::GitOptions options{
        .identity = std::nullopt, .input = listed, .env = {{"GIT_LITERAL_PATHSPECS", "1"}}};
    auto output = QV_TRY(quorvel::testing::run_git_in(repo, args, options));
    if (output.success()) return {};
    // Git's error output, made valid UTF-8 and trimmed, is the expected message. If git fails
    // silently, the verb gives one, such as "git commit failed".
    std::string message(text::trim(text::to_valid_utf8(output.standard_error)));
    return fail(message.empty() ? "git " + verb + " failed" : message);
  };
  if (act == Act::kUnstage) return run({"reset", "-q"});
  QV_TRY_VOID(run({"add", "-A"}));
  // Needs the add before it, because `git commit` with paths rejects a file that git does not know
  // yet. With commit_named_paths false, the commit takes whatever is staged.
  if (act == Act::kCommit) QV_TRY_VOID(run({"commit", "-m", "Summary"}, commit_named_paths));
  return {};
}

// One starting state and the selection made in it. The setup runs on a fresh repository for each
// action, so it must depend on nothing but the folder it is given.
struct Scene {
  const char* name;
  std::function<void(const fs::path&)> setup;
  std::vector<std::string> paths;
  // git's own `commit -- paths` fails on this selection although the staged
  // selection is all there is to commit; a plain commit is what it means.
  bool git_refuses_the_paths = false;
};

void commit_all(const fs::path& repo, const std::string& message) {
  // The -f also takes ignored files, which the scene with a tracked but ignored file needs: there
  // keep.log is committed together with the rule that ignores it.
  git(repo, {"add", "-A", "-f"});
  git(repo, {"commit", "-q", "-m", message});
}

const std::vector<Scene>& scenes() {
  static const std::vector<Scene> all = {
      {"changed, new and deleted files",
       [](const fs::path& r) {
         put(r / "b.txt", "b\n");
         commit_all(r, "b");
         put(r / "a.txt", "changed\n");
         put(r / "new.txt", "new\n");
         fs::remove(r / "b.txt");
       },
       {"a.txt", "new.txt", "b.txt"}},
      {"a rename into a new folder",
       [](const fs::path& r) {
         // A rename is a deletion and a new file to the index, so the selection names both the old
         // and the new path.
         fs::create_directories(r / "moved");
         fs::rename(r / "a.txt", r / "moved" / "a.txt");
       },
       {"a.txt", "moved/a.txt"}},
      {"a new folder named as a folder",
       [](const fs::path& r) {
         put(r / "new" / "deep" / "x.txt", "x\n");
         put(r / "new" / "y.txt", "y\n");
       },
       {"new"}},
      {"one file of new folders",
       [](const fs::path& r) {
         put(r / "new" / "deep" / "x.txt", "x\n");
         put(r / "new" / "deep" / "y.txt", "y\n");
       },
       {"new/deep/x.txt"}},
      {"executable bits",
       [](const fs::path& r) {
         put(r / "tool.sh", "echo\n");
         commit_all(r, "tool");
         // Changes the mode alone on a committed file, while run.sh below is new and executable
         // from the start.
         fs::permissions(r / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
         put(r / "run.sh", "run\n");
         fs::permissions(r / "run.sh", fs::perms::owner_all);
       },
       {"tool.sh", "run.sh"}},
      {"symbolic links",
       [](const fs::path& r) {
         put(r / "b.txt", "b\n");
         commit_all(r, "b");
         fs::create_symlink("a.txt", r / "link");
         fs::remove(r / "b.txt");
         // Points to nothing on purpose: git stores the link's text, so a missing target must not
         // matter. The link also replaces a tracked regular file.
         fs::create_symlink("missing", r / "b.txt");
       },
       {"link", "b.txt"}},
      {"line ends and a clean filter",
       [](const fs::path& r) {
         git(r, {"config", "core.autocrlf", "true"});
         git(r, {"config", "filter.upper.clean", "tr a-z A-Z"});
         put(r / ".gitattributes", "*.up filter=upper\n");
         commit_all(r, "attributes");
         // autocrlf turns these line ends into plain newlines in the stored blob, and the filter
         // stores shout.up in capitals. Hashing the raw bytes of the files would give other ids
         // than git does.
         put(r / "crlf.txt", "x\r\ny\r\n");
         put(r / "shout.up", "hello\n");
       },
       {"crlf.txt", "shout.up"}},
      {"an ignored new file named beside another",
       [](const fs::path& r) {
         put(r / ".gitignore", "*.log\n");
         commit_all(r, "ignore");
         // Naming an ignored file makes git complain, while new.txt beside it is fine. The
         // comparison covers the error as well as what became of new.txt.
         put(r / "debug.log", "d\n");
         put(r / "new.txt", "n\n");
       },
       {"debug.log", "new.txt"}},
      {"a new file in an ignored folder",
       [](const fs::path& r) {
         put(r / ".gitignore", "build/\n");
         commit_all(r, "ignore");
         put(r / "build" / "out.txt", "o\n");
       },
       {"build/out.txt"}},
      {"a tracked file that the rules ignore",
       [](const fs::path& r) {
         put(r / "keep.log", "1\n");
         put(r / ".gitignore", "*.log\n");
         commit_all(r, "keep");
         put(r / "keep.log", "2\n");
       },
       {"keep.log"}},
      {"a path that names nothing",
       [](const fs::path& r) { put(r / "a.txt", "changed\n"); },
       {"a.txt", "nope.txt"}},
      {"the files of a deleted folder",
       [](const fs::path& r) {
         put(r / "gone" / "x", "x\n");
         put(r / "gone" / "y", "y\n");
         commit_all(r, "gone");
         fs::remove_all(r / "gone");
       },
       {"gone/x", "gone/y"}},
      {"a deleted folder named as a folder",
       [](const fs::path& r) {
         put(r / "gone" / "x", "x\n");
         commit_all(r, "gone");
         fs::remove_all(r / "gone");
       },
       {"gone"}},
      {"a file that became a folder",
       [](const fs::path& r) {
         put(r / "f", "f\n");
         commit_all(r, "f");
         fs::remove(r / "f");
         // The path f now has to leave the index as a file before f/inner can enter, since an
         // index cannot hold both.
         put(r / "f" / "inner", "i\n");
       },
       {"f", "f/inner"},
       true},
      {"a folder that became a file",
       [](const fs::path& r) {
         put(r / "d" / "x", "x\n");
         commit_all(r, "d");
         fs::remove_all(r / "d");
         put(r / "d", "now a file\n");
       },
       {"d"}},
      {"wildcards and magic taken literally",
       [](const fs::path& r) {
         put(r / "f*", "star\n");
         put(r / "foo", "foo\n");
         put(r / ":x", "colon\n");
         put(r / "x", "x\n");
       },
       {"f*", ":x"}},
      {"other staged changes stay out of the commit",
       [](const fs::path& r) {
         put(r / "b.txt", "b\n");
         put(r / "c.txt", "c\n");
         commit_all(r, "bc");
         put(r / "a.txt", "changed\n");
         put(r / "b.txt", "b staged\n");
         put(r / "other.txt", "other\n");
         // Together with the removal below, the index holds a change, a new file and a deletion
         // outside the selection. All three must survive the commit as staged changes.
         git(r, {"add", "b.txt", "other.txt"});
         git(r, {"rm", "-q", "c.txt"});
       },
       {"a.txt"}},
      {"a branch with no commit yet",
       [](const fs::path& r) {
         // --orphan leaves a.txt in the index but no commit under HEAD, so neither committing nor
         // unstaging has an earlier tree to start from.
         git(r, {"checkout", "-q", "--orphan", "fresh"});
         put(r / "new.txt", "n\n");
       },
       {"new.txt"}},
      {"a repository inside the checkout",
       [](const fs::path& r) { testing::init_repository(r / "inner"); },
       {"inner"}},
      {"a path through a linked folder",
       [](const fs::path& r) {
         put(r / "real" / "f", "f\n");
         // Git refuses paths that lie beyond a symbolic link, although the file can be opened
         // through it.
         fs::create_directory_symlink("real", r / "linked");
       },
       {"linked/f"}},
      {"paths spelled unusually",
       [](const fs::path& r) {
         put(r / "a.txt", "changed\n");
         put(r / "sub" / "b.txt", "b\n");
       },
       {"./a.txt", "sub//b.txt"}},
      {"a path named many times",
       [](const fs::path& r) {
         put(r / "a.txt", "changed\n");
         put(r / "new.txt", "n\n");
       },
       {"a.txt", "new.txt", "a.txt", "a.txt"}},
      {"a file added with intent only",
       [](const fs::path& r) {
         put(r / "ita.txt", "later\n");
         // -N records the path without its content, so the index has an entry for the file before
         // anything is really staged.
         git(r, {"add", "-N", "ita.txt"});
       },
       {"ita.txt"}},
      {"nothing changed", [](const fs::path&) {}, {"a.txt"}},
  };
  return all;
}

// The index, the commit's tree and the status, as a user would compare them.
std::string repository_state(const fs::path& repo) {
  // A command that fails counts as "none". A branch without commits has no HEAD tree and no log,
  // and that state must still be comparable.
  auto maybe = [&](const std::vector<std::string>& args) {
    auto output = quorvel::testing::run_git_in(repo, args);
    return output && output->success() ? output->standard_output : std::string("none\n");
  };
  // Modes, blob ids, the tree id, the status and the last two messages are compared. Commit ids
  // are left out, because they include the commit time and two equal commits may be made in
  // different seconds.
  return git(repo, {"ls-files", "-s"}) + "tree " +
         maybe({"rev-parse", "-q", "--verify", "HEAD^{tree}"}) +
         git(repo, {"status", "--porcelain", "-uall"}) + maybe({"log", "--format=%s%n%b", "-2"});
}

TEST_F(StagingTest, TheSelectionEndsAsGitAddCommitAndResetOfThePathsLeaveIt) {
  int number = 0;
  for (const auto& scene : scenes()) {
    for (const Act act : {Act::kStage, Act::kCommit, Act::kUnstage}) {
      SCOPED_TRACE(std::string(scene.name) + (act == Act::kStage    ? " (stage)"
                                              : act == Act::kCommit ? " (commit)"
                                                                    : " (unstage)"));
      const fs::path ours = temp_.path() / fmt::format("scene-{}-ours", number);
      // Raised here and not in the line above, so both folders of a pair carry the same number and
      // each action gets a new pair.
      const fs::path theirs = temp_.path() / fmt::format("scene-{}-git", number++);
      testing::init_repository(ours);
      git(ours, {"config", "user.name", "Test"});
      git(ours, {"config", "user.email", "test@example.invalid"});
      scene.setup(ours);
      // Everything staged, for the unstaging to take back out.
      if (act == Act::kUnstage) git(ours, {"add", "-A"});
      // Copied after the setup, so both sides start from one state. Without copy_symlinks the
      // links would be followed and the link scenes would lose their subject.
      fs::copy(ours, theirs, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      const auto mine = act == Act::kCommit
                            ? commit_files(guards_, ours, "Summary", std::nullopt, scene.paths)
                        : act == Act::kStage ? stage_paths(guards_, ours, scene.paths)
                                             : unstage_paths(guards_, ours, scene.paths);
      // For a scene where git refuses the named paths, the measure is a plain commit of everything
      // staged.
      const auto expected = plain_git(theirs, scene.paths, act, !scene.git_refuses_the_paths);
      EXPECT_EQ(mine.has_value(), expected.has_value())
          << (mine ? expected.error().text() : mine.error().text());
      // When both sides fail, the sentences must match word for word. The states are compared in
      // either case, so a failure also has to leave behind what git's failure leaves.
      if (!mine && !expected) {
        EXPECT_EQ(mine.error().text(), expected.error().text());
      }
      EXPECT_EQ(repository_state(ours), repository_state(theirs));
      EXPECT_FALSE(fs::exists(ours / ".git" / "index.lock"));
      EXPECT_EQ(git(ours, {"status", "--porcelain", "--ignored", "--", ".git"}), "");
    }
  }
}

}  // namespace
}  // namespace quorvel::git
