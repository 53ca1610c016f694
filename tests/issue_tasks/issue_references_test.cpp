// Reading the issue reference a user types against the checkout's own
// repository, and the git runner's names and limits.
#include "issue_tasks/issue_references.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "git/runner.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::issue_tasks {
namespace {

// The repository that the references below are read against. A bare number takes its repository
// from here, and a reference that names one must agree with it.
const CheckoutRepo kAcme{{"github.com", "acme", "app"}, "main"};

TEST(IssueReferences, ReferencesReadAsIssuesOfTheProjectsOwnRepository) {
  // Owner, name and host match whatever their case, and spaces around the text are ignored. The
  // later URLs differ only in spelling: the default or an empty port, an empty user name,
  // backslashes for slashes, and `/acme/x/../app`, which resolves to `/acme/app`.
  for (const auto* text :
       {"#12", "12", "  #12  ", "+12", "Acme/App#12", "Acme/App/#12", "github.com/acme/app#12",
        "https://github.com/acme/app/issues/12", "https://github.com/Acme/App/issues/12/",
        "https://github.com/acme/app/issues/12?x=1#c",
        // As the URL standard reads them.
        "https://github.com:443/acme/app/issues/12", "https://github.com:/acme/app/issues/12",
        "https://@github.com/acme/app/issues/12", "https://github.com\\acme\\app\\issues\\12",
        "https://github.com/acme/x/../app/issues/12", "HTTPS://GITHUB.COM/acme/app/issues/12"}) {
    auto parsed = parse_issue_reference(text, kAcme);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().text();
    EXPECT_EQ(parsed->number, 12u) << text;
    EXPECT_EQ(parsed->repo, kAcme.repo) << text;
  }
}

TEST(IssueReferences, EachFaultGetsItsSentence) {
  const std::string help(kReferenceHelp);
  const std::string url_shape =
      "A GitHub issue URL looks like https://github.com/owner/repo/issues/123. " + help;
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds, so it must be
  // refused, not wrap round to 0. Port 8443 and a user name or password still parse as a URL but
  // not as an issue link, so they get the URL sentence. A scheme starting with a digit and port
  // 99999, above the highest port 65535, are not URLs at all and get only the general help.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", help},
      {"#", "`` is not an issue number. " + help},
      {"-3", "`-3` is not an issue number. " + help},
      {"18446744073709551616", "`18446744073709551616` is not an issue number. " + help},
      {"#0", "There is no issue 0. " + help},
      {"a/b/c/d#1", help},
      {"/#1", help},
      {"other/app#3",
       "That issue is in other/app, and this project is acme/app: an issue task opens its pull "
       "request in "
       "the project's "
       "own repository."},
      {"https://github.com/acme/app/pull/3", url_shape},
      {"http://github.com/acme/app/issues/3", url_shape},
      {"https://github.com:8443/acme/app/issues/3", url_shape},
      {"https://me@github.com/acme/app/issues/3", url_shape},
      {"https://:pw@github.com/acme/app/issues/3", url_shape},
      {"1https://github.com/acme/app/issues/3", help},
      {"https://github.com:99999/acme/app/issues/3", help},
  };
  for (const auto& [text, sentence] : cases) {
    auto parsed = parse_issue_reference(text, kAcme);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text(), sentence) << text;
  }
  // Leading zeros do not matter to the number parser.
  EXPECT_EQ(*parse_issue_number("007"), 7u);
}

TEST(IssueReferences, GitRunsAreNamedByTheirVerb) {
  testing::TempDir dir;
  // The folder is not a repository yet, so `status` fails. The error must name the verb, so the
  // option in front of it is skipped when the run is named.
  auto failed = run_git_timed(dir.path().string(), {"--no-optional-locks", "status"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("git status: ")) << failed.error().text();
  // Makes the folder a repository, so that the next failure can only come from the missing origin.
  testing::git(dir.path(), {"init", "-q"});
  auto missing = github_repo_for_checkout(dir.path().string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().text(),
      "This checkout has no origin remote. An issue task pushes its pull request to origin, so add "
      "the GitHub "
      "repository as origin first.");
}

// The lock files anywhere under `folder`.
std::vector<std::string> locks_under(const std::filesystem::path& folder) {
  std::vector<std::string> locks;
  // Walks the whole tree, since git puts a lock next to the file it guards: packed-refs.lock at
  // the top of the git folder, a branch's lock deep under refs.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.path().extension() == ".lock")
      locks.push_back(entry.path().lexically_relative(folder).string());
  }
  return locks;
}

// git holds a ref's lock closed while the reference-transaction hook runs,
// so only git itself, asked to end, can remove it: a run given up at its
// limit must leave no lock behind, in the checkout or in the remote it
// pushed to, or the same fetch or push fails on it next.
TEST(IssueReferences, ARefWriteGivenUpAtItsLimitLeavesNoLock) {
  using namespace std::chrono_literals;
  namespace fs = std::filesystem;
  testing::test_home();
  testing::TempDir dir;
  const fs::path origin = dir.path() / "origin.git";
  const fs::path project = dir.path() / "project";
  testing::git(dir.path(), {"init", "-q", "--bare", "origin.git"});
  testing::init_git_repository(project);
  testing::git(project, {"remote", "add", "origin", origin.string()});
  // Pushes the same commit under two names; `next` is there for the fetch case to bring in as a
  // new ref.
  testing::git(project, {"push", "-q", "origin", "main", "main:next"});
  testing::git(project, {"update-ref", "refs/quorvel/packed", "HEAD"});
  // Moves refs/quorvel/packed from its own file into packed-refs. Deleting it must then rewrite
  // that shared file as well, which is why its case expects two locks.
  testing::git(project, {"pack-refs", "--all"});
  // This commit stays local, so the push case has something to update. Without it the push would
  // find origin up to date and start no ref transaction.
  testing::git(project, {"commit", "-q", "--allow-empty", "-m", "second"});

  const fs::path held = dir.path() / "held";
  // git calls the hook with the transaction's state as its first argument and the refs on standard
  // input, which is read to the end. Only in `prepared`, when the locks are held, does it go on:
  // it lists the lock files from inside the git folder, then sleeps far past the limit. `exec`
  // replaces the shell with the sleep, so there is one process to end, not two.
  const std::string hook =
      "#!/bin/sh\ncat >/dev/null\n[ \"$1\" = prepared ] || exit 0\n"
      "cd \"$(git rev-parse --git-dir)\" && find . -name '*.lock' | sort > '" +
      held.string() + "'\nexec sleep 60\n";
  // `hooked` differs from the folder git runs in only for the push, whose ref transaction happens
  // in origin. `locks` is the sorted output of `find`, one "./" path to a line.
  struct Case {
    std::vector<std::string> args;
    fs::path hooked;  // the git folder whose transaction is held up
    std::string locks;
  } const cases[] = {
      {{"update-ref", "refs/quorvel/probe", "HEAD"},
       project / ".git",
       "./refs/quorvel/probe.lock\n"},
      {{"update-ref", "-d", "refs/quorvel/packed"},
       project / ".git",
       "./packed-refs.lock\n./refs/quorvel/packed.lock\n"},
      {{"fetch", "-q", "origin", "+refs/heads/next:refs/quorvel/fetched"},
       project / ".git",
       "./refs/quorvel/fetched.lock\n"},
      {{"push", "-q", "origin", "HEAD:refs/heads/main"}, origin, "./refs/heads/main.lock\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const fs::path hook_file = c.hooked / "hooks" / "reference-transaction";
    testing::write_file(hook_file, hook);
    // git runs a hook only if it is executable.
    fs::permissions(hook_file, fs::perms::owner_all);
    // Clears the list of the previous case, so a hook that never ran cannot pass on old content.
    fs::remove(held);
    const auto started = std::chrono::steady_clock::now();
    auto stopped = run_git_timed(project.string(), c.args, 1s);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "git " + c.args.front() + " did not finish in 1 s");
    // Allows the 1 s limit, the time git is given to end by itself and 1 s of slack. Waiting for
    // the hook's sleep of 60 s would go well past this.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s + git::kGitEndGrace + 1s);
    // The hook ran inside the held locks, and none is left.
    EXPECT_EQ(testing::read_file(held), c.locks);
    // Both sides are searched in each case, because a push is started in the project but takes its
    // lock in origin.
    EXPECT_EQ(locks_under(project), std::vector<std::string>());
    EXPECT_EQ(locks_under(origin), std::vector<std::string>());
    // The hook has to go first, or the second run would be held up as well. That run repeats the
    // same command without the short limit and succeeds only if the stopped one left nothing in
    // its way.
    fs::remove(hook_file);
    auto again = run_git_timed(project.string(), c.args);
    EXPECT_TRUE(again) << again.error().chain();
  }
}

}  // namespace
}  // namespace quorvel::issue_tasks
